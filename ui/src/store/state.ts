// The front end's state: every key with its initial value, in declaration
// order, and the record that replaces the project-bound part of it when
// another project is opened, created or closed.
import type {
  AppError,
  ColorAttribute,
  LayerSummary,
  OpenedProject,
  RecentItem,
  SensorType,
  SourceFile,
  UpdateInfo,
  ValueRange,
} from "../api";
import type { Job } from "../jobs/job";
import type { AppActions } from "./actions";
import type { WizardRequest } from "../ingest/actions";
import type { WindIngestDialogRecord } from "../ingest/windIngest";
import type { LeakDialogState } from "./leak";
import type { WindDialogState } from "./wind";
import type { LateralDialogState } from "./lateral";
import type { TrackSegmentationDialogState } from "./trackSegmentation";
import type { PlumeDialogState } from "./plume";

export type { LeakDialogState };
export type { WindDialogState, LateralDialogState, TrackSegmentationDialogState, PlumeDialogState };

// Records owned by a dialog's own module; each replaces its alias with the
// real type when that dialog is built.
export type DialogRecord = Readonly<Record<string, unknown>>;
export type WizardState = WizardRequest;
export type WindIngestDialogState = WindIngestDialogRecord;
export type QcDialogState = DialogRecord;
export type MoveFilesDialogState = DialogRecord;

// The folder of the open project; at start the back end names only the
// folder, without a schema version.
export type ActiveProject = Pick<OpenedProject, "dir"> & Partial<Pick<OpenedProject, "schemaVersion">>;

export type SensorPalette = "rainbow" | "blackhot";

export interface PromptState {
  title: string;
  message: string;
  defaultValue: string;
  placeholder: string;
  resolve: (value: string | null) => void;
}

export interface ConfirmState {
  title: string;
  message: string;
  destructive: boolean;
  confirmLabel: string | null;
  resolve: (confirmed: boolean) => void;
}

export type ProjectExistsChoice = "cancel" | "open" | "replace";

export interface ProjectExistsPromptState {
  path: string;
  resolve: (choice: ProjectExistsChoice) => void;
}

export interface SensorTypePromptState {
  defaultValue: string;
  detectedName: string | null;
  resolve: (sensorType: SensorType | null) => void;
}

export interface UpdateDialogState {
  info: UpdateInfo;
  downloadedPath: string | null;
}

export interface ZoomRequest {
  layerId: number;
  seq: number;
}

export interface HoveredFile {
  layerId: number;
  fileIdx: number;
}

export interface HoveredPlume {
  layerId: number;
  idx: number;
}

// Maps keyed by layer id.
export type ByLayer<T> = Readonly<Record<number, T>>;

export interface AppData {
  active: ActiveProject | null;
  recent: RecentItem[];
  layers: LayerSummary[];
  files: ByLayer<SourceFile[]>;
  sensorPalette: SensorPalette;
  sensorColorAttr: ColorAttribute;
  // "osm" or "gmaps"
  basemapId: string;
  is3D: boolean;
  layerOpacity: ByLayer<number>;
  jobs: Readonly<Record<string, Job>>;
  activeBatchId: string | null;
  activeProjectOpenId: string | null;
  activeForegroundId: string | null;
  mcpDialogOpen: boolean;
  appSettingsOpen: boolean;
  supportReportOpen: boolean;
  updateDialog: UpdateDialogState | null;
  wizard: WizardState | null;
  prompt: PromptState | null;
  confirm: ConfirmState | null;
  projectExistsPrompt: ProjectExistsPromptState | null;
  sensorTypePrompt: SensorTypePromptState | null;
  windIngestDialog: WindIngestDialogState | null;
  leakDialog: LeakDialogState | null;
  windDialog: WindDialogState | null;
  lateralDialog: LateralDialogState | null;
  trackSegmentationDialog: TrackSegmentationDialogState | null;
  plumeDialog: PlumeDialogState | null;
  qcDialog: QcDialogState | null;
  leakDialogMemory: LeakDialogState | null;
  windDialogMemory: WindDialogState | null;
  lateralDialogMemory: LateralDialogState | null;
  trackSegmentationDialogMemory: TrackSegmentationDialogState | null;
  plumeDialogMemory: PlumeDialogState | null;
  zoomRequest: ZoomRequest | null;
  editingLayerId: number | null;
  hoveredFile: HoveredFile | null;
  hoveredPlume: HoveredPlume | null;
  fileSelection: ByLayer<number[]>;
  moveFilesDialog: MoveFilesDialogState | null;
  boundariesRev: ByLayer<number>;
  plumesRev: ByLayer<number>;
  plumeColorIdx: ByLayer<number>;
  plumeLineWidth: ByLayer<number>;
  fluxPlanesVisible: ByLayer<boolean>;
  plumeAnnotationVisible: ByLayer<boolean>;
  windAnnotationVisible: ByLayer<boolean>;
  sensorAnnotationVisible: ByLayer<boolean>;
  boundaryAnnotationVisible: ByLayer<boolean>;
  sensorDataRev: ByLayer<number>;
  windDataRev: ByLayer<number>;
  layerDataRange: ByLayer<ValueRange>;
  layerDataRangeSig: ByLayer<string>;
  qcHintSeq: number;
  lastError: AppError | null;
}

export type AppState = AppData & AppActions;

export function initialData(): AppData {
  return {
    active: null,
    recent: [],
    layers: [],
    files: {},
    sensorPalette: "rainbow",
    sensorColorAttr: "value",
    basemapId: "osm",
    is3D: false,
    layerOpacity: {},
    jobs: {},
    activeBatchId: null,
    activeProjectOpenId: null,
    activeForegroundId: null,
    mcpDialogOpen: false,
    appSettingsOpen: false,
    supportReportOpen: false,
    updateDialog: null,
    wizard: null,
    prompt: null,
    confirm: null,
    projectExistsPrompt: null,
    sensorTypePrompt: null,
    windIngestDialog: null,
    leakDialog: null,
    windDialog: null,
    lateralDialog: null,
    trackSegmentationDialog: null,
    plumeDialog: null,
    qcDialog: null,
    leakDialogMemory: null,
    windDialogMemory: null,
    lateralDialogMemory: null,
    trackSegmentationDialogMemory: null,
    plumeDialogMemory: null,
    zoomRequest: null,
    editingLayerId: null,
    hoveredFile: null,
    hoveredPlume: null,
    fileSelection: {},
    moveFilesDialog: null,
    boundariesRev: {},
    plumesRev: {},
    plumeColorIdx: {},
    plumeLineWidth: {},
    fluxPlanesVisible: {},
    plumeAnnotationVisible: {},
    windAnnotationVisible: {},
    sensorAnnotationVisible: {},
    boundaryAnnotationVisible: {},
    sensorDataRev: {},
    windDataRev: {},
    layerDataRange: {},
    layerDataRangeSig: {},
    qcHintSeq: 0,
    lastError: null,
  };
}

// Everything bound to the open project, back to its initial value when
// another project is opened, created or closed. Recent projects, display
// settings, jobs and the four application dialogs stay.
const projectBoundKeys = [
  "layers",
  "files",
  "layerOpacity",
  "wizard",
  "prompt",
  "confirm",
  "projectExistsPrompt",
  "sensorTypePrompt",
  "windIngestDialog",
  "leakDialog",
  "windDialog",
  "lateralDialog",
  "trackSegmentationDialog",
  "plumeDialog",
  "qcDialog",
  "leakDialogMemory",
  "windDialogMemory",
  "lateralDialogMemory",
  "trackSegmentationDialogMemory",
  "plumeDialogMemory",
  "zoomRequest",
  "editingLayerId",
  "hoveredFile",
  "hoveredPlume",
  "fileSelection",
  "moveFilesDialog",
  "boundariesRev",
  "plumesRev",
  "plumeColorIdx",
  "plumeLineWidth",
  "fluxPlanesVisible",
  "plumeAnnotationVisible",
  "windAnnotationVisible",
  "sensorAnnotationVisible",
  "boundaryAnnotationVisible",
  "sensorDataRev",
  "windDataRev",
  "layerDataRange",
  "layerDataRangeSig",
  "qcHintSeq",
  "lastError",
] as const satisfies readonly (keyof AppData)[];

export function projectChangeReset(): Partial<AppData> {
  const initial = initialData();
  return Object.fromEntries(projectBoundKeys.map((key) => [key, initial[key]]));
}
