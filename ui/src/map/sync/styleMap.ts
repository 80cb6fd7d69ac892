// The part of the map's style interface the layer sync uses. The map of
// MapView offers it; unit tests give a small stand-in.
import type { Map as MapLibreMap } from "maplibre-gl";

export interface StyleSource {
  type: string;
  // Vector sources: their tile addresses.
  tiles?: string[];
  // GeoJSON sources.
  setData?(data: unknown): unknown;
}

export interface StyleMap {
  getSource(id: string): StyleSource | undefined;
  addSource(id: string, source: object): unknown;
  removeSource(id: string): unknown;
  getLayer(id: string): unknown;
  addLayer(layer: object, beforeId?: string): unknown;
  removeLayer(id: string): unknown;
  moveLayer(id: string, beforeId?: string): unknown;
  setLayoutProperty(layerId: string, name: string, value: unknown): unknown;
  setPaintProperty(layerId: string, name: string, value: unknown): unknown;
  setFilter(layerId: string, filter: unknown): unknown;
  hasImage(id: string): boolean;
  addImage(id: string, image: ImageData, options?: { pixelRatio?: number }): unknown;
}

// The ids of the style's layers and sources, in drawing order.
export interface StyleIds {
  layerIds(): string[];
  sourceIds(): string[];
}

export type SyncMap = StyleMap & StyleIds;

// A vector source learns its tile addresses only once it has loaded, so
// the addresses given when it was added are kept here.
export function styleMapOf(map: MapLibreMap): SyncMap {
  const addedTiles = new Map<string, string[]>();
  return {
    getSource(id: string) {
      const source = map.getSource(id) as StyleSource | undefined;
      if (!source || !addedTiles.has(id)) return source;
      return { type: source.type, tiles: addedTiles.get(id) };
    },
    getLayer: (id: string) => map.getLayer(id),
    addSource(id: string, source: object) {
      map.addSource(id, source as never);
      const { tiles } = source as { tiles?: string[] };
      if (tiles) addedTiles.set(id, tiles);
    },
    removeSource(id: string) {
      map.removeSource(id);
      addedTiles.delete(id);
    },
    addLayer: (layer: object, beforeId?: string) => map.addLayer(layer as never, beforeId),
    removeLayer: (id: string) => map.removeLayer(id),
    moveLayer: (id: string, beforeId?: string) => map.moveLayer(id, beforeId),
    setLayoutProperty: (layerId: string, name: string, value: unknown) => map.setLayoutProperty(layerId, name, value),
    setPaintProperty: (layerId: string, name: string, value: unknown) => map.setPaintProperty(layerId, name, value),
    setFilter: (layerId: string, filter: unknown) => map.setFilter(layerId, filter as never),
    hasImage: (id: string) => map.hasImage(id),
    addImage: (id: string, image: ImageData, options?: { pixelRatio?: number }) => map.addImage(id, image, options),
    layerIds: () => map.getLayersOrder(),
    sourceIds: () => Object.keys(map.getStyle().sources),
  };
}
