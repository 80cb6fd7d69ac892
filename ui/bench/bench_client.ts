// The tests' client modules plus what the overlay benchmark builds on the
// page itself: the hint, the overlay's layers and the tile decoder.
export * from "../tests/chromium/client";
export { MVTLayer } from "@deck.gl/geo-layers";
export { MapboxOverlay } from "@deck.gl/mapbox";
export { parse } from "@loaders.gl/core";
export { MVTLoader } from "@loaders.gl/mvt";
export * as hint from "../src/map/hover/hint";
export { hintPainter } from "../src/map/hover/MapHoverHint";
export * as overlay from "../src/map/overlay3d/layers";
