// The hover hint on MapView's map: a popup at the pointer telling what the
// map drew under it. It reads the rendered features only, one query per
// animation frame for the latest pointer position, and is off while a layer
// is edited and while the map moves.
import { type Map as MapLibreMap, type MapMouseEvent, Popup } from "maplibre-gl";
import { useEffect, useMemo } from "react";
import { AppStore } from "../../store";
import type { MapHandle } from "../useMapInstance";
import { type HintFeature, type HintTargets, buildHintHtml, hintTargets, targetLayerIds } from "./hint";

const POPUP_OFFSET = 8;

// One frame of the hint: the query at the pointer and the popup. The popup's
// content is only rebuilt when its text changes, as it mostly does not from
// one pointer move to the next.
export interface HintPainter {
  show(at: PointerAt): void;
  hide(): void;
}

type PointerAt = Pick<MapMouseEvent, "point" | "lngLat">;

export function hintPainter(map: MapLibreMap, targets: HintTargets): HintPainter {
  const popup = new Popup({ closeButton: false, closeOnClick: false, offset: POPUP_OFFSET });
  const listed = targetLayerIds(targets);
  let shownHtml: string | null = null;

  const hide = () => {
    popup.remove();
    shownHtml = null;
    map.getCanvas().style.cursor = "";
  };

  const show = (at: PointerAt) => {
    const present = listed.filter((id) => map.getLayer(id) !== undefined);
    if (present.length === 0) return hide();
    const features = map.queryRenderedFeatures(at.point, { layers: present }) as unknown as HintFeature[];
    if (features.length === 0) return hide();
    const html = buildHintHtml(features, targets, at.point, (lngLat) => map.project(lngLat));
    if (html === null) return hide();
    map.getCanvas().style.cursor = "pointer";
    popup.setLngLat(at.lngLat);
    if (html !== shownHtml) popup.setHTML(html);
    shownHtml = html;
    if (!popup.isOpen()) popup.addTo(map);
  };
  return { show, hide };
}

export function startHint(map: MapLibreMap, targets: HintTargets): () => void {
  const { show, hide } = hintPainter(map, targets);
  let pending: MapMouseEvent | null = null;
  let frame = 0;

  const onMove = (event: MapMouseEvent) => {
    // While the map moves the pinned popup would drift from what it tells.
    if (map.isMoving()) return;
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
  // A wheel zoom, a drag, a key or a flight: the hint of the old view goes,
  // and the next pointer move after it shows the new one.
  map.on("movestart", onOut);
  return () => {
    map.off("mousemove", onMove);
    map.off("mouseout", onOut);
    map.off("movestart", onOut);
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
