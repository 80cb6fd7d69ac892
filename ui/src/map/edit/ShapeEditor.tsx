// The shape editor: while a boundaries or plumes layer is edited, its
// shapes are loaded into the drawing library on the map, and every drawn,
// moved, reshaped or deleted shape is saved at once.
import type { Map as MapLibreMap } from "maplibre-gl";
import { type MutableRefObject, useEffect } from "react";
import type { Ring } from "../../api";
import { AppStore } from "../../store";
import { type BoundaryStyleRecord, type PlumeStyleRecord, boundaryStyleOf, plumeStyleOf } from "../style/records";
import { type Draw, applyModeStyles, createDraw, loadDrawingLibrary } from "./library";
import {
  type DrawMode,
  type LoadedShape,
  type ShapeKind,
  boundaryModeStyles,
  boundaryShapes,
  plumeModeStyles,
  plumeShapes,
  polygonRings,
} from "./shapes";

export interface EditorHandle {
  setMode(mode: DrawMode): void;
  getMode(): DrawMode;
  deleteFeature(id: string): void;
  applyBoundaryStyle(style: BoundaryStyleRecord): void;
  applyPlumeStyle(style: PlumeStyleRecord): void;
}

export interface DrawState {
  drawMode: DrawMode;
  selectedFeatureId: string | null;
}

export interface PendingSelection {
  layerId: number;
  featureId: string;
}

export interface ShapeEditorProps {
  mapRef: MutableRefObject<MapLibreMap | null>;
  styleReadyRef: MutableRefObject<boolean>;
  drawRef: MutableRefObject<EditorHandle | null>;
  pendingSelectRef: MutableRefObject<PendingSelection | null>;
  onDrawState(state: Partial<DrawState>): void;
  projectDir: string | null;
}

// The kind of shapes the edited layer holds, or null for any other layer.
function selectEditedShapeKind(state: ReturnType<typeof AppStore.getState>): ShapeKind | null {
  const layer = state.layers.find((candidate) => candidate.id === state.editingLayerId);
  if (layer?.kind === "boundaries") return "boundary";
  if (layer?.kind === "plumes") return "plume";
  return null;
}

function editedStyleKey(state: ReturnType<typeof AppStore.getState>): string {
  const layer = state.layers.find((candidate) => candidate.id === state.editingLayerId);
  if (layer?.kind === "boundaries") return JSON.stringify(boundaryStyleOf(layer));
  if (layer?.kind === "plumes") return JSON.stringify(plumeStyleOf(state.plumeColorIdx[layer.id], state.plumeLineWidth[layer.id]));
  return "";
}

function styleOf(kind: ShapeKind, layerId: number) {
  const state = AppStore.getState();
  if (kind === "plume") return plumeModeStyles(plumeStyleOf(state.plumeColorIdx[layerId], state.plumeLineWidth[layerId]));
  const layer = state.layers.find((candidate) => candidate.id === layerId);
  return boundaryModeStyles(layer ? boundaryStyleOf(layer) : { fillEnabled: false, lineWidth: 2, color: "#1d4ed8" });
}

async function loadShapes(kind: ShapeKind, layerId: number): Promise<LoadedShape[]> {
  const store = AppStore.getState();
  if (kind === "boundary") return boundaryShapes(layerId, await store.loadBoundariesIndexed(layerId));
  return plumeShapes(layerId, await store.loadPlumesIndexed(layerId));
}

// The style takes sources and layers from "style.load" on; isStyleLoaded()
// also waits for every tile, which a slow tile server can put off for long.
function whenStyleReady(map: MapLibreMap, styleReadyRef: MutableRefObject<boolean>): Promise<void> {
  if (styleReadyRef.current || map.isStyleLoaded()) return Promise.resolve();
  return new Promise((resolve) => {
    const check = () => {
      if (!styleReadyRef.current && !map.isStyleLoaded()) return;
      map.off("styledata", check);
      resolve();
    };
    map.on("styledata", check);
  });
}

// The saves of one editing run. Each editor feature has one chain of saves,
// so a reshape or delete of a shape whose addition is still unanswered
// waits for its idx instead of adding the shape a second time.
export class ShapeSaves {
  private readonly index = new Map<string, number>();
  private readonly names = new Map<string, string | null>();
  private readonly chains = new Map<string, Promise<void>>();
  private readonly live = new Set<string>();
  private readonly holes = new Map<string, Ring[]>();
  readonly editedPlumes = new Set<number>();

  constructor(
    private readonly kind: ShapeKind,
    private readonly layerId: number,
  ) {}

  // The library's vertex drags hand back the outer ring alone; the holes
  // the shape was loaded with stay part of it.
  withHoles(id: string, rings: Ring[]): Ring[] {
    const holes = this.holes.get(id) ?? [];
    return rings.length === 1 && holes.length > 0 ? [rings[0], ...holes] : rings;
  }

  loaded(id: string, idx: number, name: string | null, rings: Ring[] = []): void {
    this.holes.set(id, rings.slice(1));
    this.index.set(id, idx);
    this.names.set(id, name);
    this.live.add(id);
  }

  forget(id: string): void {
    this.index.delete(id);
    this.names.delete(id);
    this.live.delete(id);
  }

  has(id: string): boolean {
    return this.live.has(id);
  }

  private queue(id: string, task: () => Promise<void>): void {
    const next = (this.chains.get(id) ?? Promise.resolve()).then(task).catch((error: unknown) => {
      console.warn("[edit-shapes] save failed:", error);
    });
    this.chains.set(id, next);
  }

  finish(id: string, rings: Ring[]): void {
    this.live.add(id);
    this.queue(id, async () => {
      const store = AppStore.getState();
      const idx = this.index.get(id);
      if (idx === undefined) {
        const answer =
          this.kind === "boundary"
            ? await store.boundaryAdd(this.layerId, rings, null)
            : await store.plumeAdd(this.layerId, rings[0], null);
        if (answer !== null) this.index.set(id, answer);
        return;
      }
      const name = this.names.get(id) ?? null;
      if (this.kind === "boundary") {
        await store.boundaryUpdate(this.layerId, idx, rings, name);
      } else {
        this.editedPlumes.add(idx);
        await store.plumeUpdate(this.layerId, idx, rings[0], name);
      }
    });
  }

  // Deletes the shape from the layer once its earlier saves are done;
  // false when the editor does not hold it.
  delete(id: string): boolean {
    if (!this.live.delete(id)) return false;
    this.queue(id, async () => {
      const idx = this.index.get(id);
      this.index.delete(id);
      if (idx === undefined) return;
      const store = AppStore.getState();
      if (this.kind === "boundary") {
        await store.boundaryDelete(this.layerId, idx);
      } else {
        this.editedPlumes.delete(idx);
        await store.plumeDelete(this.layerId, idx);
      }
    });
    return true;
  }

  settled(): Promise<void> {
    return Promise.all(this.chains.values()).then(() => undefined);
  }
}

export function addShapes(draw: Pick<Draw, "addFeatures">, kind: ShapeKind, shapes: LoadedShape[], saves: ShapeSaves): void {
  for (const shape of shapes) {
    try {
      const [verdict] = draw.addFeatures([shape.feature as never]);
      if (verdict?.valid) {
        saves.loaded(shape.feature.id, shape.idx, shape.name, shape.feature.geometry.coordinates);
      } else {
        console.warn(`[edit-shapes] terra-draw rejected ${kind} idx=${shape.idx}: ${verdict?.reason || "unknown"}`);
      }
    } catch (error) {
      console.warn(`[edit-shapes] terra-draw threw on ${kind} idx=${shape.idx}:`, error);
    }
  }
}

export function ShapeEditor({ mapRef, styleReadyRef, drawRef, pendingSelectRef, onDrawState, projectDir }: ShapeEditorProps) {
  const layerId = AppStore((state) => state.editingLayerId);
  const kind = AppStore(selectEditedShapeKind);
  const styleKey = AppStore(editedStyleKey);

  useEffect(() => {
    const map = mapRef.current;
    if (layerId === null || kind === null || !map) return;
    const editedLayerId = layerId;
    let ended = false;
    let draw: Draw | null = null;
    const saves = new ShapeSaves(kind, editedLayerId);
    const unsubscribe: Array<() => void> = [];
    // The library's modes switch the map's double-click zoom off when they
    // start and leave it off when they stop; the map gets it back at the end.
    const zoomsOnDoubleClick = map.doubleClickZoom.isEnabled();

    const deleteFeature = (id: string) => {
      if (!draw) return;
      saves.delete(id);
      if (draw.hasFeature(id)) draw.removeFeatures([id]);
      onDrawState({ selectedFeatureId: null });
    };

    const start = async () => {
      let library;
      try {
        library = await loadDrawingLibrary();
      } catch (error) {
        console.warn("[edit-shapes] drawing library could not be loaded:", error);
        return;
      }
      if (ended) return;
      await whenStyleReady(map, styleReadyRef);
      if (ended || mapRef.current !== map) return;
      let created: Draw;
      try {
        created = createDraw(library, map, styleOf(kind, editedLayerId));
        created.start();
      } catch (error) {
        console.warn("[edit-shapes] drawing library could not start:", error);
        return;
      }
      draw = created;
      const shapes = await loadShapes(kind, editedLayerId);
      if (ended) return;
      addShapes(created, kind, shapes, saves);
      created.setMode("select");
      onDrawState({ drawMode: "select", selectedFeatureId: null });

      const on = <E extends "select" | "deselect" | "finish" | "change">(event: E, listener: never) => {
        created.on(event, listener);
        unsubscribe.push(() => created.off(event, listener));
      };
      on("select", ((id: string | number) => onDrawState({ selectedFeatureId: String(id) })) as never);
      on("deselect", (() => onDrawState({ selectedFeatureId: null })) as never);
      on("finish", ((id: string | number) => {
        const featureId = String(id);
        const rings = polygonRings(created.getSnapshotFeature(featureId)?.geometry);
        if (rings) saves.finish(featureId, saves.withHoles(featureId, rings));
        if (created.getMode() === "polygon") {
          created.setMode("select");
          onDrawState({ drawMode: "select" });
        }
      }) as never);
      // The select mode's own Delete key removes the shape from the library;
      // the layer loses it as through the toolbar.
      on("change", ((ids: Array<string | number>, type: string) => {
        if (type !== "delete") return;
        for (const id of ids) {
          if (saves.delete(String(id))) onDrawState({ selectedFeatureId: null });
        }
      }) as never);

      drawRef.current = {
        setMode: (mode) => created.setMode(mode),
        getMode: () => (created.getMode() === "polygon" ? "polygon" : "select"),
        deleteFeature,
        applyBoundaryStyle: (style) => applyModeStyles(created, boundaryModeStyles(style)),
        applyPlumeStyle: (style) => applyModeStyles(created, plumeModeStyles(style)),
      };

      const pending = pendingSelectRef.current;
      if (pending && pending.layerId === editedLayerId) {
        pendingSelectRef.current = null;
        if (created.hasFeature(pending.featureId)) {
          created.selectFeature(pending.featureId);
          onDrawState({ selectedFeatureId: pending.featureId });
        }
      }
    };
    void start();

    return () => {
      ended = true;
      for (const off of unsubscribe.splice(0)) off();
      if (draw?.enabled && mapRef.current === map) {
        try {
          draw.stop();
        } catch (error) {
          console.warn("[edit-shapes] drawing library could not stop:", error);
        }
      }
      if (zoomsOnDoubleClick && mapRef.current === map) map.doubleClickZoom.enable();
      draw = null;
      drawRef.current = null;
      onDrawState({ drawMode: "select", selectedFeatureId: null });
      if (kind === "plume") {
        void saves.settled().then(() => {
          const idxs = [...saves.editedPlumes].sort((a, b) => a - b);
          if (idxs.length > 0) void AppStore.getState().plumeResetDerived(editedLayerId, idxs);
        });
      }
    };
  }, [layerId, kind, projectDir]);

  // A style change of the edited layer restyles both modes.
  useEffect(() => {
    const handle = drawRef.current;
    if (!handle || layerId === null || styleKey === "") return;
    const state = AppStore.getState();
    const layer = state.layers.find((candidate) => candidate.id === layerId);
    if (layer?.kind === "boundaries") handle.applyBoundaryStyle(boundaryStyleOf(layer));
    if (layer?.kind === "plumes") handle.applyPlumeStyle(plumeStyleOf(state.plumeColorIdx[layerId], state.plumeLineWidth[layerId]));
  }, [styleKey]);

  return null;
}
