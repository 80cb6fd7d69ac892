// The QC dialog's record and its actions: the chosen sensor layer, the run
// and the report it answers with. Nothing of it is remembered.
import * as api from "../api";
import type { QcResult } from "../api";
import { recordActivity } from "../analytics";
import { normaliseError } from "../errors";
import { localClock, localDay, translate, twoDigits } from "../i18n";
import { runForegroundJob } from "../jobs/table";
import { projectScope } from "./bound";
import type { StoreApi } from "./createStore";
import type { AppState } from "./state";

type Store = StoreApi<AppState>;

export interface QcDialogState {
  sourceLayerId: number | null;
  busy: boolean;
  error: string | null;
  // Kept exactly as received: the PDF export sends it back whole.
  result: QcResult | null;
  generatedAt: string | null;
}

export interface QcActions {
  openQcDialog(layerId?: number | null): void;
  setQcSourceLayer(id: number | null): void;
  closeQcDialog(): void;
  runQc(): Promise<QcResult | null>;
}

// "2026-03-01 09:05:07 UTC+5:30": local date and time and the offset east
// of UTC, minutes only when it has some.
export function formatGeneratedAt(date: Date): string {
  // getTimezoneOffset counts minutes west of UTC.
  const east = -date.getTimezoneOffset();
  const magnitude = Math.abs(east);
  const minutes = magnitude % 60;
  const offset = `${east < 0 ? "-" : "+"}${Math.floor(magnitude / 60)}${minutes === 0 ? "" : `:${twoDigits(minutes)}`}`;
  return `${localDay(date)} ${localClock(date, ":")} UTC${offset}`;
}


export function qcActions(store: Store): QcActions {
  const get = store.getState;
  // Counts the openings, so that a run's answer lands only in the window
  // it was started from.
  let opening = 0;
  const change = (update: Partial<QcDialogState>) =>
    store.setState((state) => (state.qcDialog ? { qcDialog: { ...state.qcDialog, ...update } } : state));

  return {
    openQcDialog(layerId) {
      const sourceLayerId = layerId ?? get().layers.find((layer) => layer.kind === "sensor")?.id ?? null;
      opening += 1;
      store.setState({ qcDialog: { sourceLayerId, busy: false, error: null, result: null, generatedAt: null } });
    },

    setQcSourceLayer: (id) => change({ sourceLayerId: id, result: null, generatedAt: null }),

    closeQcDialog: () => store.setState({ qcDialog: null }),

    async runQc() {
      const dialog = get().qcDialog;
      if (!dialog || dialog.sourceLayerId === null || dialog.busy) return null;
      const scope = projectScope(store);
      const layerId = dialog.sourceLayerId;
      recordActivity("tool.qc", { sourceLayerId: layerId });
      change({ busy: true, error: null, result: null });
      // The answer belongs to this opening and layer only: closed, reopened,
      // pointed at another layer or moved to another project meanwhile, the
      // window drops it.
      const started = opening;
      const sameWindow = () => scope.live() && started === opening && get().qcDialog !== null;
      let result: QcResult;
      try {
        result = await runForegroundJob(store, translate("jobs.runningQc"), () => api.qcSensorLayer(layerId));
      } catch (failure) {
        const error = normaliseError(failure);
        if (sameWindow()) change({ busy: false, error: error.message });
        return null;
      }
      if (!sameWindow()) return null;
      if (get().qcDialog?.sourceLayerId !== layerId) {
        change({ busy: false });
        return null;
      }
      change({ result, generatedAt: formatGeneratedAt(new Date()), busy: false });
      return result;
    },
  };
}
