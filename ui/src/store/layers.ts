// Layer actions: create, rename, delete, export and show or hide layers,
// the file selection under each layer, and the map's zoom, hover and
// shape-editing requests.
import * as api from "../api";
import type { ExportFormat, ExportResult, LayerKind, LayerSummary } from "../api";
import { recordActivity } from "../analytics";
import { translate } from "../i18n";
import { runForegroundJob } from "../jobs/table";
import { type ProjectScope, projectScope } from "./bound";
import type { StoreApi } from "./createStore";
import type { AppState, HoveredFile, HoveredPlume } from "./state";

type Store = StoreApi<AppState>;

export interface LayerActions {
  createLayer(name: string, kind: LayerKind): Promise<LayerSummary | null>;
  deleteLayer(layerId: number): Promise<boolean>;
  renameLayer(layerId: number, name: string): Promise<boolean>;
  exportLayer(layerId: number, format: ExportFormat, outputPath: string): Promise<ExportResult | null>;
  setLayerVisible(layerId: number, visible: boolean): Promise<void>;
  syncLayerVisibilityToSelection(layerId: number): Promise<void>;
  setFileSelection(layerId: number, fileIdxs: number[]): void;
  toggleFileSelection(layerId: number, fileIdx: number): Promise<void>;
  clearFileSelection(layerId: number): void;
  deleteSelectedFiles(layerId: number): Promise<number | null>;
  zoomToLayer(layerId: number): void;
  clearZoomRequest(): void;
  setHoveredPlume(value: HoveredPlume | null): void;
  setHoveredFile(value: HoveredFile | null): void;
  toggleEditShapes(layerId: number): void;
}

const revisionKeyByKind = {
  sensor: "sensorDataRev",
  leaks: "sensorDataRev",
  wind: "windDataRev",
  boundaries: "boundariesRev",
  plumes: "plumesRev",
} as const satisfies Record<LayerKind, keyof AppState>;

export type RevisionKey = (typeof revisionKeyByKind)[LayerKind];

export function findLayer(state: AppState, layerId: number): LayerSummary | undefined {
  return state.layers.find((layer) => layer.id === layerId);
}

// The map fetches a layer again when its revision moves.
export function bumpRevision(scope: ProjectScope, key: RevisionKey, layerId: number): void {
  scope.set((state) => ({ [key]: { ...state[key], [layerId]: (state[key][layerId] ?? 0) + 1 } }));
}

export function bumpRevisionByKind(scope: ProjectScope, layerId: number): void {
  const layer = findLayer(scope.now(), layerId);
  if (layer) bumpRevision(scope, revisionKeyByKind[layer.kind], layerId);
}

// The chosen files: the selection, or without one every loaded file.
export function chosenFiles(state: AppState, layerId: number): number[] {
  return state.fileSelection[layerId] ?? (state.files[layerId] ?? []).map((file) => file.fileIdx);
}

function withoutEntry<T>(map: Readonly<Record<number, T>>, layerId: number): Record<number, T> {
  const { [layerId]: _gone, ...rest } = map;
  return rest;
}

export function layerActions(store: Store): LayerActions {
  const set = store.setState;
  const get = store.getState;

  const selectAll = (scope: ProjectScope, layerId: number) =>
    scope.set((state) => ({ fileSelection: withoutEntry(state.fileSelection, layerId) }));
  const selectNone = (scope: ProjectScope, layerId: number) =>
    scope.set((state) => ({ fileSelection: { ...state.fileSelection, [layerId]: [] } }));

  // Sends a change of the layers and reloads the list after it; false
  // when the back end refused it.
  async function changeLayers(scope: ProjectScope, send: () => Promise<unknown>): Promise<boolean> {
    try {
      await send();
    } catch (error) {
      scope.fail(error);
      return false;
    }
    if (scope.live()) await get().refreshLayers();
    return true;
  }

  const sendVisibility = (scope: ProjectScope, layerId: number, visible: boolean) =>
    changeLayers(scope, () => api.layerSetVisibility(layerId, visible));

  return {
    async createLayer(name, kind) {
      let layer: LayerSummary | null = null;
      const created = await changeLayers(projectScope(store), async () => {
        layer = await api.layerCreate(name, kind);
      });
      return created ? layer : null;
    },

    deleteLayer: (layerId) =>
      changeLayers(projectScope(store), async () => {
        await runForegroundJob(store, translate("jobs.deletingLayer"), () => api.layerDelete(layerId));
        set((state) => (state.editingLayerId === layerId ? { editingLayerId: null } : {}));
      }),

    renameLayer: (layerId, name) => changeLayers(projectScope(store), () => api.layerRename(layerId, name)),

    async exportLayer(layerId, format, outputPath) {
      const scope = projectScope(store);
      try {
        return await runForegroundJob(store, translate("jobs.exportingLayer"), () =>
          api.layerExport(layerId, format, outputPath),
        );
      } catch (error) {
        scope.fail(error);
        return null;
      }
    },

    async setLayerVisible(layerId, visible) {
      const layer = findLayer(get(), layerId);
      if (!layer) return;
      const scope = projectScope(store);
      if (layer.visible !== visible) {
        recordActivity("layer.visibility", { layerId, kind: layer.kind, visible });
        if (!(await sendVisibility(scope, layerId, visible))) return;
      }
      if (visible) selectAll(scope, layerId);
      else selectNone(scope, layerId);
    },

    async syncLayerVisibilityToSelection(layerId) {
      const state = get();
      const layer = findLayer(state, layerId);
      if (!layer) return;
      const selection = state.fileSelection[layerId];
      const wanted = selection === undefined ? (state.files[layerId] ?? []).length > 0 : selection.length > 0;
      if (wanted !== layer.visible) await sendVisibility(projectScope(store), layerId, wanted);
    },

    setFileSelection(layerId, fileIdxs) {
      const sorted = [...new Set(fileIdxs)].sort((a, b) => a - b);
      set((state) => ({ fileSelection: { ...state.fileSelection, [layerId]: sorted } }));
    },

    async toggleFileSelection(layerId, fileIdx) {
      const chosen = chosenFiles(get(), layerId);
      const next = chosen.includes(fileIdx) ? chosen.filter((idx) => idx !== fileIdx) : [...chosen, fileIdx];
      get().setFileSelection(layerId, next);
      const layer = findLayer(get(), layerId);
      if (layer && api.isPointLayerKind(layer.kind)) await get().syncLayerVisibilityToSelection(layerId);
    },

    clearFileSelection: (layerId) => set((state) => ({ fileSelection: withoutEntry(state.fileSelection, layerId) })),

    async deleteSelectedFiles(layerId) {
      const fileIdxs = chosenFiles(get(), layerId);
      if (fileIdxs.length === 0) return null;
      const scope = projectScope(store);
      let deleted: number;
      try {
        deleted = await runForegroundJob(store, translate("jobs.deletingFiles"), () =>
          api.layerDeleteFiles(layerId, fileIdxs),
        );
      } catch (error) {
        scope.fail(error);
        return null;
      }
      bumpRevisionByKind(scope, layerId);
      selectAll(scope, layerId);
      if (scope.live()) await get().refreshLayers();
      if (scope.live()) await get().refreshFilesFor(layerId);
      return deleted;
    },

    zoomToLayer: (layerId) => set((state) => ({ zoomRequest: { layerId, seq: (state.zoomRequest?.seq ?? 0) + 1 } })),
    clearZoomRequest: () => set({ zoomRequest: null }),
    setHoveredPlume: (value) => set({ hoveredPlume: value }),
    setHoveredFile: (value) => set({ hoveredFile: value }),

    toggleEditShapes(layerId) {
      const layer = findLayer(get(), layerId);
      if (!layer || !["boundaries", "plumes", "leaks"].includes(layer.kind)) return;
      set((state) => ({ editingLayerId: state.editingLayerId === layerId ? null : layerId }));
    },
  };
}

// A sensor layer of point-source readings; a layer without a type counts
// as a column sensor.
export function isSnifferLayer(state: AppState, layerId: number | null): boolean {
  return state.layers.some((layer) => layer.id === layerId && layer.sensorType === "sniffer");
}
