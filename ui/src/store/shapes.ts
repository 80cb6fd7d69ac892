// Boundary, plume and leak-point edits from the shape editor and the map.
// Each bumps the revision the map watches for that kind of layer.
import * as api from "../api";
import type { BoundaryEntry, PlumeEntry, Ring } from "../api";
import { projectScope } from "./bound";
import type { StoreApi } from "./createStore";
import { bumpRevision, type RevisionKey } from "./layers";
import type { AppState } from "./state";

type Store = StoreApi<AppState>;

export interface ShapeActions {
  loadBoundariesIndexed(layerId: number): Promise<BoundaryEntry[]>;
  loadPlumesIndexed(layerId: number): Promise<PlumeEntry[]>;
  boundaryAdd(layerId: number, rings: Ring[], name?: string | null): Promise<number | null>;
  boundaryUpdate(layerId: number, idx: number, rings: Ring[], name?: string | null): Promise<boolean>;
  boundaryDelete(layerId: number, idx: number): Promise<boolean>;
  plumeAdd(layerId: number, vertices: Ring, name?: string | null): Promise<number | null>;
  plumeUpdate(layerId: number, idx: number, vertices: Ring, name?: string | null): Promise<boolean>;
  plumeDelete(layerId: number, idx: number): Promise<boolean>;
  plumeResetDerived(layerId: number, idxs: number[]): Promise<boolean>;
  addLeakAtPoint(
    layerId: number,
    lon: number,
    lat: number,
    value?: number | null,
    altitude?: number | null,
  ): Promise<number | null>;
  removeLeak(layerId: number, idx: number): Promise<boolean>;
}

type Refresh = "layers" | "points";

export function shapeActions(store: Store): ShapeActions {
  const get = store.getState;

  // Sends the edit, bumps the layer's revision and reloads what it
  // changed: the layer list, or for leak points also the files and the
  // colour range. Resolves with the answer, or with `failed`.
  async function edit<T, F>(
    layerId: number,
    revision: RevisionKey,
    refresh: Refresh | null,
    send: () => Promise<T>,
    failed: F,
  ): Promise<T | F> {
    const scope = projectScope(store);
    let answer: T;
    try {
      answer = await send();
    } catch (error) {
      scope.fail(error);
      return failed;
    }
    bumpRevision(scope, revision, layerId);
    if (refresh !== null && scope.live()) await get().refreshLayers();
    if (refresh === "points" && scope.live()) await get().refreshFilesFor(layerId);
    if (refresh === "points" && scope.live()) await get().refreshLayerDataRange(layerId);
    return answer;
  }

  async function load<T>(send: () => Promise<T[]>): Promise<T[]> {
    const scope = projectScope(store);
    try {
      return await send();
    } catch (error) {
      scope.fail(error);
      return [];
    }
  }

  const done = () => true;

  return {
    loadBoundariesIndexed: (layerId) => load(() => api.layerBoundariesIndexed(layerId)),
    loadPlumesIndexed: (layerId) => load(() => api.layerPlumesIndexed(layerId)),

    boundaryAdd: (layerId, rings, name = null) =>
      edit(layerId, "boundariesRev", "layers", () => api.boundaryAdd(layerId, name, rings), null),
    boundaryUpdate: (layerId, idx, rings, name = null) =>
      edit(layerId, "boundariesRev", null, () => api.boundaryUpdate(layerId, idx, name, rings).then(done), false),
    boundaryDelete: (layerId, idx) =>
      edit(layerId, "boundariesRev", "layers", () => api.boundaryDelete(layerId, idx).then(done), false),

    plumeAdd: (layerId, vertices, name = null) =>
      edit(layerId, "plumesRev", "layers", () => api.plumeAdd(layerId, name, vertices), null),
    plumeUpdate: (layerId, idx, vertices, name = null) =>
      edit(layerId, "plumesRev", null, () => api.plumeUpdate(layerId, idx, name, vertices).then(done), false),
    plumeDelete: (layerId, idx) =>
      edit(layerId, "plumesRev", "layers", () => api.plumeDelete(layerId, idx).then(done), false),
    async plumeResetDerived(layerId, idxs) {
      if (idxs.length === 0) return true;
      return edit(layerId, "plumesRev", null, () => api.plumeResetDerived(layerId, idxs).then(done), false);
    },

    addLeakAtPoint: (layerId, lon, lat, value = null, altitude = null) =>
      edit(layerId, "sensorDataRev", "points", () => api.leakPointAdd(layerId, lat, lon, value, altitude), null),
    removeLeak: (layerId, idx) =>
      edit(layerId, "sensorDataRev", "points", () => api.leakPointRemove(layerId, idx).then(done), false),
  };
}
