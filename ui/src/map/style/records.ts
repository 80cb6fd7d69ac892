// The style records the builders take, each key falling back to its default
// where the layer has no value, and the options one layer is drawn with.
import type { LayerSummary } from "../../api";
import { type SensorPalette, colourAt } from "../../store";
import type { ColorWindow } from "./palettes";

export type RadiusMode = "pixels" | "meters";

export interface SensorStyleRecord {
  strokeColor: string | null;
  strokeWidth: number;
  fillEnabled: boolean;
  radiusMode: RadiusMode;
  radiusMeters: number;
}

export interface BoundaryStyleRecord {
  fillEnabled: boolean;
  lineWidth: number;
  color: string;
}

export interface PlumeStyleRecord {
  lineWidth: number;
  color: string;
}

export interface LayerRenderOptions {
  sensorPalette: SensorPalette;
  sensorColorWindow: ColorWindow;
  windArrowColorIdx: number;
  windPixelsPerSpeed: number;
  windSpeedAtAnchor: number;
  windAnchorZoom: number;
  boundOutlineOpacity: number;
  plumeLineOpacity: number;
  opacity: number;
  sensorStyle: SensorStyleRecord;
  boundaryStyle: BoundaryStyleRecord;
  plumeStyle: PlumeStyleRecord;
  plumeAnnotationOn: boolean;
  windAnnotationOn: boolean;
  boundaryAnnotationOn: boolean;
  is3D: boolean;
}

export const WIND_PIXELS_PER_SPEED = 25;
export const WIND_SPEED_AT_ANCHOR = 5;
export const WIND_ANCHOR_ZOOM = 14;
export const DEFAULT_BOUNDARY_COLOR = "#1d4ed8";
export const DEFAULT_PLUME_COLOR = "#ea580c";
export const DEFAULT_PLUME_COLOR_IDX = 4;
export const DEFAULT_PLUME_LINE_WIDTH = 2;

export function sensorStyleOf(layer: LayerSummary): SensorStyleRecord {
  return {
    strokeColor: layer.sensorStrokeColor ?? null,
    strokeWidth: layer.sensorStrokeWidth ?? 0,
    fillEnabled: layer.sensorFillEnabled ?? true,
    radiusMode: layer.sensorRadiusMode === "meters" ? "meters" : "pixels",
    radiusMeters: layer.sensorRadiusMeters ?? 1,
  };
}

export function boundaryStyleOf(layer: LayerSummary): BoundaryStyleRecord {
  return {
    fillEnabled: layer.boundaryFillEnabled ?? false,
    lineWidth: layer.boundaryLineWidth ?? 2,
    color: layer.boundaryColorIdx == null ? DEFAULT_BOUNDARY_COLOR : colourAt(layer.boundaryColorIdx).hex,
  };
}

export function plumeStyleOf(colorIdx: number | undefined, lineWidth: number | undefined): PlumeStyleRecord {
  return {
    lineWidth: lineWidth ?? DEFAULT_PLUME_LINE_WIDTH,
    color: colorIdx == null ? DEFAULT_PLUME_COLOR : colourAt(colorIdx).hex,
  };
}
