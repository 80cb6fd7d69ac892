// Opening, creating and closing projects, and the lists that follow the
// open project: recent projects, layers and each layer's files.
import * as api from "../api";
import type { LayerSummary, OpenedProject, UpdateInfo } from "../api";
import { recordActivity } from "../analytics";
import { normaliseError } from "../errors";
import { translate } from "../i18n";
import {
  endProjectOpenJob,
  dropProjectOpenJob,
  failProjectOpenJob,
  startProjectOpenJob,
  stepProjectOpenJob,
} from "../jobs/table";
import { projectScope, resetProject } from "./bound";
import type { StoreApi } from "./createStore";
import { loadDialogMemory, loadUiPrefs } from "./prefs";
import type { AppState, ByLayer } from "./state";

export interface ProjectActions {
  newProject(path: string): Promise<OpenedProject | null>;
  createProjectFresh(path: string): Promise<OpenedProject | null>;
  openProject(path: string): Promise<OpenedProject | null>;
  // The back end opened `dir` by itself: reload as after an own opening.
  adoptOpenedProject(dir: string): Promise<void>;
  closeProject(): Promise<boolean>;
  refreshRecent(): Promise<void>;
  refreshLayers(): Promise<LayerSummary[] | null>;
  refreshFilesFor(layerId: number): Promise<void>;
  hydrateFromBackend(): Promise<void>;
}

// Who opens the update dialog when a too-new project's user asks for a
// newer version; the update dialog sets itself here.
let openUpdateDialog: (info: UpdateInfo) => void = () => {};

export function setUpdateDialogOpener(opener: (info: UpdateInfo) => void): void {
  openUpdateDialog = opener;
}

// Shows a found update through whoever opens the update dialog.
export function offerUpdate(info: UpdateInfo): void {
  openUpdateDialog(info);
}

type Store = StoreApi<AppState>;

interface OpenSteps {
  label: string;
  send: (path: string) => Promise<OpenedProject>;
  // Which failures are a project too new for this version, asked about.
  asksAboutTooNew: boolean;
  loadsMemory: boolean;
  recordsOpen: boolean;
}

// The four label maps hold the layers whose stored flag is on.
function annotationMaps(layers: LayerSummary[]): Partial<AppState> {
  const maps = {
    plumeAnnotationVisible: {} as Record<number, boolean>,
    windAnnotationVisible: {} as Record<number, boolean>,
    sensorAnnotationVisible: {} as Record<number, boolean>,
    boundaryAnnotationVisible: {} as Record<number, boolean>,
  };
  for (const layer of layers) {
    if (layer.annotationVisible !== true) continue;
    if (layer.kind === "plumes") maps.plumeAnnotationVisible[layer.id] = true;
    else if (layer.kind === "wind") maps.windAnnotationVisible[layer.id] = true;
    else if (api.isPointLayerKind(layer.kind)) maps.sensorAnnotationVisible[layer.id] = true;
    else if (layer.kind === "boundaries") maps.boundaryAnnotationVisible[layer.id] = true;
  }
  return maps;
}

async function tooNewProject(store: Store, path: string, message: string): Promise<void> {
  console.warn("project open refused:", message, path);
  recordActivity("project.open.tooNew", { dir: path });
  const confirmed = await store.getState().requestConfirm({
    title: translate("projectTooNew.title"),
    message: translate("projectTooNew.message"),
    confirmLabel: translate("projectTooNew.checkUpdates"),
  });
  if (!confirmed) return;
  recordActivity("project.open.tooNew.checkUpdates");
  const kind = translate("projectTooNew.toastKind");
  let info: UpdateInfo | null;
  try {
    info = await api.updateCheck();
  } catch (error) {
    console.warn("update check failed", error);
    store.getState().setError({ kind, message: translate("projectTooNew.checkFailed") });
    return;
  }
  if (info) openUpdateDialog(info);
  else store.getState().setError({ kind, message: translate("projectTooNew.noUpdate") });
}

async function openWith(store: Store, path: string, steps: OpenSteps): Promise<OpenedProject | null> {
  const jobId = startProjectOpenJob(store, steps.label);
  let opened: OpenedProject;
  try {
    opened = await steps.send(path);
  } catch (failure) {
    const error = normaliseError(failure);
    if (steps.asksAboutTooNew && error.kind === "ProjectTooNew") {
      dropProjectOpenJob(store, jobId);
      await tooNewProject(store, path, error.message);
    } else {
      store.setState({ lastError: error });
      failProjectOpenJob(store, jobId, error.message);
    }
    return null;
  }
  if (steps.recordsOpen) recordActivity("project.open", { dir: opened.dir });
  resetProject(store, { active: opened });
  const scope = projectScope(store);
  stepProjectOpenJob(store, jobId, 10, translate("jobs.loadingLayerInfo"));
  // A later opening or closing takes over from any of these awaits.
  await store.getState().refreshRecent();
  if (!scope.live()) return opened;
  await store.getState().refreshLayers();
  if (!scope.live()) return opened;
  if (steps.loadsMemory) await loadDialogMemory(store);
  if (!scope.live()) return opened;
  stepProjectOpenJob(store, jobId, 20, translate("jobs.preparingMapTiles"));
  endProjectOpenJob(store, jobId);
  return opened;
}

export function projectActions(store: Store): ProjectActions {
  return {
    newProject: (path) =>
      openWith(store, path, {
        label: translate("jobs.creatingProject"),
        send: api.projectNew,
        asksAboutTooNew: true,
        loadsMemory: false,
        recordsOpen: false,
      }),

    createProjectFresh: (path) =>
      openWith(store, path, {
        label: translate("jobs.creatingProject"),
        send: api.projectNewFresh,
        asksAboutTooNew: false,
        loadsMemory: false,
        recordsOpen: false,
      }),

    openProject: (path) =>
      openWith(store, path, {
        label: translate("jobs.openingProject"),
        send: api.projectOpen,
        asksAboutTooNew: true,
        loadsMemory: true,
        recordsOpen: true,
      }),

    async adoptOpenedProject(dir) {
      resetProject(store, { active: { dir } });
      const scope = projectScope(store);
      await store.getState().refreshRecent();
      if (!scope.live()) return;
      await store.getState().refreshLayers();
      if (scope.live()) await loadDialogMemory(store);
    },

    async closeProject() {
      recordActivity("project.close");
      try {
        await api.projectClose();
      } catch (error) {
        store.setState({ lastError: normaliseError(error) });
        return false;
      }
      resetProject(store, { active: null });
      return true;
    },

    async refreshRecent() {
      const scope = projectScope(store);
      try {
        const recent = await api.projectRecent();
        scope.set({ recent });
      } catch (error) {
        scope.fail(error);
      }
    },

    async refreshLayers() {
      const scope = projectScope(store);
      try {
        const layers = await api.layerList();
        // Editing ends with the layer, whoever deleted it.
        scope.set((state) => ({
          layers,
          ...annotationMaps(layers),
          editingLayerId: layers.some((layer) => layer.id === state.editingLayerId) ? state.editingLayerId : null,
        }));
        return scope.live() ? layers : null;
      } catch (error) {
        scope.fail(error);
        return null;
      }
    },

    async refreshFilesFor(layerId) {
      const scope = projectScope(store);
      try {
        const list = await api.layerFiles(layerId);
        scope.set((state) => ({ files: { ...state.files, [layerId]: list } as ByLayer<typeof list> }));
      } catch (error) {
        scope.fail(error);
      }
    },

    async hydrateFromBackend() {
      await loadUiPrefs(store);
      const scope = projectScope(store);
      try {
        const dir = await api.projectActive();
        scope.set({ active: dir === null ? null : { dir } });
        await store.getState().refreshRecent();
        if (dir === null || !scope.live()) return;
        await store.getState().refreshLayers();
        if (scope.live()) await loadDialogMemory(store);
      } catch (error) {
        scope.fail(error);
      }
    },
  };
}
