// Runs the layer sync and the updates beside it on MapView's map, each when
// its inputs change once the style is ready, and all again when the style
// of a new map is ready.
import type { Map as MapLibreMap } from "maplibre-gl";
import { type MutableRefObject, useEffect, useMemo, useRef } from "react";
import { isPointLayerKind } from "../../api";
import { AppStore } from "../../store";
import { sensorColorWindow, sensorStyleOf } from "../style";
import { type MapHandle, useMapUpdate } from "../useMapInstance";
import { retireMap } from "./geojson";
import { GeoJsonRenewal, applyFluxPlanes, applySensorLabels, paintFluxPlanes } from "./overlays";
import { applyFileSelection, applyStroke, hoveredFileOf, strokePaint } from "./pointLayers";
import { plumeLinePaint, reconcileLayers } from "./reconcile";
import { type SyncMap, styleMapOf } from "./styleMap";
import { plumeLineLayerId, plumeStyleOf } from "../style";

type Slot = MutableRefObject<(() => void) | null>;

const adapters = new WeakMap<MapLibreMap, SyncMap>();
const renewals = new WeakMap<SyncMap, GeoJsonRenewal>();

export function syncMapOf(map: MapLibreMap): SyncMap {
  let adapter = adapters.get(map);
  if (!adapter) {
    adapter = styleMapOf(map);
    adapters.set(map, adapter);
  }
  return adapter;
}

function renewalOf(map: SyncMap): GeoJsonRenewal {
  let renewal = renewals.get(map);
  if (!renewal) {
    renewal = new GeoJsonRenewal(map);
    renewals.set(map, renewal);
  }
  return renewal;
}

function useSlot(handle: MapHandle, slots: Slot[], update: (map: SyncMap) => void, inputs: readonly unknown[]): void {
  const slot = useRef<(() => void) | null>(null);
  if (!slots.includes(slot)) slots.push(slot);
  useMapUpdate(handle, slot, (map) => update(syncMapOf(map)), inputs);
}

function useReconcile(handle: MapHandle): void {
  const state = {
    layers: AppStore((s) => s.layers),
    sensorPalette: AppStore((s) => s.sensorPalette),
    sensorColorAttr: AppStore((s) => s.sensorColorAttr),
    sensorDataRev: AppStore((s) => s.sensorDataRev),
    layerDataRange: AppStore((s) => s.layerDataRange),
    layerOpacity: AppStore((s) => s.layerOpacity),
    plumeColorIdx: AppStore((s) => s.plumeColorIdx),
    plumeLineWidth: AppStore((s) => s.plumeLineWidth),
    plumeAnnotationVisible: AppStore((s) => s.plumeAnnotationVisible),
    windAnnotationVisible: AppStore((s) => s.windAnnotationVisible),
    boundaryAnnotationVisible: AppStore((s) => s.boundaryAnnotationVisible),
    is3D: AppStore((s) => s.is3D),
  };
  const editingLayerId = AppStore((s) => s.editingLayerId);
  const colorWindow = useMemo(
    () => sensorColorWindow(state.layers, state.layerDataRange),
    [state.layers, state.layerDataRange],
  );
  useMapUpdate(
    handle,
    handle.reconcileRef,
    (map) => {
      const { fileSelection, files, hoveredFile, hoveredPlume } = AppStore.getState();
      reconcileLayers(syncMapOf(map), {
        ...state,
        sensorColorWindow: colorWindow,
        fileSelection,
        files,
        hoveredFile,
        hoveredPlume,
      });
    },
    [...Object.values(state), colorWindow, editingLayerId],
  );
}

export function useMapLayerSync(handle: MapHandle, projectDir: string | null): void {
  const slots = useRef<Slot[]>([]).current;
  const layers = AppStore((s) => s.layers);
  const sensorAnnotationVisible = AppStore((s) => s.sensorAnnotationVisible);
  const sensorColorAttr = AppStore((s) => s.sensorColorAttr);
  const sensorDataRev = AppStore((s) => s.sensorDataRev);
  const fluxPlanesVisible = AppStore((s) => s.fluxPlanesVisible);
  const plumesRev = AppStore((s) => s.plumesRev);
  const boundariesRev = AppStore((s) => s.boundariesRev);
  const windDataRev = AppStore((s) => s.windDataRev);
  const sensorPalette = AppStore((s) => s.sensorPalette);
  const layerOpacity = AppStore((s) => s.layerOpacity);
  const fileSelection = AppStore((s) => s.fileSelection);
  const files = AppStore((s) => s.files);
  const hoveredFile = AppStore((s) => s.hoveredFile);
  const hoveredPlume = AppStore((s) => s.hoveredPlume);

  useReconcile(handle);
  useMapUpdate(
    handle,
    handle.applySensorLabelsRef,
    (map) => applySensorLabels(syncMapOf(map), { layers, sensorAnnotationVisible, sensorColorAttr }),
    [layers, sensorAnnotationVisible, sensorColorAttr, sensorDataRev],
  );
  useSlot(
    handle,
    slots,
    (map) => applyFluxPlanes(map, { layers, fluxPlanesVisible, sensorPalette, layerOpacity }),
    [layers, fluxPlanesVisible, plumesRev],
  );
  useSlot(
    handle,
    slots,
    (map) => paintFluxPlanes(map, { layers, fluxPlanesVisible, sensorPalette, layerOpacity }),
    [sensorPalette, layerOpacity],
  );
  useSlot(handle, slots, (map) => renewalOf(map).renew(layers, "boundaries", boundariesRev), [boundariesRev]);
  useSlot(handle, slots, (map) => renewalOf(map).renew(layers, "plumes", plumesRev), [plumesRev]);
  useSlot(handle, slots, (map) => renewalOf(map).renew(layers, "wind", windDataRev), [windDataRev]);
  useSlot(
    handle,
    slots,
    (map) => {
      for (const layer of layers) {
        if (isPointLayerKind(layer.kind)) applyFileSelection(map, layer.id, { fileSelection, files });
      }
    },
    [layers, fileSelection, files],
  );
  useSlot(
    handle,
    slots,
    (map) => {
      for (const layer of layers) {
        if (!isPointLayerKind(layer.kind)) continue;
        const paint = strokePaint(sensorStyleOf(layer), layerOpacity[layer.id] ?? 1, hoveredFileOf(layer.id, hoveredFile));
        applyStroke(map, layer.id, paint);
      }
    },
    [hoveredFile],
  );
  useSlot(
    handle,
    slots,
    (map) => {
      for (const layer of layers) {
        const lineId = plumeLineLayerId(layer.id);
        if (layer.kind !== "plumes" || !map.getLayer(lineId)) continue;
        const state = AppStore.getState();
        const plumeStyle = plumeStyleOf(state.plumeColorIdx[layer.id], state.plumeLineWidth[layer.id]);
        for (const [name, value] of Object.entries(plumeLinePaint(layer.id, plumeStyle, hoveredPlume))) {
          map.setPaintProperty(lineId, name, value);
        }
      }
    },
    [hoveredPlume],
  );

  // The slots wait for the style of a new map; a removed map takes no more
  // GeoJSON answers. Keyed on the map's ref, not the handle, which is a new
  // object at every render: a live map must not be retired by a re-render.
  const { mapRef } = handle;
  useEffect(() => {
    const map = mapRef.current;
    if (!map) return;
    const onLoad = () => {
      for (const slot of slots) slot.current?.();
    };
    map.once("style.load", onLoad);
    map.on("load", onLoad);
    return () => {
      map.off("style.load", onLoad);
      map.off("load", onLoad);
      retireMap(syncMapOf(map));
    };
  }, [mapRef, projectDir]);
}
