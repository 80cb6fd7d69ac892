// One function per back-end command. Each builds the argument object with
// the back end's keys and sends it; nothing is retried, cached or caught.
// An optional value goes as null, never left out.
import { invokeCommand } from "./bridge";
import type {
  BoundaryEntry,
  BoundaryStyle,
  ColorAttribute,
  ExportFormat,
  ExportResult,
  IngestResult,
  LateralCorrectionResult,
  LayerBbox,
  LayerKind,
  LayerSummary,
  LeakDetectionOverrides,
  LeakDetectionResult,
  LeakPointEntry,
  ManualIngestArgs,
  McpStatus,
  MoveFilesResult,
  OnboardingStatus,
  OpenedProject,
  PlumeEntry,
  PlumeOverrides,
  PlumeQResult,
  QcResult,
  RecentItem,
  Ring,
  SensorStyle,
  SensorType,
  SourceFile,
  SupportReportRequest,
  SupportReportResult,
  SupportTicketRequest,
  SupportTicketResult,
  TemplateMatch,
  TosStatus,
  TrackSegmentationOverrides,
  TrackSegmentationResult,
  TsRange,
  UpdateInfo,
  ValueRange,
  WindEstimationOverrides,
  WindEstimationResult,
  WindIngestOptions,
  WindIngestResult,
} from "./types";

// The back end's progress event (records: ProgressEvent).
export const PROGRESS_EVENT = "korv://progress";
// Sent when an assistant's tool replaced the open project: payload { dir }.
export const PROJECT_CHANGED_EVENT = "korv://project-changed";
export interface ProjectChangedEvent {
  dir: string;
}

// ---- project, terms, onboarding, preferences and jobs

export const projectNew = (path: string) => invokeCommand<OpenedProject>("project_new", { path });
export const projectNewFresh = (path: string) => invokeCommand<OpenedProject>("project_new_fresh", { path });
export const projectDbExists = (path: string) => invokeCommand<boolean>("project_db_exists", { path });
export const projectOpen = (path: string) => invokeCommand<OpenedProject>("project_open", { path });
export const projectClose = () => invokeCommand<null>("project_close");
export const projectActive = () => invokeCommand<string | null>("project_active");
export const projectRecent = () => invokeCommand<RecentItem[]>("project_recent");
export const tosStatus = () => invokeCommand<TosStatus>("tos_status");
export const tosAccept = () => invokeCommand<null>("tos_accept");
export const tosText = () => invokeCommand<string>("tos_text");
export const tosReset = () => invokeCommand<null>("tos_reset");
export const onboardingStatus = () => invokeCommand<OnboardingStatus>("onboarding_status");
export const onboardingMarkSeen = () => invokeCommand<null>("onboarding_mark_seen");
export const onboardingReset = () => invokeCommand<null>("onboarding_reset");
export const uiPrefsGet = () => invokeCommand<string | null>("ui_prefs_get");
export const uiPrefsSet = (value: string) => invokeCommand<null>("ui_prefs_set", { value });
export const uiDialogMemoryGet = () => invokeCommand<string | null>("ui_dialog_memory_get");
export const uiDialogMemorySet = (value: string) => invokeCommand<null>("ui_dialog_memory_set", { value });
export const progressCancel = (jobId: string) => invokeCommand<null>("progress_cancel", { jobId });

// ---- layers and files

export const layerList = () => invokeCommand<LayerSummary[]>("layer_list");
export const layerFiles = (layerId: number) => invokeCommand<SourceFile[]>("layer_files", { layerId });
export const layerCreate = (name: string, kind: LayerKind) => invokeCommand<LayerSummary>("layer_create", { name, kind });
export const layerDelete = (layerId: number) => invokeCommand<null>("layer_delete", { layerId });
export const layerRename = (layerId: number, name: string) => invokeCommand<null>("layer_rename", { layerId, name });
export const layerSetVisibility = (layerId: number, visible: boolean) =>
  invokeCommand<null>("layer_set_visibility", { layerId, visible });
export const layerSetArrowColor = (layerId: number, colorIdx: number) =>
  invokeCommand<null>("layer_set_arrow_color", { layerId, colorIdx });
export const layerSetSensorStyle = (layerId: number, style: Partial<SensorStyle>) =>
  invokeCommand<null>("layer_set_sensor_style", {
    layerId,
    strokeColor: style.strokeColor ?? null,
    strokeWidth: style.strokeWidth ?? null,
    fillEnabled: style.fillEnabled ?? null,
    radiusMode: style.radiusMode ?? null,
    radiusMeters: style.radiusMeters ?? null,
  });
export const layerSetSensorType = (layerId: number, sensorType: SensorType) =>
  invokeCommand<null>("layer_set_sensor_type", { layerId, sensorType });
export const layerSetBoundaryStyle = (layerId: number, style: Partial<BoundaryStyle>) =>
  invokeCommand<null>("layer_set_boundary_style", {
    layerId,
    fillEnabled: style.fillEnabled ?? null,
    lineWidth: style.lineWidth ?? null,
    colorIdx: style.colorIdx ?? null,
  });
export const layerSetAnnotationVisible = (layerId: number, visible: boolean) =>
  invokeCommand<null>("layer_set_annotation_visible", { layerId, visible });
export const layerDeleteFiles = (layerId: number, fileIdxs: number[]) =>
  invokeCommand<number>("layer_delete_files", { layerId, fileIdxs });
export const layerMoveFiles = (srcLayerId: number, dstLayerId: number, fileIdxs: number[]) =>
  invokeCommand<MoveFilesResult>("layer_move_files", { srcLayerId, dstLayerId, fileIdxs });
export const layerBbox = (layerId: number) => invokeCommand<LayerBbox | null>("layer_bbox", { layerId });
export const sensorTsRange = (layerId: number) => invokeCommand<TsRange | null>("sensor_ts_range", { layerId });
export const sensorAltBaseline = (layerId: number) =>
  invokeCommand<ValueRange | null>("sensor_alt_baseline", { layerId });
// Without quantiles the project's display quantiles apply; without attr,
// value. Null for a layer without values.
export const layerValueQuantiles = (
  layerId: number,
  quantiles: [number, number] | null = null,
  attr: ColorAttribute | null = null,
) => invokeCommand<ValueRange | null>("layer_value_quantiles", { layerId, quantiles, attr });

// ---- map data and shapes; the GeoJSON views answer text

export const layerWindGeojson = (layerId: number) => invokeCommand<string>("layer_wind_geojson", { layerId });
export const layerBoundariesGeojson = (layerId: number) =>
  invokeCommand<string>("layer_boundaries_geojson", { layerId });
export const layerPlumesGeojson = (layerId: number) => invokeCommand<string>("layer_plumes_geojson", { layerId });
export const layerFluxPlanesGeojson = (layerId: number) =>
  invokeCommand<string>("layer_flux_planes_geojson", { layerId });
export const layerSensorPointsGeojson = (layerId: number, attr: ColorAttribute) =>
  invokeCommand<string>("layer_sensor_points_geojson", { layerId, attr });
export const layerBoundariesIndexed = (layerId: number) =>
  invokeCommand<BoundaryEntry[]>("layer_boundaries_indexed", { layerId });
// The answer is the new feature's idx.
export const boundaryAdd = (layerId: number, name: string | null, rings: Ring[]) =>
  invokeCommand<number>("boundary_add", { layerId, name, rings });
export const boundaryUpdate = (layerId: number, idx: number, name: string | null, rings: Ring[]) =>
  invokeCommand<null>("boundary_update", { layerId, idx, name, rings });
export const boundaryDelete = (layerId: number, idx: number) => invokeCommand<null>("boundary_delete", { layerId, idx });
export const layerPlumesIndexed = (layerId: number) => invokeCommand<PlumeEntry[]>("layer_plumes_indexed", { layerId });
export const plumeAdd = (layerId: number, name: string | null, vertices: Ring) =>
  invokeCommand<number>("plume_add", { layerId, name, vertices });
export const plumeUpdate = (layerId: number, idx: number, name: string | null, vertices: Ring) =>
  invokeCommand<null>("plume_update", { layerId, idx, name, vertices });
export const plumeDelete = (layerId: number, idx: number) => invokeCommand<null>("plume_delete", { layerId, idx });
export const plumeResetDerived = (layerId: number, idxs: number[]) =>
  invokeCommand<null>("plume_reset_derived", { layerId, idxs });
export const leakPointsList = (layerId: number) => invokeCommand<LeakPointEntry[]>("leak_points_list", { layerId });
export const leakPointAdd = (
  layerId: number,
  lat: number,
  lon: number,
  value: number | null = null,
  altitude: number | null = null,
) => invokeCommand<number>("leak_point_add", { layerId, lat, lon, value, altitude });
export const leakPointRemove = (layerId: number, idx: number) =>
  invokeCommand<null>("leak_point_remove", { layerId, idx });

// ---- ingest

export const ingestMatch = (path: string) => invokeCommand<TemplateMatch[]>("ingest_match", { path });
export const ingestCsv = (layerId: number, path: string, templateName: string, prewarm: boolean) =>
  invokeCommand<IngestResult>("ingest_csv", { layerId, path, templateName, prewarm });
export const ingestCsvManual = (args: ManualIngestArgs) =>
  invokeCommand<IngestResult>("ingest_csv_manual", {
    args: {
      layerId: args.layerId,
      path: args.path,
      mapping: args.mapping,
      matchRegex: args.matchRegex,
      saveAsTemplate: args.saveAsTemplate,
    },
  });
export const ingestCsvHeaders = (path: string) => invokeCommand<string[]>("ingest_csv_headers", { path });
export const ingestSuggestMatchRegex = (path: string) => invokeCommand<string>("ingest_suggest_match_regex", { path });
export const ingestCsvWind = (layerId: number, paths: string[], templateName: string, options: WindIngestOptions) =>
  invokeCommand<WindIngestResult>("ingest_csv_wind", {
    layerId,
    paths,
    templateName,
    options: {
      clipTsMinMs: options.clipTsMinMs ?? null,
      clipTsMaxMs: options.clipTsMaxMs ?? null,
      averageSingle: options.averageSingle,
      moveToLat: options.moveToLat ?? null,
      moveToLon: options.moveToLon ?? null,
    },
  });
export const kmlImport = (layerId: number, path: string) => invokeCommand<IngestResult>("kml_import", { layerId, path });
// Answers at once; the tiles are rendered in the background.
export const prewarmSensorLayer = (layerId: number) => invokeCommand<null>("prewarm_sensor_layer", { layerId });

// ---- analyses and exports

export const qcSensorLayer = (layerId: number) => invokeCommand<QcResult>("qc_sensor_layer", { layerId });
export const algoLeakDetection = (
  sourceLayerId: number,
  windLayerId: number | null,
  boundaryLayerId: number | null,
  outputLayerName: string | null,
  overrides: LeakDetectionOverrides,
) =>
  invokeCommand<LeakDetectionResult>("algo_leak_detection", {
    sourceLayerId,
    windLayerId,
    boundaryLayerId,
    outputLayerName,
    overrides,
  });
export const algoWindEstimation = (
  sourceLayerId: number,
  outputLayerName: string | null,
  overrides: WindEstimationOverrides,
) => invokeCommand<WindEstimationResult>("algo_wind_estimation", { sourceLayerId, outputLayerName, overrides });
export const algoLateralCorrection = (sourceLayerId: number, outputLayerName: string | null, skipInvalid: boolean) =>
  invokeCommand<LateralCorrectionResult>("algo_lateral_correction", { sourceLayerId, outputLayerName, skipInvalid });
export const algoTrackSegmentation = (
  sourceLayerId: number,
  outputLayerName: string | null,
  overrides: TrackSegmentationOverrides = {},
) =>
  invokeCommand<TrackSegmentationResult>("algo_track_segmentation", { sourceLayerId, outputLayerName, overrides });
export const algoPlumeQ = (
  sourceLayerId: number,
  windLayerId: number,
  plumeLayerId: number,
  overrides: PlumeOverrides | null = null,
) => invokeCommand<PlumeQResult>("algo_plume_q", { sourceLayerId, windLayerId, plumeLayerId, overrides });
export const layerExport = (layerId: number, format: ExportFormat, outputPath: string) =>
  invokeCommand<ExportResult>("layer_export", { layerId, format, outputPath });
// `result` goes back exactly as qc_sensor_layer answered it.
export const qcExportPdf = (result: QcResult, generatedAt: string, outputPath: string) =>
  invokeCommand<null>("qc_export_pdf", { result, generatedAt, outputPath });

// ---- MCP, support, updates, activity and analytics

export const mcpStatus = () => invokeCommand<McpStatus>("mcp_status");
export const mcpSetEnabled = (enabled: boolean) => invokeCommand<McpStatus>("mcp_set_enabled", { enabled });
export const mcpSetPort = (port: number) => invokeCommand<McpStatus>("mcp_set_port", { port });
export const mcpRegenerateToken = () => invokeCommand<McpStatus>("mcp_regenerate_token");
// Fire-and-forget senders of these two live in analytics.ts.
export const recordActivity = (action: string, detail: unknown = null) =>
  invokeCommand<null>("record_activity", { action, detail: detail ?? null });
export const analyticsEvent = (name: string, props: Record<string, unknown> | null = null) =>
  invokeCommand<null>("analytics_event", { name, props });
// The main window as a Base64 PNG, passed on unchanged to the support commands.
export const captureAppWindow = () => invokeCommand<string | null>("capture_app_window");
export const supportSubmitTicket = (request: SupportTicketRequest) =>
  invokeCommand<SupportTicketResult>("support_submit_ticket", {
    screenshotPngBase64: request.screenshotPngBase64,
    requestText: request.requestText,
    contactName: request.contactName,
    contactEmail: request.contactEmail,
    subject: request.subject,
    includeDatabase: request.includeDatabase,
  });
export const supportReport = (request: SupportReportRequest) =>
  invokeCommand<SupportReportResult>("support_report", {
    outputPath: request.outputPath,
    screenshotPngBase64: request.screenshotPngBase64,
    requestText: request.requestText,
    contactName: request.contactName,
    contactEmail: request.contactEmail,
    includeDatabase: request.includeDatabase,
  });
export const updateCheck = () => invokeCommand<UpdateInfo | null>("update_check");
export const updateDownload = (url: string) => invokeCommand<string>("update_download", { url });
