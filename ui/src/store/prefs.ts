// Display settings, the two stored preferences (basemap and 3D mode), each
// layer's stored style, the analysis dialogs' memory per project, and the
// fixed tables the layer views share.
import * as api from "../api";
import type { ColorAttribute, SensorStyle, SensorType } from "../api";
import { recordActivity } from "../analytics";
import { translate } from "../i18n";
import { projectScope } from "./bound";
import type { StoreApi } from "./createStore";
import type { AppState, ByLayer, SensorPalette } from "./state";

type Store = StoreApi<AppState>;

// The text stored by ui_prefs_set.
export interface UiPrefs {
  basemapId: string;
  is3D: boolean;
}

// The text stored per project by ui_dialog_memory_set: each analysis
// dialog's last state, or null.
export interface DialogMemory {
  leak: AppState["leakDialogMemory"];
  wind: AppState["windDialogMemory"];
  lateral: AppState["lateralDialogMemory"];
  trackSegmentation: AppState["trackSegmentationDialogMemory"];
  plume: AppState["plumeDialogMemory"];
}

export interface Colour {
  index: number;
  label: string;
  hex: string;
}

// Wind arrows, boundaries and plume outlines.
export const COLOURS: readonly Colour[] = [
  { index: 0, label: translate("storeModel.colorBlack"), hex: "#111111" },
  { index: 1, label: translate("storeModel.colorBlue"), hex: "#1d4ed8" },
  { index: 2, label: translate("storeModel.colorRed"), hex: "#dc2626" },
  { index: 3, label: translate("storeModel.colorGreen"), hex: "#15803d" },
  { index: 4, label: translate("storeModel.colorOrange"), hex: "#ea580c" },
  { index: 5, label: translate("storeModel.colorPurple"), hex: "#7c3aed" },
  { index: 6, label: translate("storeModel.colorCyan"), hex: "#0891b2" },
  { index: 7, label: translate("storeModel.colorPink"), hex: "#db2777" },
  { index: 8, label: translate("storeModel.colorYellow"), hex: "#ca8a04" },
];

export const MAX_COLOUR_INDEX = COLOURS.length - 1;

// Setters clamp; readers wrap.
export function colourAt(index: number): Colour {
  return COLOURS[((Math.trunc(index) % COLOURS.length) + COLOURS.length) % COLOURS.length];
}

export const COLOR_ATTRIBUTES: readonly { value: ColorAttribute; label: string }[] = [
  { value: "value", label: translate("storeModel.attrMethane") },
  { value: "alt_ttf", label: translate("storeModel.attrAltTtf") },
  { value: "altitude", label: translate("storeModel.attrAltitudeBarometric") },
];

// The first is the sensor type prompt's default.
export const SENSOR_TYPES: readonly { value: SensorType; label: string }[] = [
  { value: "tdlas", label: translate("storeModel.sensorTdlas") },
  { value: "sniffer", label: translate("storeModel.sensorSniffer") },
];

// The colour window of point layers while no layer has a known range.
export const DEFAULT_SENSOR_COLOR_WINDOW = { minValue: 0, maxValue: 1000 } as const;

function clamp(value: number, low: number, high: number): number {
  return Math.min(high, Math.max(low, value));
}

function clampIndex(index: number): number {
  return clamp(Math.round(index), 0, MAX_COLOUR_INDEX);
}

function withEntry<T>(map: ByLayer<T>, layerId: number, value: T): ByLayer<T> {
  return { ...map, [layerId]: value };
}

// ---- preferences

export async function loadUiPrefs(store: Store): Promise<void> {
  try {
    const text = await api.uiPrefsGet();
    if (text === null) return;
    const stored: unknown = JSON.parse(text);
    if (typeof stored !== "object" || stored === null) return;
    const { basemapId, is3D } = stored as Record<string, unknown>;
    const applied: Partial<AppState> = {};
    if (typeof basemapId === "string") applied.basemapId = basemapId;
    if (typeof is3D === "boolean") applied.is3D = is3D;
    store.setState(applied);
  } catch (error) {
    console.warn("ui prefs load failed", error);
  }
}

async function saveUiPrefs(store: Store): Promise<void> {
  const { basemapId, is3D } = store.getState();
  const prefs: UiPrefs = { basemapId, is3D };
  try {
    await api.uiPrefsSet(JSON.stringify(prefs));
  } catch (error) {
    console.warn("ui prefs save failed", error);
  }
}

// ---- dialog memory

export async function loadDialogMemory(store: Store): Promise<void> {
  const scope = projectScope(store);
  try {
    const text = await api.uiDialogMemoryGet();
    if (text === null) return;
    const stored: unknown = JSON.parse(text);
    if (typeof stored !== "object" || stored === null) return;
    const memory = stored as Partial<DialogMemory>;
    scope.set({
      leakDialogMemory: memory.leak ?? null,
      windDialogMemory: memory.wind ?? null,
      lateralDialogMemory: memory.lateral ?? null,
      trackSegmentationDialogMemory: memory.trackSegmentation ?? null,
      plumeDialogMemory: memory.plume ?? null,
    });
  } catch {
    // a memory that cannot be read is as good as none
  }
}

export async function saveDialogMemory(store: Store): Promise<void> {
  const state = store.getState();
  if (state.active === null) return;
  const scope = projectScope(store);
  const memory: DialogMemory = {
    leak: state.leakDialogMemory,
    wind: state.windDialogMemory,
    lateral: state.lateralDialogMemory,
    trackSegmentation: state.trackSegmentationDialogMemory,
    plume: state.plumeDialogMemory,
  };
  try {
    await api.uiDialogMemorySet(JSON.stringify(memory));
  } catch (error) {
    scope.fail(error);
  }
}

// ---- actions

type AnnotationKey =
  | "plumeAnnotationVisible"
  | "windAnnotationVisible"
  | "sensorAnnotationVisible"
  | "boundaryAnnotationVisible";

export interface BoundaryStylePatch {
  fillEnabled?: boolean | null;
  lineWidth?: number | null;
  colorIdx?: number | null;
}

export interface PrefsActions {
  setSensorPalette(palette: SensorPalette): void;
  setSensorColorAttr(attr: ColorAttribute): void;
  setLayerOpacity(layerId: number, value: number): void;
  setPlumeColorIdx(layerId: number, index: number): void;
  setPlumeLineWidth(layerId: number, width: number): void;
  toggleFluxPlanes(layerId: number): void;
  // Both resolve once the preferences are saved.
  setBasemapId(id: string): Promise<void>;
  setIs3D(on: boolean): Promise<void>;
  setWindArrowColor(layerId: number, index: number): Promise<boolean>;
  setSensorStyle(layerId: number, patch: Partial<SensorStyle>): Promise<boolean>;
  setBoundaryStyle(layerId: number, patch: BoundaryStylePatch): Promise<boolean>;
  togglePlumeAnnotation(layerId: number): Promise<boolean>;
  toggleWindAnnotation(layerId: number): Promise<boolean>;
  toggleSensorAnnotation(layerId: number): Promise<boolean>;
  toggleBoundaryAnnotation(layerId: number): Promise<boolean>;
  refreshLayerDataRange(layerId: number): Promise<void>;
  saveDialogMemory(): Promise<void>;
}

// The patch's value where it names the member (undefined sent as null),
// else the layer's own.
function patched<P extends object, K extends keyof P>(
  patch: P,
  key: K,
  current: Exclude<P[K], undefined> | null,
): Exclude<P[K], undefined> | null {
  if (!(key in patch)) return current;
  return (patch[key] ?? null) as Exclude<P[K], undefined> | null;
}

function colourRangeSignature(state: AppState, layerId: number): string | null {
  const layer = state.layers.find((entry) => entry.id === layerId);
  if (!layer || !api.isPointLayerKind(layer.kind)) return null;
  return `${state.sensorColorAttr}|${layer.rowCount}|${state.sensorDataRev[layerId] ?? 0}`;
}

export function prefsActions(store: Store): PrefsActions {
  const set = store.setState;
  const get = store.getState;

  // Shows the change at once, sends it, then reloads the layers whatever
  // the answer, so the list holds what the project stored.
  async function storeLayerStyle(
    layerId: number,
    change: Partial<AppState["layers"][number]>,
    send: () => Promise<unknown>,
  ): Promise<boolean> {
    const scope = projectScope(store);
    set((state) => ({ layers: state.layers.map((layer) => (layer.id === layerId ? { ...layer, ...change } : layer)) }));
    let sent = true;
    try {
      await send();
    } catch (error) {
      scope.fail(error);
      sent = false;
    }
    if (scope.live()) await get().refreshLayers();
    return sent;
  }

  async function toggleAnnotation(key: AnnotationKey, layerId: number): Promise<boolean> {
    const scope = projectScope(store);
    const visible = !(get()[key][layerId] ?? false);
    set((state) => ({ [key]: withEntry(state[key], layerId, visible) }));
    try {
      await api.layerSetAnnotationVisible(layerId, visible);
      return true;
    } catch (error) {
      scope.fail(error);
      return false;
    }
  }

  return {
    setSensorPalette: (palette) => set({ sensorPalette: palette }),
    setSensorColorAttr(attr) {
      if (get().sensorColorAttr !== attr) set({ sensorColorAttr: attr });
    },
    setLayerOpacity: (layerId, value) =>
      set((state) => ({ layerOpacity: withEntry(state.layerOpacity, layerId, clamp(value, 0, 1)) })),
    setPlumeColorIdx: (layerId, index) =>
      set((state) => ({ plumeColorIdx: withEntry(state.plumeColorIdx, layerId, clampIndex(index)) })),
    setPlumeLineWidth: (layerId, width) =>
      set((state) => ({ plumeLineWidth: withEntry(state.plumeLineWidth, layerId, clamp(width, 1, 8)) })),
    toggleFluxPlanes: (layerId) =>
      set((state) => ({
        fluxPlanesVisible: withEntry(state.fluxPlanesVisible, layerId, !(state.fluxPlanesVisible[layerId] ?? false)),
      })),

    async setBasemapId(id) {
      if (get().basemapId === id) return;
      set({ basemapId: id });
      recordActivity("map.basemap", { id });
      await saveUiPrefs(store);
    },
    async setIs3D(on) {
      if (get().is3D === on) return;
      set({ is3D: on });
      recordActivity("map.3d", { on });
      await saveUiPrefs(store);
    },

    setWindArrowColor(layerId, index) {
      const colorIdx = clampIndex(index);
      return storeLayerStyle(layerId, { arrowColorIdx: colorIdx }, () => api.layerSetArrowColor(layerId, colorIdx));
    },
    async setSensorStyle(layerId, patch) {
      const layer = get().layers.find((entry) => entry.id === layerId);
      if (!layer) return false;
      const style: SensorStyle = {
        strokeColor: patched(patch, "strokeColor", layer.sensorStrokeColor),
        strokeWidth: patched(patch, "strokeWidth", layer.sensorStrokeWidth),
        fillEnabled: patched(patch, "fillEnabled", layer.sensorFillEnabled),
        radiusMode: patched(patch, "radiusMode", layer.sensorRadiusMode),
        radiusMeters: patched(patch, "radiusMeters", layer.sensorRadiusMeters),
      };
      return storeLayerStyle(
        layerId,
        {
          sensorStrokeColor: style.strokeColor,
          sensorStrokeWidth: style.strokeWidth,
          sensorFillEnabled: style.fillEnabled,
          sensorRadiusMode: style.radiusMode,
          sensorRadiusMeters: style.radiusMeters,
        },
        () => api.layerSetSensorStyle(layerId, style),
      );
    },
    async setBoundaryStyle(layerId, patch) {
      const layer = get().layers.find((entry) => entry.id === layerId);
      if (!layer) return false;
      const colorIdx = patched(patch, "colorIdx", layer.boundaryColorIdx);
      const style = {
        fillEnabled: patched(patch, "fillEnabled", layer.boundaryFillEnabled),
        lineWidth: patched(patch, "lineWidth", layer.boundaryLineWidth),
        colorIdx: colorIdx === null ? null : clampIndex(colorIdx),
      };
      return storeLayerStyle(
        layerId,
        { boundaryFillEnabled: style.fillEnabled, boundaryLineWidth: style.lineWidth, boundaryColorIdx: style.colorIdx },
        () => api.layerSetBoundaryStyle(layerId, style),
      );
    },

    togglePlumeAnnotation: (layerId) => toggleAnnotation("plumeAnnotationVisible", layerId),
    toggleWindAnnotation: (layerId) => toggleAnnotation("windAnnotationVisible", layerId),
    toggleSensorAnnotation: (layerId) => toggleAnnotation("sensorAnnotationVisible", layerId),
    toggleBoundaryAnnotation: (layerId) => toggleAnnotation("boundaryAnnotationVisible", layerId),

    async refreshLayerDataRange(layerId) {
      const signature = colourRangeSignature(get(), layerId);
      if (signature === null || get().layerDataRangeSig[layerId] === signature) return;
      const scope = projectScope(store);
      try {
        const range = await api.layerValueQuantiles(layerId, [0, 1], get().sensorColorAttr);
        if (colourRangeSignature(scope.now(), layerId) !== signature) return;
        scope.set((state) => ({
          // A layer without values (an empty one) answers null.
          layerDataRange: withEntry(state.layerDataRange, layerId, { min: range?.min ?? null, max: range?.max ?? null }),
          layerDataRangeSig: withEntry(state.layerDataRangeSig, layerId, signature),
        }));
      } catch (error) {
        scope.fail(error);
      }
    },

    saveDialogMemory: () => saveDialogMemory(store),
  };
}
