// Loading files into an existing layer: CSV files matched against the
// ingest templates, and KML/KMZ boundary files, each batch one file after
// another under one batch job. Every file is its own back-end transaction,
// so the files ingested before a failure or a cancel stay.
import * as api from "../api";
import type { AppError, IngestResult, LayerKind, TemplateMatch } from "../api";
import { normaliseError } from "../errors";
import { translate } from "../i18n";
import { batchFileStep, fileNameOf, finishBatchJob, isBatchCancelled, startBatchJob } from "../jobs/table";
import type { BatchKind } from "../jobs/job";
import { type ProjectScope, projectScope } from "../store/bound";
import type { StoreApi } from "../store/createStore";
import { bumpRevisionByKind, findLayer } from "../store/layers";
import type { AppState } from "../store/state";

type Store = StoreApi<AppState>;

// What the manual mapping wizard opens with for a file no template matched.
export type WizardRequest = {
  layerId: number;
  layerKind: LayerKind;
  csvPath: string;
  headers: string[];
  suggestedRegex: string;
};

export type CsvFileOutcome =
  | { kind: "ingested"; result: IngestResult }
  | { kind: "ambiguous"; candidates: TemplateMatch[] }
  | { kind: "cancelled" }
  | { kind: "mismatch"; message: string }
  | { kind: "wizard" };

export interface CsvBatchResult {
  ingested: number;
  wizardCount: number;
  ambiguousCount: number;
  totalRows: number;
}

export interface KmlBatchResult {
  ingested: number;
  totalRows: number;
}

export interface IngestActions {
  addCsvFiles(layerId: number, paths: string[]): Promise<CsvBatchResult>;
  addCsvFile(layerId: number, path: string): Promise<CsvFileOutcome>;
  addKmlFiles(layerId: number, paths: string[]): Promise<KmlBatchResult>;
  addKmlFile(layerId: number, path: string): Promise<IngestResult | null>;
}

// The first match that reads a sensor layer, if any; matches come best first.
export function sensorMatchOf(matches: readonly TemplateMatch[]): TemplateMatch | undefined {
  return matches.find((match) => match.layerKind === "sensor");
}

// A layer holds the data of one sensor; `names` in the order they were met.
export function sensorMismatchError(names: readonly string[]): AppError {
  return { kind: "SensorMismatch", message: translate("store.mixedSensors", { list: names.join(", ") }) };
}

// The text a failure thrown inside a batch loop ends the batch with.
function failureText(error: unknown): string {
  return error instanceof Error ? error.message : normaliseError(error).message;
}

// The templates of the layer's files and the sensor templates of the new
// files. A failure ends the collection; what was found so far counts.
async function sensorNamesOf(layerId: number, paths: readonly string[]): Promise<string[]> {
  const names = new Set<string>();
  try {
    for (const file of await api.layerFiles(layerId)) {
      if (file.templateId) names.add(file.templateId);
    }
    for (const path of paths) {
      const match = sensorMatchOf(await api.ingestMatch(path));
      if (match) names.add(match.name);
    }
  } catch {
    // the check goes on with the names it has
  }
  return [...names];
}

interface BatchLoop {
  // Stopped before its next file by Cancel or by a change of project.
  cancelled: boolean;
  message: string | null;
}

// Runs `step` for each file under a new batch job and finishes the job;
// a step answers false to stop the batch. `filesDone` counts the files
// that went in.
async function runBatch(
  store: Store,
  scope: ProjectScope,
  kind: BatchKind,
  paths: readonly string[],
  step: (path: string, loop: BatchLoop) => Promise<boolean>,
  filesDone: () => number,
  beforeFinish: () => Promise<void>,
): Promise<void> {
  const jobId = startBatchJob(store, paths.length, kind);
  const loop: BatchLoop = { cancelled: false, message: null };
  try {
    for (const [index, path] of paths.entries()) {
      if (isBatchCancelled(jobId) || !scope.live()) {
        loop.cancelled = true;
        break;
      }
      batchFileStep(store, jobId, index, paths.length, path);
      const goOn = await step(path, loop);
      // Files after a project change would land in the other project's
      // layer of the same id.
      if (!scope.live()) loop.cancelled = true;
      if (!goOn || loop.cancelled) break;
    }
  } catch (error) {
    loop.message = failureText(error);
  }
  if (filesDone() > 0 && scope.live()) await beforeFinish();
  if (loop.cancelled && loop.message === null) loop.message = "cancelled";
  finishBatchJob(store, jobId, filesDone(), paths.length, loop.message);
}

const KML_WARNING = "KmlWarning";

export function ingestActions(store: Store): IngestActions {
  const get = store.getState;

  // The KML batch's toast while it is still shown: a failed file's error
  // stays, and what later files of the batch report goes below it. The
  // first failure's kind heads it.
  let kmlToast: AppError | null = null;
  function showKml(scope: ProjectScope, entry: AppError): void {
    const shown = get().lastError;
    const next =
      shown !== null && shown === kmlToast
        ? { kind: shown.kind === KML_WARNING ? entry.kind : shown.kind, message: `${shown.message}\n${entry.message}` }
        : entry;
    kmlToast = next;
    scope.set({ lastError: next });
  }

  async function noTemplate(scope: ProjectScope, layerId: number, path: string): Promise<CsvFileOutcome> {
    const layer = findLayer(scope.now(), layerId);
    if (!layer || layer.kind === "boundaries" || layer.kind === "plumes") {
      scope.set({ lastError: { kind: "NoMatch", message: translate("store.noTemplateMatched") } });
      return { kind: "wizard" };
    }
    const [headers, suggestedRegex] = await Promise.all([
      api.ingestCsvHeaders(path),
      api.ingestSuggestMatchRegex(path),
    ]);
    const wizard: WizardRequest = { layerId, layerKind: layer.kind, csvPath: path, headers, suggestedRegex };
    scope.set({ wizard });
    return { kind: "wizard" };
  }

  return {
    async addCsvFile(layerId, path) {
      const scope = projectScope(store);
      try {
        const matches = await api.ingestMatch(path);
        if (matches.length === 0) return await noTemplate(scope, layerId, path);
        if (matches.length > 1) {
          scope.set({
            lastError: { kind: "Ambiguous", message: translate("store.ambiguousTemplates", { count: matches.length }) },
          });
          return { kind: "ambiguous", candidates: matches };
        }
        const result = await api.ingestCsv(layerId, path, matches[0].name, false);
        return { kind: "ingested", result };
      } catch (failure) {
        const error = normaliseError(failure);
        if (error.kind === "Cancelled") return { kind: "cancelled" };
        scope.set({ lastError: error });
        if (error.kind === "SensorMismatch") return { kind: "mismatch", message: error.message };
        return { kind: "wizard" };
      }
    },

    async addCsvFiles(layerId, paths) {
      const scope = projectScope(store);
      const result: CsvBatchResult = { ingested: 0, wizardCount: 0, ambiguousCount: 0, totalRows: 0 };
      if (findLayer(get(), layerId)?.kind === "sensor") {
        const names = await sensorNamesOf(layerId, paths);
        if (!scope.live()) return result;
        if (names.length > 1) {
          scope.set({ lastError: sensorMismatchError(names) });
          return result;
        }
      }
      const step = async (path: string, loop: BatchLoop) => {
        const outcome = await get().addCsvFile(layerId, path);
        switch (outcome.kind) {
          case "ingested":
            result.ingested += 1;
            result.totalRows += outcome.result.rowCount;
            return true;
          case "ambiguous":
            result.ambiguousCount += 1;
            return true;
          case "cancelled":
            loop.cancelled = true;
            return false;
          case "mismatch":
            loop.message = outcome.message;
            return false;
          case "wizard":
            // The wizard, when it opened, takes over this file; the later
            // files wait for the user.
            result.wizardCount += 1;
            return false;
        }
      };
      const afterIngest = async () => {
        await get().refreshLayers();
        if (!scope.live()) return;
        await get().refreshFilesFor(layerId);
        if (!scope.live()) return;
        bumpRevisionByKind(scope, layerId);
        // Its failure is of no concern here: the tiles render on demand.
        api.prewarmSensorLayer(layerId).catch(() => {});
        const layer = findLayer(get(), layerId);
        if (layer && api.isPointLayerKind(layer.kind)) scope.set((state) => ({ qcHintSeq: state.qcHintSeq + 1 }));
      };
      await runBatch(store, scope, "csv", paths, step, () => result.ingested, afterIngest);
      return result;
    },

    async addKmlFile(layerId, path) {
      const scope = projectScope(store);
      let result: IngestResult;
      try {
        result = await api.kmlImport(layerId, path);
      } catch (failure) {
        const error = normaliseError(failure);
        if (error.kind !== "Cancelled") showKml(scope, { kind: error.kind, message: `${fileNameOf(path)}: ${error.message}` });
        return null;
      }
      bumpRevisionByKind(scope, layerId);
      if (scope.live()) await get().refreshLayers();
      if (scope.live()) await get().refreshFilesFor(layerId);
      if (result.warnings.length > 0) showKml(scope, { kind: KML_WARNING, message: result.warnings.join("; ") });
      return result;
    },

    async addKmlFiles(layerId, paths) {
      kmlToast = null;
      const scope = projectScope(store);
      const result: KmlBatchResult = { ingested: 0, totalRows: 0 };
      const step = async (path: string) => {
        const imported = await get().addKmlFile(layerId, path);
        if (imported) {
          result.ingested += 1;
          result.totalRows += imported.rowCount;
        }
        return true;
      };
      await runBatch(store, scope, "kml", paths, step, () => result.ingested, async () => {});
      return result;
    },
  };
}
