// The one map of the open project: made in the pane's element when the pane
// is shown and anew whenever the project's folder changes. The map-wide
// updates wait in their slots until the style is ready.
import { Map as MapLibreMap, NavigationControl, type StyleSpecification } from "maplibre-gl";
import { type MutableRefObject, type RefObject, useEffect, useRef } from "react";
import { BASEMAPS, BASEMAP_LAYER_ID, BASEMAP_SOURCE_ID, basemapSource, logMapError } from "./basemaps";

export const GLYPHS_URL = "/glyphs/{fontstack}/{range}.pbf";
export const INITIAL_CENTER: [number, number] = [0, 0];
export const INITIAL_ZOOM = 1;
export const MIN_ZOOM = 0;
export const MAX_ZOOM = 22;
// Zoom levels per unit of a wheel event's deltaY.
const WHEEL_ZOOM_RATE = 0.005;

type Update = (() => void) | null;

export interface MapHandle {
  containerRef: RefObject<HTMLDivElement>;
  mapRef: MutableRefObject<MapLibreMap | null>;
  styleReadyRef: MutableRefObject<boolean>;
  applyBasemapRef: MutableRefObject<Update>;
  reconcileRef: MutableRefObject<Update>;
  applySensorLabelsRef: MutableRefObject<Update>;
}

export function initialStyle(): StyleSpecification {
  return {
    version: 8,
    glyphs: GLYPHS_URL,
    sources: { [BASEMAP_SOURCE_ID]: basemapSource(BASEMAPS[0]) },
    layers: [{ id: BASEMAP_LAYER_ID, type: "raster", source: BASEMAP_SOURCE_ID }],
  };
}

// One zoom change per event, about the centre and without easing, so a
// fast wheel never builds up a queue of animations.
function wheelZoom(map: MapLibreMap, event: WheelEvent): void {
  event.preventDefault();
  const zoom = Math.min(MAX_ZOOM, Math.max(MIN_ZOOM, map.getZoom() - event.deltaY * WHEEL_ZOOM_RATE));
  map.jumpTo({ zoom });
}

export function useMapInstance(projectDir: string | null): MapHandle {
  const containerRef = useRef<HTMLDivElement>(null);
  const mapRef = useRef<MapLibreMap | null>(null);
  const styleReadyRef = useRef(false);
  const applyBasemapRef = useRef<Update>(null);
  const reconcileRef = useRef<Update>(null);
  const applySensorLabelsRef = useRef<Update>(null);

  useEffect(() => {
    const container = containerRef.current;
    if (!container) return;
    let map: MapLibreMap;
    try {
      map = new MapLibreMap({
        container,
        style: initialStyle(),
        center: INITIAL_CENTER,
        zoom: INITIAL_ZOOM,
        minZoom: MIN_ZOOM,
        maxZoom: MAX_ZOOM,
        attributionControl: false,
      });
    } catch (error) {
      // Without WebGL there is no map; the rest of the window still works.
      console.error("map could not be created:", error);
      return;
    }
    map.addControl(new NavigationControl({ visualizePitch: false }));
    mapRef.current = map;
    styleReadyRef.current = false;
    // Tests and the window driver reach the live map through the pane.
    Object.defineProperty(container, "map", { value: map, configurable: true, enumerable: false });

    map.on("error", logMapError);
    // The style is ready for sources and layers at "style.load"; "load"
    // waits for every tile, which a slow or refused tile server can put off
    // for long. The updates run at both.
    const runUpdates = () => {
      styleReadyRef.current = true;
      applyBasemapRef.current?.();
      reconcileRef.current?.();
      applySensorLabelsRef.current?.();
    };
    map.once("style.load", runUpdates);
    map.on("load", runUpdates);

    map.dragRotate.disable();
    map.touchZoomRotate.disableRotation();
    map.touchPitch.disable();
    map.scrollZoom.disable();
    const onWheel = (event: WheelEvent) => wheelZoom(map, event);
    container.addEventListener("wheel", onWheel, { passive: false });

    const observer = new ResizeObserver(() => map.resize());
    observer.observe(container);
    const frame = requestAnimationFrame(() => map.resize());

    return () => {
      cancelAnimationFrame(frame);
      observer.disconnect();
      container.removeEventListener("wheel", onWheel);
      if (mapRef.current === map) {
        mapRef.current = null;
        styleReadyRef.current = false;
      }
      delete (container as unknown as { map?: MapLibreMap }).map;
      map.remove();
    };
  }, [projectDir]);

  return { containerRef, mapRef, styleReadyRef, applyBasemapRef, reconcileRef, applySensorLabelsRef };
}

// Keeps the latest version of a map-wide update in its slot, and runs it at
// once when the style is ready.
export function useMapUpdate(
  handle: MapHandle,
  slot: MutableRefObject<Update>,
  update: (map: MapLibreMap) => void,
  inputs: readonly unknown[],
): void {
  useEffect(() => {
    const run = () => {
      const map = handle.mapRef.current;
      if (map) update(map);
    };
    slot.current = run;
    const map = handle.mapRef.current;
    if (map && (handle.styleReadyRef.current || map.isStyleLoaded())) run();
  }, inputs);
}
