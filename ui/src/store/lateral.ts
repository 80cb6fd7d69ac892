// The lateral correction dialog's record and its actions. The dialog stays
// open after a run and shows its figures; another run replaces them.
import * as api from "../api";
import type { LateralCorrectionResult } from "../api";
import { recordActivity } from "../analytics";
import { translate } from "../i18n";
import { changeDialog, closeDialog, openingSource, rememberRun, rememberedText, runDialogJob, suffixedName } from "./analysisDialog";
import type { StoreApi } from "./createStore";
import type { AppState } from "./state";

export interface LateralDialogState {
  sourceLayerId: number | null;
  outputName: string;
  skipInvalid: boolean;
  busy: boolean;
  error: string | null;
  // The last run's figures in this opening.
  result: LateralCorrectionResult | null;
}

export interface LateralActions {
  openLateralDialog(layerId?: number | null): void;
  setLateralSourceLayer(id: number | null): void;
  setLateralOutputName(text: string): void;
  setLateralSkipInvalid(on: boolean): void;
  closeLateralDialog(): void;
  runLateralCorrection(): Promise<LateralCorrectionResult | null>;
}

const SUFFIX = "_corrected";

// The memory keeps the whole record; opening takes only the choices.
function presets(state: AppState, layerId: number | null | undefined): LateralDialogState {
  const memory = state.lateralDialogMemory;
  const sourceLayerId = openingSource(state, layerId, memory);
  return {
    sourceLayerId,
    outputName: memory ? rememberedText(memory.outputName) : suffixedName(state, sourceLayerId, SUFFIX),
    skipInvalid: typeof memory?.skipInvalid === "boolean" ? memory.skipInvalid : true,
    busy: false,
    error: null,
    result: null,
  };
}

export function lateralActions(store: StoreApi<AppState>): LateralActions {
  const get = store.getState;
  return {
    openLateralDialog: (layerId) => store.setState((state) => ({ lateralDialog: presets(state, layerId) })),
    setLateralSourceLayer: (id) =>
      changeDialog(store, "lateralDialog", (_dialog, state) => ({ sourceLayerId: id, outputName: suffixedName(state, id, SUFFIX) })),
    setLateralOutputName: (text) => changeDialog(store, "lateralDialog", () => ({ outputName: text })),
    setLateralSkipInvalid: (on) => changeDialog(store, "lateralDialog", () => ({ skipInvalid: on })),
    closeLateralDialog: () => closeDialog(store, "lateralDialog"),

    async runLateralCorrection() {
      const dialog = get().lateralDialog;
      if (!dialog || dialog.sourceLayerId === null || dialog.busy) return null;
      const { sourceLayerId, skipInvalid } = dialog;
      recordActivity("tool.lateralCorrection", { sourceLayerId, skipInvalid });
      const outputLayerName = dialog.outputName.trim() || null;
      // A shown result stays until the new one replaces it.
      const outcome = await runDialogJob(store, "lateralDialog", translate("jobs.runningLateralCorrection"), () =>
        api.algoLateralCorrection(sourceLayerId, outputLayerName, skipInvalid),
      );
      if (!outcome) return null;
      await get().refreshLayers();
      const open = outcome.scope.live() ? get().lateralDialog : null;
      if (!open) return null;
      await rememberRun(store, "lateralDialog", dialog, { ...open, busy: false, error: null, result: outcome.result });
      return outcome.result;
    },
  };
}
