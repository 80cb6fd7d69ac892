// AppStore: the one state container of the front end. Components select
// from it with the hook; flows and listeners use getState and setState.
import { ingestActions } from "../ingest/actions";
import { manualMappingActions } from "../ingest/manualMapping";
import { windIngestActions } from "../ingest/windIngest";
import { promptActions } from "../prompts/actions";
import { createStore } from "./createStore";
import { dialogActions } from "./dialogs";
import { layerActions } from "./layers";
import { leakActions } from "./leak";
import { windActions } from "./wind";
import { lateralActions } from "./lateral";
import { trackSegmentationActions } from "./trackSegmentation";
import { plumeActions } from "./plume";
import { moveFilesActions } from "./moveFiles";
import { prefsActions } from "./prefs";
import { projectActions } from "./project";
import { qcActions } from "./qc";
import { shapeActions } from "./shapes";
import { type AppState, initialData } from "./state";
import { supportActions } from "../support/actions";
import { updateActions } from "../update/actions";
import { setUpdateDialogOpener } from "./project";

export const AppStore = createStore<AppState>((_set, _get, api) => ({
  ...initialData(),
  ...projectActions(api),
  ...layerActions(api),
  ...shapeActions(api),
  ...prefsActions(api),
  ...dialogActions(api),
  ...promptActions(api),
  ...leakActions(api),
  ...windActions(api),
  ...lateralActions(api),
  ...trackSegmentationActions(api),
  ...plumeActions(api),
  ...ingestActions(api),
  ...windIngestActions(api),
  ...manualMappingActions(api),
  ...qcActions(api),
  ...moveFilesActions(api),
  ...updateActions(api),
  ...supportActions(api),
}));

// The too-new project's question and the start-up check offer a found
// version through the update dialog.
setUpdateDialogOpener((info) => AppStore.getState().openUpdateDialog(info));

export { createStore, type StoreApi } from "./createStore";
export { offerUpdate, setUpdateDialogOpener } from "./project";
export { COLOR_ATTRIBUTES, COLOURS, DEFAULT_SENSOR_COLOR_WINDOW, SENSOR_TYPES, colourAt } from "./prefs";
export type { DialogMemory, UiPrefs } from "./prefs";
export { defaultLeakName } from "./leak";
export { jobPercent, trackSegmentationJob } from "./trackSegmentation";
export { plumeRunBlocked } from "./plume";
export { isSnifferLayer } from "./layers";
export { formatGeneratedAt } from "./qc";
export type { MoveDestination } from "./moveFiles";
export * from "./state";
