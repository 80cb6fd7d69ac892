// The track segmentation dialog's record and its actions; the run's
// progress shows inside the dialog (see trackProgress).
import * as api from "../api";
import type { TrackSegmentationResult } from "../api";
import { recordActivity } from "../analytics";
import { translate } from "../i18n";
import type { Job } from "../jobs/job";
import { changeDialog, closeDialog, openingSource, rememberRun, rememberedText, runDialogJob, suffixedName } from "./analysisDialog";
import type { StoreApi } from "./createStore";
import type { AppState } from "./state";

export interface TrackSegmentationDialogState {
  sourceLayerId: number | null;
  outputName: string;
  busy: boolean;
  error: string | null;
}

export interface TrackSegmentationActions {
  openTrackSegmentationDialog(layerId?: number | null): void;
  setTrackSegmentationSourceLayer(id: number | null): void;
  setTrackSegmentationOutputName(text: string): void;
  closeTrackSegmentationDialog(): void;
  runTrackSegmentation(): Promise<TrackSegmentationResult | null>;
}

const SUFFIX = "_tracks";

function presets(state: AppState, layerId: number | null | undefined): TrackSegmentationDialogState {
  const memory = state.trackSegmentationDialogMemory;
  const sourceLayerId = openingSource(state, layerId, memory);
  return {
    sourceLayerId,
    outputName: memory ? rememberedText(memory.outputName) : suffixedName(state, sourceLayerId, SUFFIX),
    busy: false,
    error: null,
  };
}

// The run's job as the dialog follows it: the last running job whose
// label starts like this run's (the back end's own label replaces ours).
export function trackSegmentationJob(state: AppState): Job | null {
  const prefix = translate("jobs.detectingSurveyLines").replace(/…$/, "");
  const running = Object.values(state.jobs).filter((job) => job.status === "running" && job.label.startsWith(prefix));
  return running.at(-1) ?? null;
}

// current / total as a whole percentage in 0..100, or null without a total.
export function jobPercent(job: Pick<Job, "current" | "total">): number | null {
  if (job.total === null || !(job.total > 0)) return null;
  return Math.min(100, Math.max(0, Math.round((job.current / job.total) * 100)));
}

export function trackSegmentationActions(store: StoreApi<AppState>): TrackSegmentationActions {
  const get = store.getState;
  return {
    openTrackSegmentationDialog: (layerId) =>
      store.setState((state) => ({ trackSegmentationDialog: presets(state, layerId) })),
    setTrackSegmentationSourceLayer: (id) =>
      changeDialog(store, "trackSegmentationDialog", (_dialog, state) => ({
        sourceLayerId: id,
        outputName: suffixedName(state, id, SUFFIX),
      })),
    setTrackSegmentationOutputName: (text) => changeDialog(store, "trackSegmentationDialog", () => ({ outputName: text })),
    closeTrackSegmentationDialog: () => closeDialog(store, "trackSegmentationDialog"),

    async runTrackSegmentation() {
      const dialog = get().trackSegmentationDialog;
      if (!dialog || dialog.sourceLayerId === null || dialog.busy) return null;
      const { sourceLayerId } = dialog;
      recordActivity("tool.trackSegmentation", { sourceLayerId });
      const outputLayerName = dialog.outputName.trim() || null;
      // No overrides: the back end takes its built-in parameters.
      const outcome = await runDialogJob(store, "trackSegmentationDialog", translate("jobs.detectingSurveyLines"), () =>
        api.algoTrackSegmentation(sourceLayerId, outputLayerName, {}),
      );
      if (!outcome) return null;
      await get().refreshLayers();
      if (!outcome.scope.live()) return null;
      await rememberRun(store, "trackSegmentationDialog", dialog, null);
      return outcome.result;
    },
  };
}
