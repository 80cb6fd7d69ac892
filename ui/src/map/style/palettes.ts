// Point colours: the palettes, the one value window all point layers share,
// the map expression that colours a property, and the same colour computed
// here for drawings outside the map's style.
import type { ExpressionSpecification } from "@maplibre/maplibre-gl-style-spec";
import { type LayerSummary, type ValueRange, isPointLayerKind } from "../../api";
import { type ByLayer, DEFAULT_SENSOR_COLOR_WINDOW, type SensorPalette } from "../../store";

export interface PaletteStop {
  position: number;
  color: string;
}

export const SENSOR_PALETTES: Readonly<Record<SensorPalette, readonly PaletteStop[]>> = {
  rainbow: [
    { position: 0, color: "#1d3aa9" },
    { position: 0.25, color: "#11c2ff" },
    { position: 0.5, color: "#3cd45f" },
    { position: 0.75, color: "#f3c12c" },
    { position: 1, color: "#d72020" },
  ],
  blackhot: [
    { position: 0, color: "#ffffff" },
    { position: 1, color: "#000000" },
  ],
};

// Features without a numeric value, whatever the palette.
export const NO_VALUE_COLOR = "#9aa0a6";

export interface ColorWindow {
  minValue: number;
  maxValue: number;
}

// Over the visible point layers whose range is known.
export function sensorColorWindow(layers: readonly LayerSummary[], ranges: ByLayer<ValueRange>): ColorWindow {
  let min = Infinity;
  let max = -Infinity;
  for (const layer of layers) {
    const range = ranges[layer.id];
    if (!layer.visible || !isPointLayerKind(layer.kind) || !range || range.min === null || range.max === null) continue;
    min = Math.min(min, range.min);
    max = Math.max(max, range.max);
  }
  if (!Number.isFinite(min) || !Number.isFinite(max)) return { ...DEFAULT_SENSOR_COLOR_WINDOW };
  if (!(max > min)) return { minValue: min, maxValue: min + 1 };
  return { minValue: min, maxValue: max };
}

// The window's upper end, never at or below the lower one.
function upperEnd(window: ColorWindow): number {
  return window.maxValue > window.minValue ? window.maxValue : window.minValue + 1;
}

export function isNumber(property: string): ExpressionSpecification {
  return ["==", ["typeof", ["get", property]], "number"];
}

export function colorExpression(
  palette: SensorPalette,
  window: ColorWindow,
  property = "value",
): ExpressionSpecification {
  const lo = window.minValue;
  const span = upperEnd(window) - lo;
  const stops = SENSOR_PALETTES[palette].flatMap((stop) => [lo + stop.position * span, stop.color]);
  return [
    "case",
    isNumber(property),
    ["interpolate", ["linear"], ["get", property], ...stops] as ExpressionSpecification,
    NO_VALUE_COLOR,
  ];
}

export type Rgba = [number, number, number, number];

function channels(hex: string): [number, number, number] {
  const value = Number.parseInt(hex.slice(1), 16);
  return [(value >> 16) & 0xff, (value >> 8) & 0xff, value & 0xff];
}

export function paletteColorAt(palette: SensorPalette, window: ColorWindow, value: number | null | undefined): Rgba {
  if (value == null || !Number.isFinite(value)) return [...channels(NO_VALUE_COLOR), 255];
  const lo = window.minValue;
  const position = Math.min(1, Math.max(0, (value - lo) / (upperEnd(window) - lo)));
  const stops = SENSOR_PALETTES[palette];
  let upper = stops.findIndex((stop, index) => index > 0 && stop.position >= position);
  if (upper < 0) upper = stops.length - 1;
  const from = stops[upper - 1];
  const to = stops[upper];
  const t = to.position > from.position ? (position - from.position) / (to.position - from.position) : 1;
  const a = channels(from.color);
  const b = channels(to.color);
  return [0, 1, 2].map((channel) => Math.round(a[channel] + (b[channel] - a[channel]) * t)).concat(255) as Rgba;
}
