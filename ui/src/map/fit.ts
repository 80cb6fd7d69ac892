// Fitting the map to a layer's box.
import type { Map as MapLibreMap } from "maplibre-gl";
import type { LayerBbox } from "../api";

export const POINT_ZOOM = 16;
export const FIT_PADDING = 40;
export const FIT_MAX_ZOOM = 18;

export function fitLayerBounds(map: MapLibreMap, box: LayerBbox): void {
  if (box.minLat === box.maxLat && box.minLon === box.maxLon) {
    map.jumpTo({ center: [box.minLon, box.minLat], zoom: POINT_ZOOM });
    return;
  }
  map.fitBounds(
    [
      [box.minLon, box.minLat],
      [box.maxLon, box.maxLat],
    ],
    { padding: FIT_PADDING, animate: false, maxZoom: FIT_MAX_ZOOM },
  );
}
