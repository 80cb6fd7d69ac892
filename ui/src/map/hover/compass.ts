// Sixteen-point compass names for a direction in degrees, clockwise from
// north; any angle is folded into 0..360 first.
const POINTS = [
  "N", "NNE", "NE", "ENE", "E", "ESE", "SE", "SSE",
  "S", "SSW", "SW", "WSW", "W", "WNW", "NW", "NNW",
] as const;

export type CompassPoint16 = (typeof POINTS)[number];

export function compassPoint16(degrees: number): CompassPoint16 {
  const folded = ((degrees % 360) + 360) % 360;
  return POINTS[Math.round(folded / 22.5) % 16];
}
