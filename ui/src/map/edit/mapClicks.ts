// What clicks on the map do while a leaks layer is edited (place a leak on
// a sensor point, remove one near the click), and a double-click on a
// drawn shape, which starts editing it.
import type { MapGeoJSONFeature, MapLayerMouseEvent, Map as MapLibreMap, PointLike } from "maplibre-gl";
import { type MutableRefObject, useEffect } from "react";
import * as api from "../../api";
import type { LeakPointEntry } from "../../api";
import { AppStore } from "../../store";
import * as ids from "../style/ids";
import { ownerOf } from "../sync/reconcile";
import type { PendingSelection } from "./ShapeEditor";
import { editorFeatureId } from "./shapes";

export const LEAK_REMOVE_RADIUS_PX = 12;

interface ScreenPoint {
  x: number;
  y: number;
}

// The leak nearest to the click on the screen, with its distance in pixels.
export function nearestLeak(
  leaks: readonly LeakPointEntry[],
  click: ScreenPoint,
  project: (lon: number, lat: number) => ScreenPoint,
): { leak: LeakPointEntry; distance: number } | null {
  let best: { leak: LeakPointEntry; distance: number } | null = null;
  for (const leak of leaks) {
    const at = project(leak.lon, leak.lat);
    const distance = Math.hypot(at.x - click.x, at.y - click.y);
    if (best === null || distance < best.distance) best = { leak, distance };
  }
  return best;
}

function existing(map: MapLibreMap, layerIds: string[]): string[] {
  return layerIds.filter((id) => map.getLayer(id) !== undefined);
}

function rendered(map: MapLibreMap, point: PointLike, layerIds: string[]): MapGeoJSONFeature[] {
  const layers = existing(map, layerIds);
  return layers.length === 0 ? [] : map.queryRenderedFeatures(point, { layers });
}

async function placeOrRemoveLeak(map: MapLibreMap, layerId: number, leaks: LeakPointEntry[], event: MapLayerMouseEvent) {
  const store = AppStore.getState();
  // Where the clicked place is now: the map may have moved while an
  // earlier click was handled.
  const point = map.project(event.lngLat);
  const nearest = nearestLeak(leaks, point, (lon, lat) => map.project([lon, lat]));
  const onOwnLeak = rendered(map, point, [ids.sensorLayerId(layerId)]).length > 0;
  if (nearest && (nearest.distance <= LEAK_REMOVE_RADIUS_PX || onOwnLeak)) {
    leaks.splice(leaks.indexOf(nearest.leak), 1);
    await store.removeLeak(layerId, nearest.leak.idx);
    return;
  }
  // In 3D the points are the overlay's, not the flat circle layers.
  if (store.is3D) return;
  const sensorLayers = store.layers
    .filter((layer) => layer.kind === "sensor" && layer.visible)
    .map((layer) => ids.sensorLayerId(layer.id));
  const [feature] = rendered(map, point, sensorLayers);
  if (!feature || feature.geometry.type !== "Point") return;
  const [lon, lat] = feature.geometry.coordinates;
  const raw: unknown = feature.properties?.value;
  const value = typeof raw === "number" && Number.isFinite(raw) ? raw : null;
  const idx = await store.addLeakAtPoint(layerId, lon, lat, value);
  if (idx !== null) leaks.push({ idx, lat, lon, value });
}

export function useLeakPlacement(mapRef: MutableRefObject<MapLibreMap | null>, projectDir: string | null): void {
  const leaksLayerId = AppStore((state) => {
    const layer = state.layers.find((candidate) => candidate.id === state.editingLayerId);
    return layer?.kind === "leaks" ? layer.id : null;
  });
  useEffect(() => {
    const map = mapRef.current;
    if (!map || leaksLayerId === null) return;
    const leaks: LeakPointEntry[] = [];
    let live = true;
    // Clicks are handled one after another, each once the leaks are loaded
    // and the click before has its answer: a click on a leak just placed
    // removes it instead of placing a second one there.
    let handled: Promise<void> = api.leakPointsList(leaksLayerId).then(
      (list) => {
        if (live) leaks.push(...list);
      },
      (error: unknown) => console.warn("leak points could not be loaded:", error),
    );
    const onClick = (event: MapLayerMouseEvent) => {
      handled = handled
        .then(() => (live ? placeOrRemoveLeak(map, leaksLayerId, leaks, event) : undefined))
        .catch((error: unknown) => console.warn("leak click failed:", error));
    };
    map.on("click", onClick);
    return () => {
      live = false;
      map.off("click", onClick);
    };
  }, [leaksLayerId, projectDir]);
}

// The plume or boundary under a double-click, as the layer to edit and the
// editor id of its shape; plumes win over boundaries.
function shapeAt(map: MapLibreMap, point: PointLike): PendingSelection | null {
  const visible = AppStore.getState().layers.filter((layer) => layer.visible);
  const plumeLayers = visible
    .filter((layer) => layer.kind === "plumes")
    .flatMap((layer) => [ids.plumeFillLayerId(layer.id), ids.plumeLineLayerId(layer.id)]);
  const boundaryLayers = visible
    .filter((layer) => layer.kind === "boundaries")
    .flatMap((layer) => [ids.boundFillLayerId(layer.id), ids.boundLineLayerId(layer.id)]);
  const features = rendered(map, point, [...plumeLayers, ...boundaryLayers]);
  const ofKind = (layerIds: string[]) => features.find((feature) => layerIds.includes(feature.layer.id));
  const plume = ofKind(plumeLayers);
  const feature = plume ?? ofKind(boundaryLayers);
  const layerId = feature ? ownerOf(feature.layer.id) : null;
  if (!feature || layerId === null || feature.id === undefined || feature.id === null) return null;
  return { layerId, featureId: editorFeatureId(plume ? "plume" : "boundary", layerId, Number(feature.id)) };
}

export function useDoubleClickEdit(
  mapRef: MutableRefObject<MapLibreMap | null>,
  pendingSelectRef: MutableRefObject<PendingSelection | null>,
  projectDir: string | null,
): void {
  const editing = AppStore((state) => state.editingLayerId !== null);
  useEffect(() => {
    const map = mapRef.current;
    if (!map || editing) return;
    const onDoubleClick = (event: MapLayerMouseEvent) => {
      const shape = shapeAt(map, event.point);
      if (!shape) return;
      pendingSelectRef.current = shape;
      event.preventDefault();
      AppStore.getState().toggleEditShapes(shape.layerId);
    };
    map.on("dblclick", onDoubleClick);
    return () => {
      map.off("dblclick", onDoubleClick);
    };
  }, [editing, projectDir]);
}
