// The move-files dialog's record and its actions: source files go to
// another layer of the same kind, or to a new one made for them.
import * as api from "../api";
import type { MoveFilesResult } from "../api";
import { normaliseError } from "../errors";
import { translate } from "../i18n";
import { runForegroundJob } from "../jobs/table";
import { projectScope } from "./bound";
import type { StoreApi } from "./createStore";
import { bumpRevisionByKind, chosenFiles, findLayer } from "./layers";
import type { AppState } from "./state";

type Store = StoreApi<AppState>;

export type MoveDestination = "new" | number;

export interface MoveFilesDialogState {
  sourceLayerId: number;
  fileIdxs: number[];
  destLayerId: MoveDestination;
  newLayerName: string;
  busy: boolean;
  error: string | null;
}

export interface MoveFilesActions {
  openMoveFilesDialog(layerId: number): void;
  setMoveFilesDest(dest: MoveDestination): void;
  setMoveFilesNewLayerName(text: string): void;
  closeMoveFilesDialog(): void;
  runMoveFiles(): Promise<MoveFilesResult | null>;
}

export function moveFilesActions(store: Store): MoveFilesActions {
  const get = store.getState;
  const change = (update: Partial<MoveFilesDialogState>) =>
    store.setState((state) => (state.moveFilesDialog ? { moveFilesDialog: { ...state.moveFilesDialog, ...update } } : state));
  // Counts the openings: a move's outcome belongs to the window it was
  // started from, or, once that closed, to the toast.
  let opening = 0;

  return {
    openMoveFilesDialog(layerId) {
      const fileIdxs = [...chosenFiles(get(), layerId)];
      if (fileIdxs.length === 0) return;
      opening += 1;
      store.setState({
        moveFilesDialog: { sourceLayerId: layerId, fileIdxs, destLayerId: "new", newLayerName: "", busy: false, error: null },
      });
    },

    setMoveFilesDest: (dest) => change({ destLayerId: dest }),
    setMoveFilesNewLayerName: (text) => change({ newLayerName: text }),
    closeMoveFilesDialog: () => store.setState({ moveFilesDialog: null }),

    async runMoveFiles() {
      const dialog = get().moveFilesDialog;
      if (!dialog || dialog.fileIdxs.length === 0 || dialog.busy) return null;
      const source = findLayer(get(), dialog.sourceLayerId);
      if (!source) {
        change({ error: translate("store.sourceLayerGone") });
        return null;
      }
      const scope = projectScope(store);
      const started = opening;
      const sameWindow = () => scope.live() && started === opening && get().moveFilesDialog !== null;
      const { sourceLayerId, fileIdxs } = dialog;
      change({ busy: true, error: null });
      let created = false;
      try {
        let destLayerId: number;
        if (dialog.destLayerId === "new") {
          const name = dialog.newLayerName.trim();
          if (name === "") {
            change({ busy: false, error: translate("store.enterNewLayerName") });
            return null;
          }
          destLayerId = (await api.layerCreate(name, source.kind)).id;
          created = true;
        } else {
          destLayerId = dialog.destLayerId;
        }
        const answer = await runForegroundJob(store, translate("jobs.movingFiles"), () =>
          api.layerMoveFiles(sourceLayerId, destLayerId, fileIdxs),
        );
        if (!scope.live()) return null;
        // The new layer is listed before its revision can be bumped by kind.
        await get().refreshLayers();
        bumpRevisionByKind(scope, sourceLayerId);
        bumpRevisionByKind(scope, destLayerId);
        get().clearFileSelection(sourceLayerId);
        if (scope.live()) await get().refreshFilesFor(sourceLayerId);
        if (scope.live()) await get().refreshFilesFor(destLayerId);
        if (sameWindow()) store.setState({ moveFilesDialog: null });
        return answer;
      } catch (failure) {
        const error = normaliseError(failure);
        if (sameWindow()) change({ busy: false, error: error.message });
        else scope.set({ lastError: error });
        // A layer made for the move stays, so it is listed.
        if (created && scope.live()) await get().refreshLayers();
        return null;
      }
    },
  };
}
