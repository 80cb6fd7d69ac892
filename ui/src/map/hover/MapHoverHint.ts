// The hover hint on MapView's map: a popup at the pointer telling what the
// map drew under it. It reads the rendered features only, one query per
// animation frame for the latest pointer position, and is off while a layer
// is edited.
import { type Map as MapLibreMap, type MapMouseEvent, Popup } from "maplibre-gl";
import { useEffect, useMemo } from "react";
import { AppStore } from "../../store";
import type { MapHandle } from "../useMapInstance";
import { type HintFeature, buildHintHtml, hintTargets, targetLayerIds } from "./hint";

const POPUP_OFFSET = 8;

function startHint(map: MapLibreMap, targets: ReturnType<typeof hintTargets>): () => void {
  const popup = new Popup({ closeButton: false, closeOnClick: false, offset: POPUP_OFFSET });
  const listed = targetLayerIds(targets);
  let pending: MapMouseEvent | null = null;
  let frame = 0;

  const hide = () => {
    popup.remove();
    map.getCanvas().style.cursor = "";
  };

  const show = (event: MapMouseEvent) => {
    const present = listed.filter((id) => map.getLayer(id) !== undefined);
    if (present.length === 0) return hide();
    const features = map.queryRenderedFeatures(event.point, { layers: present }) as unknown as HintFeature[];
    if (features.length === 0) return hide();
    const html = buildHintHtml(features, targets, event.point, (lngLat) => map.project(lngLat));
    if (html === null) return hide();
    map.getCanvas().style.cursor = "pointer";
    popup.setLngLat(event.lngLat).setHTML(html);
    if (!popup.isOpen()) popup.addTo(map);
  };

  const onMove = (event: MapMouseEvent) => {
    pending = event;
    if (frame !== 0) return;
    frame = requestAnimationFrame(() => {
      frame = 0;
      const latest = pending;
      pending = null;
      if (latest) show(latest);
    });
  };
  const onOut = () => {
    if (frame !== 0) cancelAnimationFrame(frame);
    frame = 0;
    pending = null;
    hide();
  };

  map.on("mousemove", onMove);
  map.on("mouseout", onOut);
  return () => {
    map.off("mousemove", onMove);
    map.off("mouseout", onOut);
    onOut();
  };
}

export function useMapHoverHint(handle: MapHandle, projectDir: string | null): void {
  const layers = AppStore((state) => state.layers);
  const editingLayerId = AppStore((state) => state.editingLayerId);
  const targets = useMemo(() => hintTargets(layers), [layers]);
  useEffect(() => {
    const map = handle.mapRef.current;
    if (!map || editingLayerId !== null || targetLayerIds(targets).length === 0) return;
    return startHint(map, targets);
  }, [handle.mapRef, projectDir, targets, editingLayerId]);
}
