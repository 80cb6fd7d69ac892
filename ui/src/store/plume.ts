// The plume flow-rate dialog's record and its actions.
import * as api from "../api";
import type { LayerKind, PlumeQResult } from "../api";
import { recordActivity } from "../analytics";
import { translate } from "../i18n";
import { changeDialog, closeDialog, layerOfKind, rememberRun, runDialogJob } from "./analysisDialog";
import type { StoreApi } from "./createStore";
import { bumpRevision, isSnifferLayer } from "./layers";
import type { AppState } from "./state";

export interface PlumeDialogState {
  sourceLayerId: number | null;
  windLayerId: number | null;
  plumeLayerId: number | null;
  nPlanes: number;
  bufferM: number;
  busy: boolean;
  error: string | null;
}

export interface PlumeActions {
  openPlumeDialog(): void;
  setPlumeSourceLayer(id: number | null): void;
  setPlumeWindLayer(id: number | null): void;
  setPlumeLayer(id: number | null): void;
  setPlumeNPlanes(value: number): void;
  setPlumeBuffer(value: number): void;
  closePlumeDialog(): void;
  runPlumeQ(): Promise<PlumeQResult | null>;
}

export const DEFAULT_N_PLANES = 10;
export const DEFAULT_BUFFER_M = 15;

// Why Run cannot be pressed. The numbers are the back end's to refuse.
export function plumeRunBlocked(state: AppState, dialog: PlumeDialogState): boolean {
  return (
    dialog.busy ||
    dialog.sourceLayerId === null ||
    dialog.windLayerId === null ||
    dialog.plumeLayerId === null ||
    isSnifferLayer(state, dialog.sourceLayerId)
  );
}

function rememberedNumber(value: unknown, fallback: number): number {
  return typeof value === "number" ? value : fallback;
}

function presets(state: AppState): PlumeDialogState {
  const memory = state.plumeDialogMemory;
  const remembered = (id: unknown, kind: LayerKind) => layerOfKind(state, typeof id === "number" ? id : null, kind);
  return {
    sourceLayerId: remembered(memory?.sourceLayerId, "sensor"),
    windLayerId: remembered(memory?.windLayerId, "wind"),
    plumeLayerId: remembered(memory?.plumeLayerId, "plumes"),
    nPlanes: rememberedNumber(memory?.nPlanes, DEFAULT_N_PLANES),
    bufferM: rememberedNumber(memory?.bufferM, DEFAULT_BUFFER_M),
    busy: false,
    error: null,
  };
}

export function plumeActions(store: StoreApi<AppState>): PlumeActions {
  const get = store.getState;
  const set = (patch: Partial<PlumeDialogState>) => changeDialog(store, "plumeDialog", () => patch);
  return {
    openPlumeDialog: () => store.setState((state) => ({ plumeDialog: presets(state) })),
    setPlumeSourceLayer: (id) => set({ sourceLayerId: id }),
    setPlumeWindLayer: (id) => set({ windLayerId: id }),
    setPlumeLayer: (id) => set({ plumeLayerId: id }),
    setPlumeNPlanes: (value) => set({ nPlanes: value }),
    setPlumeBuffer: (value) => set({ bufferM: value }),
    closePlumeDialog: () => closeDialog(store, "plumeDialog"),

    async runPlumeQ() {
      const dialog = get().plumeDialog;
      if (!dialog || plumeRunBlocked(get(), dialog)) return null;
      const { sourceLayerId, windLayerId, plumeLayerId, nPlanes, bufferM } = dialog;
      if (sourceLayerId === null || windLayerId === null || plumeLayerId === null) return null;
      recordActivity("tool.plumeFlowRate", { sourceLayerId, windLayerId, plumeLayerId, nPlanes, bufferM });
      const outcome = await runDialogJob(store, "plumeDialog", translate("jobs.computingPlumeFlowRate"), () =>
        api.algoPlumeQ(sourceLayerId, windLayerId, plumeLayerId, { nPlanes, bufferM }),
      );
      if (!outcome) return null;
      // The shapes carry the new flow rates; the layer list is unchanged.
      bumpRevision(outcome.scope, "plumesRev", plumeLayerId);
      await rememberRun(store, "plumeDialog", dialog, null);
      return outcome.result;
    },
  };
}
