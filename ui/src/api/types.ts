// The records the back end sends and takes, as JSON. Keys are the back
// end's own; an optional member is `null` on the wire, never missing.

export type LayerKind = "sensor" | "wind" | "boundaries" | "plumes" | "leaks";

// Sensor and leaks layers hold point rows and are drawn from vector tiles.
export function isPointLayerKind(kind: string): boolean {
  return kind === "sensor" || kind === "leaks";
}

export type SensorType = "tdlas" | "sniffer";
export type ColorAttribute = "value" | "altitude" | "alt_ttf";
export type ExportFormat = "csv" | "kml";

export interface AppError {
  kind: string;
  message: string;
}

export interface OpenedProject {
  dir: string;
  schemaVersion: number;
}

export interface RecentItem {
  path: string;
  lastOpenedMs: number;
}

export interface TosStatus {
  accepted: boolean;
  currentHash: string;
}

export interface OnboardingStatus {
  seen: boolean;
  currentVersion: number;
}

export interface LayerSummary {
  id: number;
  name: string;
  kind: LayerKind;
  visible: boolean;
  rowCount: number;
  annotationVisible: boolean | null;
  arrowColorIdx: number | null;
  sensorStrokeColor: string | null;
  sensorStrokeWidth: number | null;
  sensorFillEnabled: boolean | null;
  sensorRadiusMode: string | null;
  sensorRadiusMeters: number | null;
  sensorType: string | null;
  sensorModel: string | null;
  boundaryFillEnabled: boolean | null;
  boundaryLineWidth: number | null;
  boundaryColorIdx: number | null;
  boundaryHasText: boolean | null;
}

export interface SourceFile {
  fileIdx: number;
  sourcePath: string;
  displayName: string;
  templateId: string | null;
  rowCount: number;
  ingestTsMs: number;
}

// Stored sensor style; every member is sent, null where the layer has none.
export interface SensorStyle {
  strokeColor: string | null;
  strokeWidth: number | null;
  fillEnabled: boolean | null;
  radiusMode: string | null;
  radiusMeters: number | null;
}

export interface BoundaryStyle {
  fillEnabled: boolean | null;
  lineWidth: number | null;
  colorIdx: number | null;
}

export interface LayerBbox {
  minLat: number;
  maxLat: number;
  minLon: number;
  maxLon: number;
}

export interface TsRange {
  minTsMs: number;
  maxTsMs: number;
}

export interface ValueRange {
  min: number | null;
  max: number | null;
}

export interface MoveFilesResult {
  filesMoved: number;
  rowsMoved: number;
}

// [longitude, latitude]
export type Position = [number, number];
export type Ring = Position[];

export interface BoundaryEntry {
  idx: number;
  name: string | null;
  rings: Ring[];
}

export interface PlumeEntry {
  idx: number;
  name: string | null;
  vertices: Ring;
  flowRateKgPerHour: number | null;
  flowRateMeanKgPerHour: number | null;
  flowRateMinKgPerHour: number | null;
  flowRateMaxKgPerHour: number | null;
  flowRateSpreadPct: number | null;
}

export interface LeakPointEntry {
  idx: number;
  lat: number;
  lon: number;
  value: number | null;
}

export interface TemplateMatch {
  name: string;
  layerKind: string;
  primaryValue: string | null;
  sensorType: string | null;
  source: string;
  score: number;
}

export interface IngestResult {
  layerId: number;
  fileIdx: number;
  rowCount: number;
  warnings: string[];
}

export interface ColumnTime {
  header: string;
  format: string;
}

export interface ManualMapping {
  layerKind: string;
  latitude: string;
  longitude: string;
  date: ColumnTime | null;
  time: ColumnTime | null;
  altitude: string | null;
  pitch: string | null;
  roll: string | null;
  heading: string | null;
  groundSpeed: string | null;
  windSpeed: string | null;
  windDirection: string | null;
  windHeight: string | null;
  primaryValue: string | null;
}

// `saveAsTemplate` names the user template the mapping is saved as; null
// saves none.
export interface ManualIngestArgs {
  layerId: number;
  path: string;
  mapping: ManualMapping;
  matchRegex: string;
  saveAsTemplate: string | null;
}

export interface WindIngestOptions {
  clipTsMinMs?: number | null;
  clipTsMaxMs?: number | null;
  averageSingle: boolean;
  moveToLat?: number | null;
  moveToLon?: number | null;
}

export interface WindIngestResult {
  layerId: number;
  filesIngested: number;
  rowsIngested: number;
  rowsClippedOut: number;
  averaged: boolean;
}

export type QcStatus = "good" | "warning" | "skipped";

export interface QcCheck {
  group: string;
  name: string;
  status: QcStatus;
  observation: string;
  reference: string;
  explanation: string;
}

export interface QcResult {
  layerName: string;
  sensorModel: string | null;
  sensorTypeLabel: string;
  dataTimeUtc: string | null;
  dataTimeLocal: string | null;
  totalRecords: number;
  valueFrequencyHz: number | null;
  valueMin: number | null;
  valueMax: number | null;
  checks: QcCheck[];
  overallOk: boolean;
}

export interface LeakDetectionOverrides {
  thresholdPpmM?: number;
  dbscanEpsM?: number;
  dbscanMinSamples?: number;
  windSkipThresholdMs?: number;
  windPositionDClampM?: number;
  downwindConeFullWidthDeg?: number;
  secondaryMaxDistanceM?: number;
  secondaryMaxFraction?: number;
  spatialPrecisionBufferM?: number;
}

export interface WindEstimationOverrides {
  windowStepS?: number;
  headingDiversityGate?: number;
  minAltitudeM?: number;
  minGroundSpeedMs?: number;
  minTiltDeg?: number;
  windSpeedCorrection?: number;
}

export interface TrackSegmentationOverrides {
  headingMinDeviationDeg?: number;
  headingMaxDeviationDeg?: number;
  phaseMinDeviationM?: number;
  phaseMaxDeviationM?: number;
  offsetMaxOverlapM?: number;
  scanLineGapFillTolerance?: number;
  minPatternScanLines?: number;
  decimationStepM?: number;
}

// The plume dialog sets only these two.
export interface PlumeOverrides {
  nPlanes: number;
  bufferM: number;
}

export interface LeakDetectionResult {
  outputLayerId: number;
  outputLayerName: string;
  leakCount: number;
  windDirectionDeg: number | null;
  windSpeedMs: number | null;
}

export interface WindEstimationResult {
  outputLayerId: number;
  outputLayerName: string;
  windowCount: number;
  meanSpeedMs: number | null;
  meanDirectionDeg: number | null;
  windowLengthSUsed: number;
  attempts: number;
}

export interface LateralCorrectionResult {
  outputLayerId: number;
  outputLayerName: string;
  rowCount: number;
  skippedCount: number;
  meanOffsetM: number;
  maxOffsetM: number;
  meanBearingDeg: number;
}

export interface TrackSegmentationResult {
  outputLayerId: number;
  outputLayerName: string;
  rowCount: number;
  patternCount: number;
  scanLineCount: number;
  unclassifiedCount: number;
  fileCount: number;
}

export interface PlumeShapeQ {
  idx: number;
  name: string | null;
  qKgPerHour: number | null;
  meanQKgPerHour: number | null;
  minQKgPerHour: number | null;
  maxQKgPerHour: number | null;
  spreadPct: number | null;
  nPlanesTotal: number;
  nPlanesWithSignal: number;
  backgroundPpmM: number | null;
  polygonDownwindExtentM: number | null;
  error: string | null;
}

export interface PlumeQResult {
  plumeLayerId: number;
  plumeLayerName: string;
  windSpeedMs: number;
  windDirectionDeg: number;
  shapes: PlumeShapeQ[];
}

export interface ExportResult {
  rowsWritten: number;
}

export interface McpStatus {
  enabled: boolean;
  running: boolean;
  port: number;
  boundAddr: string | null;
  token: string;
  lastError: string | null;
}

export interface SupportTicketRequest {
  screenshotPngBase64: string | null;
  requestText: string;
  contactName: string;
  contactEmail: string;
  subject: string;
  includeDatabase: boolean;
}

export interface SupportTicketResult {
  issueKey: string | null;
}

export interface SupportReportRequest {
  outputPath: string;
  screenshotPngBase64: string | null;
  requestText: string;
  contactName: string;
  contactEmail: string;
  includeDatabase: boolean;
}

export interface SupportReportResult {
  path: string;
  bytes: number;
}

export interface UpdateInfo {
  version: string;
  url: string;
  notes: string;
}

// One step of a long back-end job, on the progress event.
export type ProgressEvent =
  | { kind: "started"; jobId: string; label: string; total: number | null }
  | { kind: "progress"; jobId: string; current: number; total: number | null }
  | { kind: "done"; jobId: string; success: boolean; message: string | null };
