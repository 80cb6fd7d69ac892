// The leak detection dialog's record and its actions: the presets from the
// project's memory or its layers, the choices, and the run.
import * as api from "../api";
import type { LeakDetectionOverrides, LeakDetectionResult } from "../api";
import { recordActivity } from "../analytics";
import { translate } from "../i18n";
import { changeDialog, closeDialog, firstOfKind, layerOfKind, mergeOverrides, rememberRun, runDialogJob } from "./analysisDialog";
import type { StoreApi } from "./createStore";
import type { AppState } from "./state";

type Store = StoreApi<AppState>;

export interface LeakDialogState {
  sourceLayerId: number | null;
  windLayerId: number | null;
  boundaryLayerId: number | null;
  outputName: string;
  overrides: LeakDetectionOverrides;
  busy: boolean;
  error: string | null;
}

export interface LeakActions {
  openLeakDialog(layerId?: number | null): void;
  setLeakSourceLayer(id: number | null): void;
  setLeakWindLayer(id: number | null): void;
  setLeakBoundaryLayer(id: number | null): void;
  setLeakOutputName(text: string): void;
  updateLeakOverrides(partial: Partial<Record<keyof LeakDetectionOverrides, number | undefined>>): void;
  closeLeakDialog(): void;
  runLeakDetection(): Promise<LeakDetectionResult | null>;
}

// What the back end takes when a run names no threshold or radius.
const DEFAULT_THRESHOLD_PPM_M = 300;
const DEFAULT_DBSCAN_EPS_M = 15;

// "{source}_leaks_{threshold}", the threshold in its shortest decimal form;
// empty without a known source.
export function defaultLeakName(state: AppState, sourceLayerId: number | null, threshold: number): string {
  const source = state.layers.find((layer) => layer.id === sourceLayerId);
  return source ? `${source.name}_leaks_${String(threshold)}` : "";
}

function presets(state: AppState, layerId: number | null | undefined): LeakDialogState {
  const memory = state.leakDialogMemory;
  const given = layerId !== null && layerId !== undefined;
  let sourceLayerId: number | null;
  if (given) sourceLayerId = layerOfKind(state, layerId, "sensor");
  else if (memory) sourceLayerId = layerOfKind(state, memory.sourceLayerId, "sensor");
  else sourceLayerId = firstOfKind(state, "sensor");
  if (memory) {
    return {
      sourceLayerId,
      windLayerId: layerOfKind(state, memory.windLayerId, "wind"),
      boundaryLayerId: layerOfKind(state, memory.boundaryLayerId, "boundaries"),
      outputName: typeof memory.outputName === "string" ? memory.outputName : "",
      overrides: { ...memory.overrides },
      busy: false,
      error: null,
    };
  }
  return {
    sourceLayerId,
    windLayerId: firstOfKind(state, "wind"),
    boundaryLayerId: firstOfKind(state, "boundaries"),
    outputName: defaultLeakName(state, sourceLayerId, DEFAULT_THRESHOLD_PPM_M),
    overrides: { thresholdPpmM: DEFAULT_THRESHOLD_PPM_M, dbscanEpsM: DEFAULT_DBSCAN_EPS_M },
    busy: false,
    error: null,
  };
}

export function leakActions(store: Store): LeakActions {
  const get = store.getState;
  const change = (update: (dialog: LeakDialogState, state: AppState) => Partial<LeakDialogState>) =>
    changeDialog(store, "leakDialog", update);

  return {
    openLeakDialog: (layerId) => store.setState((state) => ({ leakDialog: presets(state, layerId) })),

    setLeakSourceLayer: (id) =>
      change((dialog, state) => ({
        sourceLayerId: id,
        outputName: defaultLeakName(state, id, dialog.overrides.thresholdPpmM ?? DEFAULT_THRESHOLD_PPM_M),
      })),
    setLeakWindLayer: (id) => change(() => ({ windLayerId: id })),
    setLeakBoundaryLayer: (id) => change(() => ({ boundaryLayerId: id })),
    setLeakOutputName: (text) => change(() => ({ outputName: text })),
    updateLeakOverrides: (partial) => change((dialog) => ({ overrides: mergeOverrides(dialog.overrides, partial) })),

    closeLeakDialog: () => closeDialog(store, "leakDialog"),

    async runLeakDetection() {
      const dialog = get().leakDialog;
      if (!dialog || dialog.sourceLayerId === null || dialog.busy) return null;
      const { sourceLayerId, windLayerId, boundaryLayerId, overrides } = dialog;
      recordActivity("tool.leakDetection", { sourceLayerId, windLayerId, boundaryLayerId, overrides });
      const outputLayerName = dialog.outputName.trim() || null;
      // A run that ends in another project writes nothing into it.
      const outcome = await runDialogJob(store, "leakDialog", translate("jobs.runningLeakDetection"), () =>
        api.algoLeakDetection(sourceLayerId, windLayerId, boundaryLayerId, outputLayerName, overrides),
      );
      if (!outcome) return null;
      await get().refreshLayers();
      if (!outcome.scope.live()) return null;
      await rememberRun(store, "leakDialog", dialog, null);
      return outcome.result;
    },
  };
}
