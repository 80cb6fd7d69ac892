// Adding a layer of a chosen kind: its name, then what fills it. Sensor
// files are examined before the layer is made, so that files of two
// sensors never make a layer; wind files go on to the wind ingest options;
// drawn kinds start shape editing. Cancelling any question ends the flow
// quietly, and a layer made before that point stays.
import * as api from "../api";
import type { LayerKind, SensorType } from "../api";
import { normaliseError } from "../errors";
import { translate } from "../i18n";
import { setAddSensorDataFlow } from "../landing/newProjectFlow";
import { AppStore, SENSOR_TYPES } from "../store";
import { type ProjectScope, projectScope } from "../store/bound";
import { sensorMatchOf, sensorMismatchError } from "./actions";
import { CSV_FILTER, KML_FILTER, kindWord, nextDefaultLayerName } from "./kinds";
import { pickFiles } from "./pickFiles";

// Who takes a wind layer's picked files on to the wind ingest options;
// that dialog sets itself here.
let windIngestOpener: (layerId: number, paths: string[]) => void = () => {};

export function setWindIngestOpener(opener: (layerId: number, paths: string[]) => void): void {
  windIngestOpener = opener;
}

export function openWindIngestDialog(layerId: number, paths: string[]): void {
  windIngestOpener(layerId, paths);
}

const store = AppStore.getState;

// Kinds whose layers take files after they were made, and the picker's
// filter for each.
const addFilesFilters: Partial<Record<LayerKind, api.FileFilter>> = {
  sensor: CSV_FILTER,
  wind: CSV_FILTER,
  boundaries: KML_FILTER,
};

export function takesFiles(kind: LayerKind): boolean {
  return kind in addFilesFilters;
}

// "Add files…" of an existing layer: the picked files, handed on by the
// layer's kind once `picked` (the row opening its file list) has run. A
// cancelled picker does nothing.
export async function addFilesToLayer(layerId: number, kind: LayerKind, picked: () => void = () => {}): Promise<void> {
  const filter = addFilesFilters[kind];
  if (!filter) return;
  const scope = projectScope(AppStore);
  const paths = await pickOrReport(scope, filter);
  if (paths === null || paths.length === 0 || !scope.live()) return;
  picked();
  if (kind === "boundaries") await store().addKmlFiles(layerId, paths);
  else if (kind === "wind") openWindIngestDialog(layerId, paths);
  else await store().addCsvFiles(layerId, paths);
}

// The picked paths, or null when the picker failed (shown in the toast).
async function pickOrReport(scope: ProjectScope, filter: api.FileFilter): Promise<string[] | null> {
  try {
    return await pickFiles(filter);
  } catch (error) {
    scope.fail(error);
    return null;
  }
}

function asSensorType(value: string | null): SensorType | null {
  return SENSOR_TYPES.find((type) => type.value === value)?.value ?? null;
}

interface Detection {
  defaultType: SensorType;
  detectedName: string | null;
  names: string[];
}

// The sensor templates the picked files match, in the order met. A failing
// match ends the examination; the later files are not looked at.
async function detectSensor(paths: readonly string[]): Promise<Detection> {
  const detection: Detection = { defaultType: "tdlas", detectedName: null, names: [] };
  for (const path of paths) {
    let match;
    try {
      match = sensorMatchOf(await api.ingestMatch(path));
    } catch {
      break;
    }
    if (!match) continue;
    if (!detection.names.includes(match.name)) detection.names.push(match.name);
    if (detection.detectedName === null) {
      detection.detectedName = match.name;
      detection.defaultType = asSensorType(match.sensorType) ?? detection.defaultType;
    }
  }
  return detection;
}

async function sensorSteps(scope: ProjectScope, name: string): Promise<void> {
  const paths = await pickOrReport(scope, CSV_FILTER);
  if (paths === null || !scope.live()) return;
  const detection = await detectSensor(paths);
  if (!scope.live()) return;
  if (detection.names.length > 1) {
    scope.set({ lastError: sensorMismatchError(detection.names) });
    return;
  }
  const layer = await store().createLayer(name, "sensor");
  if (layer === null || paths.length === 0 || !scope.live()) return;
  const sensorType = await store().requestSensorType(detection.defaultType, detection.detectedName);
  if (sensorType === null || !scope.live()) return;
  await store().setLayerSensorType(layer.id, sensorType);
  if (!scope.live()) return;
  await store().addCsvFiles(layer.id, paths);
}

async function otherKindSteps(scope: ProjectScope, name: string, kind: LayerKind): Promise<void> {
  const layer = await store().createLayer(name, kind);
  if (layer === null || !scope.live()) return;
  if (kind === "wind") {
    const paths = await pickOrReport(scope, CSV_FILTER);
    if (paths !== null && paths.length > 0 && scope.live()) openWindIngestDialog(layer.id, paths);
    return;
  }
  if (kind === "boundaries") {
    const fromFile = await store().requestConfirm({
      title: translate("createLayerFlow.addBoundaryTitle"),
      message: translate("createLayerFlow.addBoundaryMessage"),
    });
    if (!scope.live()) return;
    if (fromFile) {
      const paths = await pickOrReport(scope, KML_FILTER);
      if (paths !== null && paths.length > 0 && scope.live()) await store().addKmlFiles(layer.id, paths);
      return;
    }
  }
  // Boundaries drawn by hand, plume outlines and leak points.
  store().toggleEditShapes(layer.id);
}

export async function createLayerFlow(kind: LayerKind): Promise<void> {
  const scope = projectScope(AppStore);
  const word = kindWord(kind);
  const name = await store().requestPrompt({
    title: translate("createLayerFlow.newLayerTitle", { kind: word }),
    message: translate("createLayerFlow.newLayerMessage", { kind: word }),
    defaultValue: nextDefaultLayerName(store().layers, kind),
    placeholder: translate("createLayerFlow.newLayerPlaceholder"),
  });
  if (name === null || !scope.live()) return;
  try {
    if (kind === "sensor") await sensorSteps(scope, name);
    else await otherKindSteps(scope, name, kind);
  } catch (error) {
    // The store's actions report their own failures; this is the rest.
    store().setError(normaliseError(error));
  }
}

// The new-project flow's "Add Sensor Data…" goes on here.
setAddSensorDataFlow(() => createLayerFlow("sensor"));
