// The wind arrow: a 25-unit drawing on a 100-pixel canvas, added with pixel
// ratio 4 so it shows 25 pixels wide at icon size 1. The tip is at the
// bottom: at rotation 0 the arrow points south, the way the wind blows
// from the north.
import type { Map as MapLibreMap } from "maplibre-gl";
import { windArrowImageId } from "./ids";

export const WIND_ARROW_PIXELS = 100;
export const WIND_ARROW_PIXEL_RATIO = 4;

const outline: readonly [number, number][] = [
  [12.5, 22],
  [7.5, 14],
  [11, 14],
  [11, 3],
  [14, 3],
  [14, 14],
  [17.5, 14],
];

// Stroked twice and never filled: a white rim, then the colour.
export function windArrowImage(colorHex: string): ImageData | null {
  if (typeof document === "undefined") return null;
  const canvas = document.createElement("canvas");
  canvas.width = WIND_ARROW_PIXELS;
  canvas.height = WIND_ARROW_PIXELS;
  const context = canvas.getContext("2d");
  if (!context) return null;
  context.scale(WIND_ARROW_PIXEL_RATIO, WIND_ARROW_PIXEL_RATIO);
  context.lineJoin = "round";
  context.lineCap = "round";
  context.beginPath();
  outline.forEach(([x, y], index) => (index === 0 ? context.moveTo(x, y) : context.lineTo(x, y)));
  context.closePath();
  for (const [color, width] of [
    ["#ffffff", 3],
    [colorHex, 1.5],
  ] as const) {
    context.strokeStyle = color;
    context.lineWidth = width;
    context.stroke();
  }
  return context.getImageData(0, 0, WIND_ARROW_PIXELS, WIND_ARROW_PIXELS);
}

export function addWindArrowImage(map: MapLibreMap, colorHex: string): void {
  const id = windArrowImageId(colorHex);
  if (map.hasImage(id)) return;
  const image = windArrowImage(colorHex);
  if (image) map.addImage(id, image, { pixelRatio: WIND_ARROW_PIXEL_RATIO });
}
