// "Update available": the found version with its notes, then, once the
// installer is downloaded, where it is.
import { ModalWindow } from "../app/ModalWindow";
import { translate } from "../i18n";
import { AppStore, type UpdateDialogState } from "../store";
import { renderNotes } from "./notes";

// The folder part of a path: up to its last "/" or "\", or the whole path
// when that separator is missing or at the start.
export function folderOf(path: string): string {
  const cut = Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\"));
  return cut > 0 ? path.slice(0, cut) : path;
}

function Offer({ dialog }: { dialog: UpdateDialogState }) {
  return (
    <>
      <p>{translate("update.availableMessage", { version: dialog.info.version })}</p>
      {dialog.info.notes !== "" && (
        <div className="update-notes" aria-label="update-notes">
          {renderNotes(dialog.info.notes)}
        </div>
      )}
    </>
  );
}

function Downloaded({ path }: { path: string }) {
  return (
    <>
      <p>{translate("update.downloadedMessage", { dir: folderOf(path) })}</p>
      <p>{translate("update.downloadedHint")}</p>
    </>
  );
}

export function UpdateDialog() {
  const dialog = AppStore((state) => state.updateDialog);
  const downloading = AppStore((state) => state.activeForegroundId !== null);
  if (!dialog) return null;
  const actions = AppStore.getState();
  const path = dialog.downloadedPath;
  const footer =
    path === null ? (
      <>
        <button type="button" aria-label="update-skip" onClick={() => actions.closeUpdateDialog()}>
          {translate("update.skip")}
        </button>
        <button
          type="button"
          className="primary"
          aria-label="update-download"
          disabled={downloading}
          onClick={() => void actions.downloadUpdate()}
        >
          {translate("update.downloadNow")}
        </button>
      </>
    ) : (
      <>
        <button type="button" aria-label="update-reveal" onClick={() => void actions.revealDownloadedUpdate()}>
          {translate("update.openFileLocation")}
        </button>
        <button type="button" className="primary" aria-label="update-close" onClick={() => actions.closeUpdateDialog()}>
          {translate("common.close")}
        </button>
      </>
    );
  return (
    <ModalWindow
      dialog="update"
      label="update-dialog"
      title={translate("update.availableTitle")}
      className="update-window"
      footer={footer}
    >
      {path === null ? <Offer dialog={dialog} /> : <Downloaded path={path} />}
    </ModalWindow>
  );
}
