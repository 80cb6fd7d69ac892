// The wind ingest options: the record of the dialog between picking wind
// CSV files and ingesting them, its choices and the run. The clipping,
// moving and averaging are done by the back end while it ingests.
import * as api from "../api";
import type { AppError, SourceFile, WindIngestOptions, WindIngestResult } from "../api";
import { normaliseError } from "../errors";
import { formatNumber, translate } from "../i18n";
import { type ProjectScope, projectScope } from "../store/bound";
import type { StoreApi } from "../store/createStore";
import { bumpRevision, findLayer } from "../store/layers";
import type { AppState } from "../store/state";
import { fileNameOf } from "./kinds";

type Store = StoreApi<AppState>;

export interface WindIngestDialogRecord {
  layerId: number;
  // In the order picked; never empty.
  paths: string[];
  clipEnabled: boolean;
  sensorLayerId: number | null;
  averageSingle: boolean;
  moveToCenter: boolean;
  busy: boolean;
  error: string | null;
}

export interface WindIngestActions {
  openWindIngestDialog(layerId: number, paths: string[]): void;
  closeWindIngestDialog(): void;
  setWindIngestClipEnabled(on: boolean): void;
  setWindIngestSensorLayer(id: number | null): void;
  setWindIngestAverageSingle(on: boolean): void;
  setWindIngestMoveToCenter(on: boolean): void;
  runWindIngest(): Promise<WindIngestResult | null>;
}

// Why a run stopped before anything was sent to ingest.
class RunStopped {
  constructor(readonly message: string) {}
}

// The sensor layer's flight window, when clipping is on.
async function clipBounds(dialog: WindIngestDialogRecord, sensorLayerId: number | null) {
  if (!dialog.clipEnabled || sensorLayerId === null) return { clipTsMinMs: null, clipTsMaxMs: null };
  const range = await api.sensorTsRange(sensorLayerId);
  if (range === null) throw new RunStopped(translate("store.windNoTimestamps"));
  return { clipTsMinMs: range.minTsMs, clipTsMaxMs: range.maxTsMs };
}

// The middle of the sensor layer's area, when moving is on.
async function moveTarget(dialog: WindIngestDialogRecord, sensorLayerId: number | null) {
  if (!dialog.moveToCenter || sensorLayerId === null) return { moveToLat: null, moveToLon: null };
  const box = await api.layerBbox(sensorLayerId);
  if (box === null) throw new RunStopped(translate("store.windNoSpatialData"));
  return { moveToLat: (box.minLat + box.maxLat) / 2, moveToLon: (box.minLon + box.maxLon) / 2 };
}

// The first picked file's best wind template; the other files go in with it.
async function windTemplate(firstPath: string): Promise<string> {
  const matches = await api.ingestMatch(firstPath);
  if (matches.length === 0) throw new RunStopped(translate("store.windNoTemplateMatched"));
  const wind = matches.find((match) => match.layerKind === "wind");
  if (!wind) throw new RunStopped(translate("store.windNoWindTemplate"));
  return wind.name;
}

const largestFileIdx = (files: readonly SourceFile[]) => Math.max(0, ...files.map((file) => file.fileIdx));

// Each file of a run is committed on its own, so files before a failing one
// are in the layer: their numbers lie above the largest before the run, and
// they are the first picked paths in order.
function savedBeforeFailure(paths: readonly string[], files: readonly SourceFile[], largestBefore: number): string[] {
  const saved = files.filter((file) => file.fileIdx > largestBefore).length;
  return paths.slice(0, saved);
}

// A run that took no row in must not read as loaded wind.
function noRowsMessage(result: WindIngestResult): string {
  return result.rowsClippedOut > 0
    ? translate("store.windNoRowsClipped", { count: formatNumber(result.rowsClippedOut) })
    : translate("store.windNoRows");
}

export function windIngestActions(store: Store): WindIngestActions {
  const get = store.getState;
  const change = (patch: Partial<WindIngestDialogRecord>) =>
    store.setState((state) =>
      state.windIngestDialog ? { windIngestDialog: { ...state.windIngestDialog, ...patch } } : state,
    );

  function closeWithToast(scope: ProjectScope, shown: AppError): void {
    scope.set({ windIngestDialog: null, lastError: shown });
  }

  // What the layer holds now: its arrows, the layer list and its files.
  async function showLayer(scope: ProjectScope, layerId: number): Promise<void> {
    bumpRevision(scope, "windDataRev", layerId);
    if (scope.live()) await get().refreshLayers();
    if (scope.live()) await get().refreshFilesFor(layerId);
  }

  return {
    openWindIngestDialog(layerId, paths) {
      const state = get();
      if (paths.length === 0 || findLayer(state, layerId)?.kind !== "wind") return;
      const sensors = state.layers.filter((layer) => layer.kind === "sensor");
      const only = sensors.length === 1 ? sensors[0].id : null;
      const dialog: WindIngestDialogRecord = {
        layerId,
        paths: [...paths],
        clipEnabled: only !== null,
        sensorLayerId: only,
        averageSingle: false,
        moveToCenter: false,
        busy: false,
        error: null,
      };
      store.setState({ windIngestDialog: dialog });
    },

    closeWindIngestDialog: () => store.setState({ windIngestDialog: null }),
    setWindIngestClipEnabled: (on) => change({ clipEnabled: on }),
    setWindIngestSensorLayer: (id) => change({ sensorLayerId: id }),
    setWindIngestAverageSingle: (on) => change({ averageSingle: on }),
    setWindIngestMoveToCenter: (on) => change({ moveToCenter: on }),

    async runWindIngest() {
      const dialog = get().windIngestDialog;
      if (!dialog || dialog.busy) return null;
      const scope = projectScope(store);
      const { layerId, paths, sensorLayerId } = dialog;
      change({ busy: true, error: null });
      const stop = (message: string) => {
        if (scope.live() && get().windIngestDialog) change({ busy: false, error: message });
      };

      let options: WindIngestOptions;
      let templateName: string;
      let largestBefore: number;
      try {
        const bounds = await clipBounds(dialog, sensorLayerId);
        const target = await moveTarget(dialog, sensorLayerId);
        templateName = await windTemplate(paths[0]);
        options = { ...bounds, averageSingle: dialog.averageSingle, ...target };
        largestBefore = largestFileIdx(await api.layerFiles(layerId));
      } catch (failure) {
        stop(failure instanceof RunStopped ? failure.message : normaliseError(failure).message);
        return null;
      }
      if (!scope.live()) return null;

      let result: WindIngestResult;
      try {
        result = await api.ingestCsvWind(layerId, paths, templateName, options);
      } catch (failure) {
        // The files saved before the failing one leave the list, so that
        // a retry does not save them twice.
        const message = normaliseError(failure).message;
        await showLayer(scope, layerId);
        const saved = savedBeforeFailure(paths, get().files[layerId] ?? [], largestBefore);
        if (saved.length === 0) {
          stop(message);
          return null;
        }
        const names = saved.map(fileNameOf).join(", ");
        const text = `${translate("store.windSavedBefore", { names })} ${message}`;
        // Every file saved: nothing is left to run again, so the dialog
        // closes and the toast tells it.
        if (saved.length === paths.length) {
          closeWithToast(scope, { kind: normaliseError(failure).kind, message: text });
          return null;
        }
        if (scope.live()) change({ paths: paths.slice(saved.length) });
        stop(text);
        return null;
      }
      await showLayer(scope, layerId);
      if (!scope.live()) return null;
      if (result.rowsIngested === 0) {
        // The files are recorded, with no rows: a second Run would record them again.
        const names = paths.map(fileNameOf).join(", ");
        const recorded = translate("store.windRecordedWithoutRows", { names });
        closeWithToast(scope, { kind: "NoRows", message: `${noRowsMessage(result)} ${recorded}` });
      } else {
        store.setState({ windIngestDialog: null });
      }
      return result;
    },
  };
}
