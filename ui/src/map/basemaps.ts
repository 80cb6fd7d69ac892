// The raster basemaps, the first the default and the fallback. Whichever is
// shown, its source and style layer are both "osm", beneath every project
// layer.
import type { Map as MapLibreMap, RasterSourceSpecification } from "maplibre-gl";

export interface Basemap {
  id: string;
  label: string;
  tiles: string[];
  attribution: string;
  maxzoom: number;
}

export const BASEMAPS: readonly Basemap[] = [
  {
    id: "osm",
    label: "Topo",
    tiles: ["https://tile.openstreetmap.org/{z}/{x}/{y}.png"],
    attribution: "© OpenStreetMap contributors",
    maxzoom: 19,
  },
  {
    id: "gmaps",
    label: "Satellite",
    tiles: ["https://mt1.google.com/vt/lyrs=s&x={x}&y={y}&z={z}"],
    attribution: "Imagery © Google",
    maxzoom: 20,
  },
];

export const BASEMAP_SOURCE_ID = "osm";
export const BASEMAP_LAYER_ID = "osm";
const TILE_SIZE = 256;

export function basemapById(id: string): Basemap {
  return BASEMAPS.find((basemap) => basemap.id === id) ?? BASEMAPS[0];
}

export function basemapSource(basemap: Basemap): RasterSourceSpecification {
  return {
    type: "raster",
    tiles: [...basemap.tiles],
    tileSize: TILE_SIZE,
    attribution: basemap.attribution,
    maxzoom: basemap.maxzoom,
  };
}

// Swaps the basemap in place, under the style's current bottom layer, and
// leaves the map alone when it already shows that basemap.
export function applyBasemap(map: MapLibreMap, basemapId: string): void {
  const basemap = basemapById(basemapId);
  const current = map.getSource(BASEMAP_SOURCE_ID)?.serialize() as { tiles?: string[] } | undefined;
  if (current?.tiles?.[0] === basemap.tiles[0]) return;
  if (map.getLayer(BASEMAP_LAYER_ID)) map.removeLayer(BASEMAP_LAYER_ID);
  if (map.getSource(BASEMAP_SOURCE_ID)) map.removeSource(BASEMAP_SOURCE_ID);
  map.addSource(BASEMAP_SOURCE_ID, basemapSource(basemap));
  const bottom = map.getStyle().layers[0]?.id;
  map.addLayer({ id: BASEMAP_LAYER_ID, type: "raster", source: BASEMAP_SOURCE_ID }, bottom);
}

// Offline, every basemap tile fails; the log gets the first few of them in
// a page's life and then one line saying the rest are left out.
const LOGGED_BASEMAP_FAILURES = 5;
let basemapFailures = 0;

export function logMapError(event: { error?: unknown; sourceId?: string }): void {
  if (event.sourceId !== BASEMAP_SOURCE_ID) {
    console.error(event.error);
    return;
  }
  basemapFailures += 1;
  if (basemapFailures <= LOGGED_BASEMAP_FAILURES) {
    console.warn("basemap tile failed to load:", event.error);
  } else if (basemapFailures === LOGGED_BASEMAP_FAILURES + 1) {
    console.warn(`basemap tile failures after the first ${LOGGED_BASEMAP_FAILURES} are suppressed`);
  }
}
