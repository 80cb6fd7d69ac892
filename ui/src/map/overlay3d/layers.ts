// The deck.gl layers of the 3D view: one vector-tile layer per visible point
// layer, its points raised by their altitude above the layer's lowest one,
// coloured with the flat map's palette and window. Each per-point value has
// its own update trigger, so a change recomputes only what it touches.
import { COORDINATE_SYSTEM } from "@deck.gl/core";
import { MVTLayer } from "@deck.gl/geo-layers";
import { ScatterplotLayer } from "@deck.gl/layers";
import { MVTLoader } from "@loaders.gl/mvt";
import type { ColorAttribute, LayerSummary, SourceFile } from "../../api";
import { isPointLayerKind } from "../../api";
import type { ByLayer, HoveredFile, SensorPalette } from "../../store";
import { type ColorWindow, type Rgba, paletteColorAt, sensorTileKey, sensorTileUrl } from "../style";

export const PITCH_3D = 55;
export const MAX_PITCH_3D = 85;
export const VERTICAL_FACTOR = 1;
export const POINT_RADIUS_PX = 3;
export const HIGHLIGHT_RGBA: Rgba = [255, 235, 59, 255];
export const HIGHLIGHT_WIDTH_PX = 2;
export const POINT_OPACITY = 0.9;

// Web-mercator common units: the world is 512 wide.
const WORLD_SIZE = 512;
const EARTH_CIRCUMFERENCE_M = 40_075_016.686;

// The lowest altitude of each layer; null when it has none, 0 while asked.
export type Baselines = ReadonlyMap<number, number | null>;

export interface OverlayInputs {
  layers: readonly LayerSummary[];
  sensorColorAttr: ColorAttribute;
  sensorPalette: SensorPalette;
  colorWindow: ColorWindow;
  sensorDataRev: ByLayer<number>;
  fileSelection: ByLayer<number[]>;
  files: ByLayer<SourceFile[]>;
  hoveredFile: HoveredFile | null;
  baselines: Baselines;
  onTileError?: (layerId: number, error: unknown) => void;
}

export interface TilePoint {
  type: "Feature";
  geometry: { type: string; coordinates: number[] };
  properties: Readonly<Record<string, unknown>>;
}

export const overlayPointLayers = (layers: readonly LayerSummary[]) =>
  layers.filter((layer) => layer.visible && isPointLayerKind(layer.kind));

export const overlayLayerId = (layerId: number, attr: ColorAttribute) => `deck3d-${layerId}-${attr}`;

// The file selection in 3D; null when every point is drawn.
export function selectionOf(
  layerId: number,
  fileSelection: ByLayer<number[]>,
  files: ByLayer<SourceFile[]>,
): ReadonlySet<number> | null {
  const selection = fileSelection[layerId];
  if (selection === undefined) return null;
  const list = files[layerId];
  if (list !== undefined && selection.length === list.length) return null;
  return new Set(selection);
}

// A point without a file number is a grid cell of a low zoom, drawn while
// anything is selected.
export function passesSelection(point: TilePoint, selection: ReadonlySet<number> | null): boolean {
  if (selection === null) return true;
  const fileIdx = point.properties.file_idx;
  return typeof fileIdx === "number" ? selection.has(fileIdx) : selection.size > 0;
}

export function heightOf(point: TilePoint, baseline: number | null | undefined): number {
  const alt = point.properties.alt;
  return typeof alt === "number" ? (alt - (baseline ?? 0)) * VERTICAL_FACTOR : 0;
}

// Tile-local positions are scaled to common units by the tile's model
// matrix; heights in metres get the units per metre at the tile's middle.
function unitsPerMetre(tile: { index: { y: number; z: number } }): number {
  const n = Math.PI - (2 * Math.PI * (tile.index.y + 0.5)) / 2 ** tile.index.z;
  const latitude = Math.atan(Math.sinh(n));
  return WORLD_SIZE / (EARTH_CIRCUMFERENCE_M * Math.cos(latitude));
}

function scaledHeights(props: Record<string, unknown>): Record<string, unknown> {
  if (props.coordinateSystem !== COORDINATE_SYSTEM.CARTESIAN || !props.modelMatrix) return {};
  const matrix = Array.from(props.modelMatrix as ArrayLike<number>);
  matrix[10] = unitsPerMetre(props.tile as { index: { y: number; z: number } });
  return { modelMatrix: matrix };
}

function pointLayerOf(layer: LayerSummary, inputs: OverlayInputs): MVTLayer {
  const { sensorColorAttr: attr, sensorPalette: palette, colorWindow } = inputs;
  const baseline = inputs.baselines.get(layer.id) ?? 0;
  const selection = selectionOf(layer.id, inputs.fileSelection, inputs.files);
  const hovered = inputs.hoveredFile?.layerId === layer.id ? inputs.hoveredFile.fileIdx : null;
  const selectionKey = selection === null ? "all" : [...selection].join(",");
  return new MVTLayer({
    id: overlayLayerId(layer.id, attr),
    data: sensorTileUrl(layer.id, attr, sensorTileKey(inputs.sensorDataRev[layer.id])),
    minZoom: 0,
    maxZoom: 22,
    binary: false,
    loaders: [MVTLoader],
    loadOptions: { core: { worker: false } },
    onTileError: (error: unknown) => inputs.onTileError?.(layer.id, error),
    renderSubLayers: (props) => {
      const points = props.data as TilePoint[] | null;
      if (!Array.isArray(points) || points.length === 0) return null;
      return new ScatterplotLayer<TilePoint>({
        ...(props as object),
        ...scaledHeights(props as Record<string, unknown>),
        id: `${props.id}-pts`,
        data: points,
        billboard: true,
        radiusUnits: "pixels",
        lineWidthUnits: "pixels",
        opacity: POINT_OPACITY,
        stroked: hovered !== null,
        getPosition: (point) => [point.geometry.coordinates[0], point.geometry.coordinates[1], heightOf(point, baseline)],
        getFillColor: (point) => {
          const value = point.properties.value;
          return paletteColorAt(palette, colorWindow, typeof value === "number" ? value : null);
        },
        getRadius: (point) => (passesSelection(point, selection) ? POINT_RADIUS_PX : 0),
        getLineColor: HIGHLIGHT_RGBA,
        getLineWidth: (point) => (hovered !== null && point.properties.file_idx === hovered ? HIGHLIGHT_WIDTH_PX : 0),
        updateTriggers: {
          getPosition: [baseline],
          getFillColor: [palette, colorWindow.minValue, colorWindow.maxValue],
          getRadius: [selectionKey],
          getLineWidth: [hovered],
        },
      });
    },
  });
}

export function overlayLayers(inputs: OverlayInputs): MVTLayer[] {
  return overlayPointLayers(inputs.layers).map((layer) => pointLayerOf(layer, inputs));
}
