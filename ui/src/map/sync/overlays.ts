// The map updates beside the reconciliation: point labels of small point
// layers, the plumes' flux planes, and the renewal of GeoJSON sources after
// edits.
import * as api from "../../api";
import { type ColorAttribute, type LayerSummary, isPointLayerKind } from "../../api";
import type { ByLayer, SensorPalette } from "../../store";
import * as style from "../style";
import { type GeoJsonData, ensureGeoJsonSource, loadGeoJson, loadShapes } from "./geojson";
import type { StyleMap } from "./styleMap";

export interface SensorLabelInputs {
  layers: readonly LayerSummary[];
  sensorAnnotationVisible: ByLayer<boolean>;
  sensorColorAttr: ColorAttribute;
}

// Labels follow the flag and the row count, not the layer's visibility.
export function applySensorLabels(map: StyleMap, inputs: SensorLabelInputs): void {
  for (const layer of inputs.layers) {
    if (!isPointLayerKind(layer.kind)) continue;
    const layerId = style.sensorLabelLayerId(layer.id);
    const wanted = (inputs.sensorAnnotationVisible[layer.id] ?? false) && layer.rowCount < style.POINT_LABEL_ROW_LIMIT;
    if (!wanted) {
      if (map.getLayer(layerId)) map.setLayoutProperty(layerId, "visibility", "none");
      continue;
    }
    const sourceId = style.sensorLabelsSourceId(layer.id);
    ensureGeoJsonSource(map, sourceId);
    if (map.getLayer(layerId)) map.setLayoutProperty(layerId, "visibility", "visible");
    else map.addLayer(style.sensorLabelLayer(layer, true));
    void loadGeoJson(map, sourceId, () => api.layerSensorPointsGeojson(layer.id, inputs.sensorColorAttr));
  }
}

interface PlaneProperties {
  plumeIdx?: unknown;
  value?: unknown;
  [name: string]: unknown;
}

interface PlaneFeature {
  properties?: PlaneProperties | null;
  [name: string]: unknown;
}

const numeric = (value: unknown): value is number => typeof value === "number" && Number.isFinite(value);

// Each plane's value within its own plume's range, 0..1; a plume whose
// planes all carry one value gets 1 when it is above 0, else 0.
export function normaliseFluxPlanes(data: GeoJsonData): GeoJsonData {
  const features = (data.features ?? []) as PlaneFeature[];
  const ranges = new Map<unknown, { min: number; max: number }>();
  for (const feature of features) {
    const value = feature.properties?.value;
    if (!numeric(value)) continue;
    const plume = feature.properties?.plumeIdx;
    const range = ranges.get(plume);
    if (range) {
      range.min = Math.min(range.min, value);
      range.max = Math.max(range.max, value);
    } else ranges.set(plume, { min: value, max: value });
  }
  const normalised = features.map((feature) => {
    const value = feature.properties?.value;
    if (!numeric(value)) return feature;
    const { min, max } = ranges.get(feature.properties?.plumeIdx)!;
    const valueNorm = max > min ? (value - min) / (max - min) : value > 0 ? 1 : 0;
    return { ...feature, properties: { ...feature.properties, valueNorm } };
  });
  return { ...data, features: normalised };
}

export interface FluxPlaneInputs {
  layers: readonly LayerSummary[];
  fluxPlanesVisible: ByLayer<boolean>;
  sensorPalette: SensorPalette;
  layerOpacity: ByLayer<number>;
}

function fluxLayerSpec(layer: LayerSummary, inputs: FluxPlaneInputs, shown: boolean) {
  const opacity = inputs.layerOpacity[layer.id] ?? 1;
  return style.fluxPlanesLayer(layer, { sensorPalette: inputs.sensorPalette, opacity }, shown);
}

export function applyFluxPlanes(map: StyleMap, inputs: FluxPlaneInputs): void {
  for (const layer of inputs.layers) {
    if (layer.kind !== "plumes") continue;
    const shown = inputs.fluxPlanesVisible[layer.id] ?? false;
    const sourceId = style.fluxSourceId(layer.id);
    const layerId = style.fluxPlanesLayerId(layer.id);
    ensureGeoJsonSource(map, sourceId);
    if (map.getLayer(layerId)) map.setLayoutProperty(layerId, "visibility", shown ? "visible" : "none");
    else {
      const line = style.plumeLineLayerId(layer.id);
      map.addLayer(fluxLayerSpec(layer, inputs, shown), map.getLayer(line) ? line : undefined);
    }
    if (shown) void loadGeoJson(map, sourceId, () => api.layerFluxPlanesGeojson(layer.id), normaliseFluxPlanes);
  }
}

export function paintFluxPlanes(map: StyleMap, inputs: FluxPlaneInputs): void {
  for (const layer of inputs.layers) {
    const layerId = style.fluxPlanesLayerId(layer.id);
    if (layer.kind !== "plumes" || !map.getLayer(layerId)) continue;
    const { paint } = fluxLayerSpec(layer, inputs, true);
    map.setPaintProperty(layerId, "line-color", paint?.["line-color"]);
    map.setPaintProperty(layerId, "line-opacity", paint?.["line-opacity"]);
  }
}

// The revision each GeoJSON source was last loaded at, per map.
export class GeoJsonRenewal {
  private readonly seen = new Map<string, number>();

  constructor(private readonly map: StyleMap) {}

  // Refetches the layers whose counter moved since the last renewal.
  renew(layers: readonly LayerSummary[], kind: "boundaries" | "plumes" | "wind", revisions: ByLayer<number>): void {
    for (const [key, revision] of Object.entries(revisions)) {
      const layerId = Number(key);
      const sourceId = style.layerSourceId(layerId);
      const seenKey = `${kind}:${layerId}`;
      if (!(revision > 0) || this.seen.get(seenKey) === revision) continue;
      if (!layers.some((layer) => layer.id === layerId && layer.kind === kind) || !this.map.getSource(sourceId)) continue;
      this.seen.set(seenKey, revision);
      void loadShapes(this.map, kind, layerId);
    }
  }
}
