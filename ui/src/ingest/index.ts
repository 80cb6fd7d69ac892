// Adding layers and loading files into them. The layers panel's entries
// set themselves up as this module loads.
import "./panelEntries";

export {
  type CsvBatchResult,
  type CsvFileOutcome,
  type IngestActions,
  type KmlBatchResult,
  type WizardRequest,
} from "./actions";
export {
  addFilesToLayer,
  createLayerFlow,
  openWindIngestDialog,
  setWindIngestOpener,
  takesFiles,
} from "./createLayerFlow";
export { CSV_FILTER, KML_FILTER, kindWord, nextDefaultLayerName, sensorPhotoFor } from "./kinds";
export { pickFiles } from "./pickFiles";
export { SensorTypeDialog } from "./SensorTypeDialog";
export { ManualMappingWizard } from "./ManualMappingWizard";
export { WindIngestOptionsDialog } from "./WindIngestOptionsDialog";
export type { WindIngestDialogRecord } from "./windIngest";
