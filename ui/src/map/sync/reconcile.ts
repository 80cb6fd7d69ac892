// MapLayerSync: puts every layer of the list on the map with its sources
// and style layers, takes off what the list no longer holds and restores
// the drawing order. Running it twice with the same inputs leaves the map
// as running it once.
import type { ExpressionSpecification } from "@maplibre/maplibre-gl-style-spec";
import { type ColorAttribute, type LayerSummary, type ValueRange, isPointLayerKind } from "../../api";
import type { ByLayer, HoveredFile, HoveredPlume, SensorPalette } from "../../store";
import * as style from "../style";
import { BASEMAP_LAYER_ID, BASEMAP_SOURCE_ID } from "../basemaps";
import { ensureGeoJsonSource, hasShapeLabels, loadShapes } from "./geojson";
import { type FileSelectionInputs, HIGHLIGHT_COLOR, HIGHLIGHT_PLUME_EXTRA_WIDTH, fileSelectionFilter, hoveredFileOf, strokePaint } from "./pointLayers";
import type { StyleMap, SyncMap } from "./styleMap";

export interface SyncInputs extends FileSelectionInputs {
  layers: readonly LayerSummary[];
  sensorPalette: SensorPalette;
  sensorColorWindow: style.ColorWindow;
  sensorColorAttr: ColorAttribute;
  sensorDataRev: ByLayer<number>;
  layerDataRange: ByLayer<ValueRange>;
  layerOpacity: ByLayer<number>;
  plumeColorIdx: ByLayer<number>;
  plumeLineWidth: ByLayer<number>;
  plumeAnnotationVisible: ByLayer<boolean>;
  windAnnotationVisible: ByLayer<boolean>;
  boundaryAnnotationVisible: ByLayer<boolean>;
  is3D: boolean;
  hoveredFile: HoveredFile | null;
  hoveredPlume: HoveredPlume | null;
}

// The drawing library's layers, uppermost of all when present.
export const DRAWING_LAYER_IDS = ["td-polygon", "td-polygon-outline", "td-linestring", "td-point", "td-point-marker"];

export function renderOptions(layer: LayerSummary, inputs: SyncInputs): style.LayerRenderOptions {
  const opacity = inputs.layerOpacity[layer.id] ?? 1;
  return {
    sensorPalette: inputs.sensorPalette,
    sensorColorWindow: inputs.sensorColorWindow,
    windArrowColorIdx: layer.arrowColorIdx ?? 0,
    windPixelsPerSpeed: style.WIND_PIXELS_PER_SPEED,
    windSpeedAtAnchor: style.WIND_SPEED_AT_ANCHOR,
    windAnchorZoom: style.WIND_ANCHOR_ZOOM,
    boundOutlineOpacity: opacity,
    plumeLineOpacity: opacity,
    opacity,
    sensorStyle: style.sensorStyleOf(layer),
    boundaryStyle: style.boundaryStyleOf(layer),
    plumeStyle: style.plumeStyleOf(inputs.plumeColorIdx[layer.id], inputs.plumeLineWidth[layer.id]),
    plumeAnnotationOn: inputs.plumeAnnotationVisible[layer.id] ?? false,
    windAnnotationOn: inputs.windAnnotationVisible[layer.id] ?? false,
    boundaryAnnotationOn: inputs.boundaryAnnotationVisible[layer.id] ?? false,
    is3D: inputs.is3D,
  };
}

const visibility = (shown: boolean) => (shown ? "visible" : "none");

export function pointTileUrl(layer: LayerSummary, inputs: Pick<SyncInputs, "sensorColorAttr" | "sensorDataRev">): string {
  return style.sensorTileUrl(layer.id, inputs.sensorColorAttr, style.sensorTileKey(inputs.sensorDataRev[layer.id]));
}

function removeLayerIfPresent(map: StyleMap, id: string): void {
  if (map.getLayer(id)) map.removeLayer(id);
}

function updateSource(map: StyleMap, layer: LayerSummary, inputs: SyncInputs): void {
  const sourceId = style.layerSourceId(layer.id);
  const source = map.getSource(sourceId);
  if (isPointLayerKind(layer.kind)) {
    const address = pointTileUrl(layer, inputs);
    if (source && source.tiles?.[0] === address) return;
    if (source) {
      removeLayerIfPresent(map, style.sensorLayerId(layer.id));
      map.removeSource(sourceId);
    }
    map.addSource(sourceId, { type: "vector", tiles: [address], minzoom: 0, maxzoom: 22 });
    return;
  }
  if (source) return;
  ensureGeoJsonSource(map, sourceId);
  void loadShapes(map, layer.kind, layer.id);
}

// Sets each property, or adds the layer built afresh when it is missing.
function setOrAdd(
  map: StyleMap,
  spec: { id: string },
  layout: Record<string, unknown>,
  paint: Record<string, unknown>,
): void {
  if (!map.getLayer(spec.id)) {
    map.addLayer(spec);
    return;
  }
  for (const [name, value] of Object.entries(layout)) map.setLayoutProperty(spec.id, name, value);
  for (const [name, value] of Object.entries(paint)) map.setPaintProperty(spec.id, name, value);
}

function showOrAdd(map: StyleMap, spec: { id: string; layout?: { visibility?: unknown } }): void {
  setOrAdd(map, spec, { visibility: spec.layout?.visibility }, {});
}

export function circleLayerFor(layer: LayerSummary, options: style.LayerRenderOptions, inputs: SyncInputs): object {
  const circle = style.sensorCircleLayer(layer, options);
  const filter = fileSelectionFilter(layer.id, inputs);
  const hovered = hoveredFileOf(layer.id, inputs.hoveredFile);
  const paint: Record<string, unknown> = { ...circle.paint };
  if (hovered !== null) Object.assign(paint, strokePaint(options.sensorStyle, options.opacity, hovered));
  return filter === null ? { ...circle, paint } : { ...circle, paint, filter };
}

// The plume line's colour and width, with the hovered shape highlighted.
export function plumeLinePaint(
  layerId: number,
  plumeStyle: style.PlumeStyleRecord,
  hovered: HoveredPlume | null,
): { "line-color": string | ExpressionSpecification; "line-width": number | ExpressionSpecification } {
  if (hovered === null || hovered.layerId !== layerId) {
    return { "line-color": plumeStyle.color, "line-width": plumeStyle.lineWidth };
  }
  const isHovered: ExpressionSpecification = ["==", ["id"], hovered.idx];
  return {
    "line-color": ["case", isHovered, HIGHLIGHT_COLOR, plumeStyle.color],
    "line-width": ["case", isHovered, plumeStyle.lineWidth + HIGHLIGHT_PLUME_EXTRA_WIDTH, plumeStyle.lineWidth],
  };
}

function updateLayer(map: StyleMap, layer: LayerSummary, inputs: SyncInputs): void {
  const options = renderOptions(layer, inputs);
  const shown = visibility(layer.visible);
  if (isPointLayerKind(layer.kind)) {
    removeLayerIfPresent(map, style.sensorLayerId(layer.id));
    if (!layer.visible || inputs.is3D) return;
    map.addLayer(circleLayerFor(layer, options, inputs));
    return;
  }
  if (layer.kind === "wind") {
    const color = style.windArrowColor(options);
    addArrowImage(map, color);
    setOrAdd(
      map,
      style.windArrowLayer(layer, options),
      { visibility: shown, "icon-image": style.windArrowImageId(color) },
      { "icon-opacity": style.WIND_ARROW_OPACITY * options.opacity },
    );
    showOrAdd(map, style.windLabelLayer(layer, options));
    return;
  }
  if (layer.kind === "boundaries") {
    const [fill, line] = style.boundaryLayers(layer, options);
    const { color, lineWidth } = options.boundaryStyle;
    setOrAdd(map, fill, { visibility: shown }, { "fill-opacity": 0, "fill-color": color });
    setOrAdd(
      map,
      line,
      { visibility: shown },
      { "line-opacity": options.boundOutlineOpacity, "line-width": lineWidth, "line-color": color },
    );
    showOrAdd(map, style.boundaryLabelLayer(layer, options));
    return;
  }
  const [fill, line] = style.plumeLayers(layer, options);
  const linePaint = plumeLinePaint(layer.id, options.plumeStyle, inputs.hoveredPlume);
  setOrAdd(map, fill, { visibility: shown }, { "fill-opacity": 0, "fill-color": options.plumeStyle.color });
  const highlighted: typeof line = { ...line, paint: { ...line.paint, ...linePaint } };
  setOrAdd(map, highlighted, { visibility: shown }, { "line-opacity": options.plumeLineOpacity, ...linePaint });
  showOrAdd(map, style.plumeLabelLayer(layer, options));
}

function addArrowImage(map: StyleMap, color: string): void {
  const id = style.windArrowImageId(color);
  if (map.hasImage(id)) return;
  const image = style.windArrowImage(color);
  if (image) map.addImage(id, image, { pixelRatio: style.WIND_ARROW_PIXEL_RATIO });
}

// The number in "layer-{n}" and "layer-{n}-…", or null for other ids.
export function ownerOf(id: string): number | null {
  const parts = id.split("-");
  if (parts[0] !== "layer" || parts.length < 2 || !/^\d+$/.test(parts[1])) return null;
  return Number(parts[1]);
}

function drawingOrder(inputs: SyncInputs): string[] {
  const visible = inputs.layers.filter((layer) => layer.visible);
  const rangeMax = (layer: LayerSummary) => inputs.layerDataRange[layer.id]?.max ?? -Infinity;
  const kindRank = (layer: LayerSummary) => (layer.kind === "leaks" ? 1 : 0);
  const points = visible
    .filter((layer) => isPointLayerKind(layer.kind))
    .sort((a, b) => kindRank(a) - kindRank(b) || rangeMax(a) - rangeMax(b) || 0);
  const ofKind = (kind: LayerSummary["kind"]) => visible.filter((layer) => layer.kind === kind);
  return [
    ...points.flatMap((layer) => [style.sensorLayerId(layer.id), style.sensorLabelLayerId(layer.id)]),
    ...ofKind("boundaries").flatMap((layer) => [
      style.boundFillLayerId(layer.id),
      style.boundLineLayerId(layer.id),
      style.boundLabelLayerId(layer.id),
    ]),
    ...ofKind("plumes").flatMap((layer) => [
      style.plumeFillLayerId(layer.id),
      style.fluxPlanesLayerId(layer.id),
      style.plumeLineLayerId(layer.id),
      style.plumeLabelLayerId(layer.id),
    ]),
    ...ofKind("wind").flatMap((layer) => [style.windLayerId(layer.id), style.windLabelLayerId(layer.id)]),
    ...DRAWING_LAYER_IDS,
  ];
}

export function wantedSources(layers: readonly LayerSummary[]): Set<string> {
  const wanted = new Set<string>();
  for (const layer of layers) {
    wanted.add(style.layerSourceId(layer.id));
    if (layer.kind === "plumes") wanted.add(style.fluxSourceId(layer.id));
    if (isPointLayerKind(layer.kind)) wanted.add(style.sensorLabelsSourceId(layer.id));
    if (hasShapeLabels(layer.kind)) wanted.add(style.shapeLabelsSourceId(layer.id));
  }
  return wanted;
}

export function reconcileLayers(map: SyncMap, inputs: SyncInputs): void {
  for (const layer of inputs.layers) {
    updateSource(map, layer, inputs);
    updateLayer(map, layer, inputs);
  }
  const listed = new Set(inputs.layers.map((layer) => layer.id));
  for (const id of map.layerIds()) {
    const owner = ownerOf(id);
    if (id !== BASEMAP_LAYER_ID && owner !== null && !listed.has(owner)) map.removeLayer(id);
  }
  const wanted = wantedSources(inputs.layers);
  for (const id of map.sourceIds()) {
    if (id !== BASEMAP_SOURCE_ID && id.startsWith("layer-") && !wanted.has(id)) map.removeSource(id);
  }
  for (const id of drawingOrder(inputs)) {
    if (map.getLayer(id)) map.moveLayer(id);
  }
}
