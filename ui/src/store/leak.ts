// The leak detection dialog's record and its actions: the presets from the
// project's memory or its layers, the choices, and the run.
import * as api from "../api";
import type { LeakDetectionOverrides, LeakDetectionResult } from "../api";
import { recordActivity } from "../analytics";
import { normaliseError } from "../errors";
import { translate } from "../i18n";
import { runForegroundJob } from "../jobs/table";
import { firstOfKind, layerOfKind, mergeOverrides } from "./analysisDialog";
import { projectScope } from "./bound";
import type { StoreApi } from "./createStore";
import { saveDialogMemory } from "./prefs";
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

// The record as remembered: not running, no error.
function remembered(dialog: LeakDialogState): LeakDialogState {
  return { ...dialog, busy: false, error: null };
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
  // Changes the open record; nothing while the dialog is closed.
  const change = (update: (dialog: LeakDialogState, state: AppState) => Partial<LeakDialogState>) =>
    store.setState((state) => (state.leakDialog ? { leakDialog: { ...state.leakDialog, ...update(state.leakDialog, state) } } : state));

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

    closeLeakDialog() {
      const dialog = get().leakDialog;
      if (!dialog) return;
      store.setState({ leakDialog: null, leakDialogMemory: remembered(dialog) });
      void saveDialogMemory(store);
    },

    async runLeakDetection() {
      const dialog = get().leakDialog;
      if (!dialog || dialog.sourceLayerId === null || dialog.busy) return null;
      // A run that ends in another project writes nothing into it.
      const scope = projectScope(store);
      const { sourceLayerId, windLayerId, boundaryLayerId, overrides } = dialog;
      const started = remembered(dialog);
      recordActivity("tool.leakDetection", { sourceLayerId, windLayerId, boundaryLayerId, overrides });
      change(() => ({ busy: true, error: null }));
      const outputLayerName = dialog.outputName.trim() || null;
      let result: LeakDetectionResult;
      try {
        result = await runForegroundJob(store, translate("jobs.runningLeakDetection"), () =>
          api.algoLeakDetection(sourceLayerId, windLayerId, boundaryLayerId, outputLayerName, overrides),
        );
      } catch (failure) {
        const error = normaliseError(failure);
        if (!scope.live()) return null;
        if (get().leakDialog) change(() => ({ busy: false, error: error.message }));
        else scope.set({ lastError: error });
        return null;
      }
      if (!scope.live()) return null;
      await get().refreshLayers();
      if (!scope.live()) return null;
      store.setState({ leakDialog: null, leakDialogMemory: started });
      await saveDialogMemory(store);
      return result;
    },
  };
}
