// Vector-tile addresses of point layers. The window shell on Windows serves
// the korv scheme as plain HTTP on korv.localhost; elsewhere the scheme is
// registered as it is.
import type { ColorAttribute } from "../../api";

export function tileBase(userAgent: string = navigator.userAgent): string {
  return userAgent.includes("Windows") ? "http://korv.localhost/tile" : "korv://tile";
}

// The back end ignores the key; a new one makes the map fetch every tile
// anew. The braces stay literal for the map to fill in.
export function sensorTileUrl(
  layerId: number,
  attr: ColorAttribute,
  key?: string | null,
  userAgent: string = navigator.userAgent,
): string {
  const address = `${tileBase(userAgent)}/${layerId}/${attr}/{z}/{x}/{y}.mvt`;
  return key == null ? address : `${address}?k=${encodeURIComponent(key)}`;
}

// The revision key of a layer: "r" and its data revision.
export const sensorTileKey = (dataRev: number | undefined) => `r${dataRev ?? 0}`;
