// The wind estimation dialog's record and its actions: the presets from the
// project's memory or its layers, the choices, and the run.
import * as api from "../api";
import type { WindEstimationOverrides, WindEstimationResult } from "../api";
import { recordActivity } from "../analytics";
import { translate } from "../i18n";
import {
  changeDialog,
  closeDialog,
  mergeOverrides,
  openingSource,
  rememberRun,
  rememberedText,
  runDialogJob,
  suffixedName,
} from "./analysisDialog";
import type { StoreApi } from "./createStore";
import type { AppState } from "./state";

export interface WindDialogState {
  sourceLayerId: number | null;
  outputName: string;
  overrides: WindEstimationOverrides;
  busy: boolean;
  error: string | null;
}

export type WindOverridePatch = Partial<Record<keyof WindEstimationOverrides, number | undefined>>;

export interface WindActions {
  openWindDialog(layerId?: number | null): void;
  setWindSourceLayer(id: number | null): void;
  setWindOutputName(text: string): void;
  updateWindOverrides(partial: WindOverridePatch): void;
  closeWindDialog(): void;
  runWindEstimation(): Promise<WindEstimationResult | null>;
}

const SUFFIX = "_wind";

function presets(state: AppState, layerId: number | null | undefined): WindDialogState {
  const memory = state.windDialogMemory;
  const sourceLayerId = openingSource(state, layerId, memory);
  return {
    sourceLayerId,
    outputName: memory ? rememberedText(memory.outputName) : suffixedName(state, sourceLayerId, SUFFIX),
    overrides: { ...memory?.overrides },
    busy: false,
    error: null,
  };
}

export function windActions(store: StoreApi<AppState>): WindActions {
  const get = store.getState;
  return {
    openWindDialog: (layerId) => store.setState((state) => ({ windDialog: presets(state, layerId) })),
    setWindSourceLayer: (id) =>
      changeDialog(store, "windDialog", (_dialog, state) => ({ sourceLayerId: id, outputName: suffixedName(state, id, SUFFIX) })),
    setWindOutputName: (text) => changeDialog(store, "windDialog", () => ({ outputName: text })),
    updateWindOverrides: (partial) =>
      changeDialog(store, "windDialog", (dialog) => ({ overrides: mergeOverrides(dialog.overrides, partial) })),
    closeWindDialog: () => closeDialog(store, "windDialog"),

    async runWindEstimation() {
      const dialog = get().windDialog;
      if (!dialog || dialog.sourceLayerId === null || dialog.busy) return null;
      const { sourceLayerId, overrides } = dialog;
      recordActivity("tool.windEstimation", { sourceLayerId, overrides });
      const outputLayerName = dialog.outputName.trim() || null;
      const outcome = await runDialogJob(store, "windDialog", translate("jobs.estimatingWind"), () =>
        api.algoWindEstimation(sourceLayerId, outputLayerName, overrides),
      );
      if (!outcome) return null;
      await get().refreshLayers();
      if (!outcome.scope.live()) return null;
      await rememberRun(store, "windDialog", dialog, null);
      return outcome.result;
    },
  };
}
