// The map pane: the project's map with its layers kept in step with the
// store, its controls, automatic fitting to the layers with rows and the
// layers panel's zoom requests.
import type { Map as MapLibreMap } from "maplibre-gl";
import { useCallback, useEffect, useRef, useState } from "react";
import * as api from "../api";
import { AppStore } from "../store";
import { applyBasemap } from "./basemaps";
import { BasemapSwitcher, SensorPaletteControl, ViewModeSwitcher, selectHasPointLayer } from "./controls";
import { type DrawState, type EditorHandle, type PendingSelection, ShapeEditToolbar, ShapeEditor } from "./edit";
import { useDoubleClickEdit, useLeakPlacement } from "./edit/mapClicks";
import { fitLayerBounds } from "./fit";
import { useMapHoverHint } from "./hover/MapHoverHint";
import { useSensorOverlay3D } from "./overlay3d/SensorOverlay3D";
import { LayerDataRangeRefresher, useMapLayerSync } from "./sync";
import { type MapHandle, useMapInstance, useMapUpdate } from "./useMapInstance";

// Each layer with rows is fitted once per project opening, as its box
// arrives; an answer for a map that was since removed is dropped.
function useAutoFit(handle: MapHandle, projectDir: string | null): void {
  const layers = AppStore((state) => state.layers);
  const fitted = useRef(new Set<number>());
  useEffect(() => {
    fitted.current = new Set();
  }, [projectDir]);
  useEffect(() => {
    const map = handle.mapRef.current;
    if (!map) return;
    for (const layer of layers) {
      if (layer.rowCount <= 0 || fitted.current.has(layer.id)) continue;
      fitted.current.add(layer.id);
      api.layerBbox(layer.id).then(
        (box) => {
          if (box && handle.mapRef.current === map) fitLayerBounds(map, box);
        },
        (error: unknown) => console.warn("layer box failed", error),
      );
    }
  }, [handle, layers, projectDir]);
}

// A newer request supersedes an older one still waiting for its box.
function useZoomRequest(handle: MapHandle): void {
  const request = AppStore((state) => state.zoomRequest);
  useEffect(() => {
    if (!request) return;
    let current = true;
    const map: MapLibreMap | null = handle.mapRef.current;
    api
      .layerBbox(request.layerId)
      .then(
        (box) => {
          if (current && box && map && handle.mapRef.current === map) fitLayerBounds(map, box);
        },
        (error: unknown) => console.warn("layer box failed", error),
      )
      .finally(() => {
        if (current) AppStore.getState().clearZoomRequest();
      });
    return () => {
      current = false;
    };
  }, [handle, request]);
}

export function MapView() {
  const projectDir = AppStore((state) => state.active?.dir ?? null);
  const basemapId = AppStore((state) => state.basemapId);
  const hasPointLayer = AppStore(selectHasPointLayer);
  const handle = useMapInstance(projectDir);
  useMapUpdate(handle, handle.applyBasemapRef, (map) => applyBasemap(map, basemapId), [basemapId]);
  useMapLayerSync(handle, projectDir);
  useAutoFit(handle, projectDir);
  useZoomRequest(handle);
  useMapHoverHint(handle, projectDir);
  useSensorOverlay3D(handle, projectDir);
  const editingLayerId = AppStore((state) => state.editingLayerId);
  const drawRef = useRef<EditorHandle | null>(null);
  const pendingEditSelectRef = useRef<PendingSelection | null>(null);
  const [drawState, setDrawState] = useState<DrawState>({ drawMode: "select", selectedFeatureId: null });
  const onDrawState = useCallback((change: Partial<DrawState>) => setDrawState((state) => ({ ...state, ...change })), []);
  useLeakPlacement(handle.mapRef, projectDir);
  useDoubleClickEdit(handle.mapRef, pendingEditSelectRef, projectDir);
  return (
    <div ref={handle.containerRef} className="map-view" aria-label="map-view" data-active={projectDir ?? ""}>
      {hasPointLayer && (
        <div className="map-palette-control" aria-label="map-palette-control">
          <SensorPaletteControl />
        </div>
      )}
      <BasemapSwitcher />
      {hasPointLayer && <ViewModeSwitcher />}
      <LayerDataRangeRefresher />
      <ShapeEditor
        mapRef={handle.mapRef}
        styleReadyRef={handle.styleReadyRef}
        drawRef={drawRef}
        pendingSelectRef={pendingEditSelectRef}
        onDrawState={onDrawState}
        projectDir={projectDir}
      />
      {editingLayerId !== null && <ShapeEditToolbar {...drawState} drawRef={drawRef} onDrawState={onDrawState} />}
    </div>
  );
}
