// The 3D view on MapView's map: the camera tilts and may rotate, and a
// deck.gl overlay above every map layer draws the visible point layers with
// their altitude. The overlay exists only while 3D is on.
import { MapboxOverlay } from "@deck.gl/mapbox";
import { backendRegistry } from "@luma.gl/gpgpu";
import * as webglOperations from "@luma.gl/gpgpu/webgl";
import type { Map as MapLibreMap } from "maplibre-gl";
import { useEffect, useMemo, useRef, useState } from "react";
import * as api from "../../api";
import { recordActivity } from "../../analytics";
import { type AppState, AppStore } from "../../store";
import { sensorColorWindow } from "../style";
import type { MapHandle } from "../useMapInstance";
import { MAX_PITCH_3D, type OverlayInputs, PITCH_3D, overlayLayers, overlayPointLayers } from "./layers";

// deck.gl loads its WebGL operations on first use by a dynamic import;
// registered here, they ship inside the page's one script.
void backendRegistry.add("webgl", webglOperations);

const TILT_MS = 400;
const LEVEL_MS = 300;

export function applyCamera(map: MapLibreMap, is3D: boolean): void {
  if (is3D) {
    map.setMaxPitch(MAX_PITCH_3D);
    map.dragRotate.enable();
    map.touchZoomRotate.enableRotation();
    map.touchPitch.enable();
    map.easeTo({ pitch: PITCH_3D, duration: TILT_MS });
  } else {
    map.dragRotate.disable();
    map.touchZoomRotate.disableRotation();
    map.touchPitch.disable();
    // A level map stays put: a move to where it is would still nudge it.
    if (map.getPitch() !== 0 || map.getBearing() !== 0) map.easeTo({ pitch: 0, bearing: 0, duration: LEVEL_MS });
  }
}

interface Placed {
  overlay: MapboxOverlay;
  map: MapLibreMap;
}

function removeOverlay(placed: Placed | null): void {
  if (placed) placed.map.removeControl(placed.overlay);
}

// The store's part of the overlay's inputs, named once: the overlay is
// rebuilt whenever one of them changes.
const STORE_INPUTS = ["layers", "sensorColorAttr", "sensorPalette", "sensorDataRev", "fileSelection", "files", "hoveredFile"] as const;
type StoreInputs = Pick<OverlayInputs, (typeof STORE_INPUTS)[number]>;

// The same object for as long as every input is the same.
function useStoreInputs(): StoreInputs {
  const last = useRef<StoreInputs | null>(null);
  return AppStore((state: AppState) => {
    const previous = last.current;
    if (previous && STORE_INPUTS.every((key) => Object.is(previous[key], state[key]))) return previous;
    const picked = Object.fromEntries(STORE_INPUTS.map((key) => [key, state[key]])) as unknown as StoreInputs;
    last.current = picked;
    return picked;
  });
}

export function useSensorOverlay3D(handle: MapHandle, projectDir: string | null): void {
  const is3D = AppStore((state) => state.is3D);
  const layerDataRange = AppStore((state) => state.layerDataRange);
  const inputs = useStoreInputs();
  const colorWindow = useMemo(() => sensorColorWindow(inputs.layers, layerDataRange), [inputs.layers, layerDataRange]);

  // Emptied when another project opens; asked once per layer.
  const baselines = useRef({ dir: projectDir, table: new Map<number, number | null>() });
  const [baselineRev, setBaselineRev] = useState(0);
  const placed = useRef<Placed | null>(null);

  useEffect(() => {
    const map = handle.mapRef.current;
    if (map) applyCamera(map, is3D);
  }, [handle.mapRef, projectDir, is3D]);

  useEffect(() => {
    const map = handle.mapRef.current;
    if (!is3D || !map) {
      removeOverlay(placed.current);
      placed.current = null;
      return;
    }
    if (placed.current && placed.current.map !== map) placed.current = null;

    if (baselines.current.dir !== projectDir) baselines.current = { dir: projectDir, table: new Map() };
    const { table } = baselines.current;
    for (const layer of overlayPointLayers(inputs.layers)) {
      if (table.has(layer.id)) continue;
      table.set(layer.id, 0);
      api.sensorAltBaseline(layer.id).then(
        (range) => {
          if (baselines.current.table !== table) return;
          table.set(layer.id, range?.min ?? null);
          setBaselineRev((rev) => rev + 1);
        },
        (error: unknown) => {
          console.warn(`3D: altitude baseline fetch failed (layer ${layer.id})`, error);
          if (baselines.current.table === table) table.set(layer.id, null);
        },
      );
    }

    const deckLayers = overlayLayers({
      ...inputs,
      colorWindow,
      baselines: table,
      onTileError: (layerId, error) => console.warn(`3D: tile load failed (layer ${layerId})`, error),
    });
    if (placed.current) {
      placed.current.overlay.setProps({ layers: deckLayers });
      return;
    }
    const overlay = new MapboxOverlay({ interleaved: false, layers: deckLayers });
    map.addControl(overlay);
    const here: Placed = { overlay, map };
    placed.current = here;
    // A removed map has taken its controls with it.
    map.once("remove", () => {
      if (placed.current === here) placed.current = null;
    });
    recordActivity("map.3d.overlay", { layers: deckLayers.length });
  }, [handle.mapRef, projectDir, is3D, inputs, colorWindow, baselineRev]);

  useEffect(
    () => () => {
      removeOverlay(placed.current);
      placed.current = null;
    },
    [],
  );
}
