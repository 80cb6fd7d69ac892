// What the layers panel asks of a point layer's circles: which source files
// are drawn, and the outline of the file under the pointer.
import type { ExpressionSpecification, FilterSpecification } from "@maplibre/maplibre-gl-style-spec";
import type { SourceFile } from "../../api";
import type { ByLayer, HoveredFile } from "../../store";
import type { SensorStyleRecord } from "../style";
import { sensorLayerId } from "../style";
import type { StyleMap } from "./styleMap";

export const HIGHLIGHT_COLOR = "#ffeb3b";
export const HIGHLIGHT_FILE_STROKE_WIDTH = 3;
export const HIGHLIGHT_PLUME_EXTRA_WIDTH = 3;

export interface FileSelectionInputs {
  fileSelection: ByLayer<number[]>;
  files: ByLayer<SourceFile[]>;
}

// Null draws every feature. Features without a file number are the grid
// cells of low zooms, which a partial selection keeps.
export function fileSelectionFilter(layerId: number, inputs: FileSelectionInputs): FilterSpecification | null {
  const selection = inputs.fileSelection[layerId];
  if (selection === undefined) return null;
  const files = inputs.files[layerId];
  if (files !== undefined && selection.length === files.length) return null;
  const chosen: ExpressionSpecification = ["in", ["get", "file_idx"], ["literal", selection]];
  if (selection.length === 0) return chosen;
  return ["any", ["!", ["has", "file_idx"]], chosen];
}

export interface StrokePaint {
  "circle-stroke-color": string | undefined;
  "circle-stroke-width": number | ExpressionSpecification | undefined;
  "circle-stroke-opacity": number | undefined;
}

// The layer's own outline: colour and width when the style has both, else
// none; the highlighted file gets the highlight over it.
export function strokePaint(style: SensorStyleRecord, opacity: number, hoveredFileIdx: number | null): StrokePaint {
  const own = style.strokeColor !== null && style.strokeWidth > 0;
  if (hoveredFileIdx === null) {
    return own
      ? { "circle-stroke-color": style.strokeColor!, "circle-stroke-width": style.strokeWidth, "circle-stroke-opacity": opacity }
      : { "circle-stroke-color": undefined, "circle-stroke-width": undefined, "circle-stroke-opacity": undefined };
  }
  return {
    "circle-stroke-color": HIGHLIGHT_COLOR,
    "circle-stroke-width": [
      "case",
      ["==", ["get", "file_idx"], hoveredFileIdx],
      HIGHLIGHT_FILE_STROKE_WIDTH,
      own ? style.strokeWidth : 0,
    ],
    "circle-stroke-opacity": 1,
  };
}

export function hoveredFileOf(layerId: number, hovered: HoveredFile | null): number | null {
  return hovered !== null && hovered.layerId === layerId ? hovered.fileIdx : null;
}

export function applyFileSelection(map: StyleMap, layerId: number, inputs: FileSelectionInputs): void {
  const id = sensorLayerId(layerId);
  if (map.getLayer(id)) map.setFilter(id, fileSelectionFilter(layerId, inputs));
}

export function applyStroke(map: StyleMap, layerId: number, paint: StrokePaint): void {
  const id = sensorLayerId(layerId);
  if (!map.getLayer(id)) return;
  for (const [name, value] of Object.entries(paint)) map.setPaintProperty(id, name, value);
}
