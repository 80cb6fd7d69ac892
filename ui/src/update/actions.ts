// The update dialog's record and its actions: offering a found version,
// skipping it, downloading its installer and showing it in the file manager.
import * as api from "../api";
import type { UpdateInfo } from "../api";
import { recordActivity } from "../analytics";
import { normaliseError } from "../errors";
import { translate } from "../i18n";
import { runForegroundJob } from "../jobs/table";
import type { StoreApi } from "../store/createStore";
import type { AppState } from "../store/state";

export interface UpdateActions {
  openUpdateDialog(info: UpdateInfo): void;
  closeUpdateDialog(): void;
  downloadUpdate(): Promise<void>;
  revealDownloadedUpdate(): Promise<void>;
}

export function updateActions(store: StoreApi<AppState>): UpdateActions {
  const get = store.getState;
  return {
    openUpdateDialog(info) {
      recordActivity("update.available", { version: info.version });
      store.setState({ updateDialog: { info, downloadedPath: null } });
    },

    // Skipping is not remembered: the next start offers the same version.
    closeUpdateDialog() {
      const dialog = get().updateDialog;
      if (dialog && dialog.downloadedPath === null) recordActivity("update.skip", { version: dialog.info.version });
      store.setState({ updateDialog: null });
    },

    async downloadUpdate() {
      const dialog = get().updateDialog;
      if (!dialog) return;
      const { info } = dialog;
      recordActivity("update.download", { version: info.version });
      let path: string;
      try {
        path = await runForegroundJob(store, translate("jobs.downloadingUpdate"), () => api.updateDownload(info.url));
      } catch (failure) {
        store.setState({ lastError: normaliseError(failure) });
        return;
      }
      // Only the dialog that asked for it learns where the file went.
      const current = get().updateDialog;
      if (current?.info === info) store.setState({ updateDialog: { ...current, downloadedPath: path } });
    },

    async revealDownloadedUpdate() {
      const path = get().updateDialog?.downloadedPath;
      if (!path) return;
      recordActivity("update.reveal");
      try {
        await api.revealItemInDir(path);
      } catch (error) {
        console.warn("update: reveal in folder failed", error);
      }
    },
  };
}
