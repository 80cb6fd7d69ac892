// @vitest-environment jsdom
// What each wrapper puts on the wire: the command's name and its argument
// object, compared strictly, so a key left out where null belongs fails.
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import * as commands from "../../src/api/commands";
import type { ManualMapping, QcResult } from "../../src/api/types";
import { type FakeBridge, installFakeBridge, removeFakeBridge } from "../../src/testing/fakeBridge";

type Wrapper = (...args: never[]) => Promise<unknown>;

interface Row {
  wrapper: Wrapper;
  call: () => Promise<unknown>;
  cmd: string;
  args: Record<string, unknown>;
}

// Parameters<F> keeps every call type-checked.
function row<F extends (...args: never[]) => Promise<unknown>>(
  wrapper: F,
  params: Parameters<F>,
  cmd: string,
  args: Record<string, unknown>,
): Row {
  return { wrapper, call: () => wrapper(...params), cmd, args };
}

const ring: [number, number][] = [
  [8.1, 47.1],
  [8.2, 47.1],
  [8.2, 47.2],
  [8.1, 47.1],
];
const mapping: ManualMapping = {
  layerKind: "sensor",
  latitude: "lat",
  longitude: "lon",
  date: { header: "date", format: "yyyy-MM-dd" },
  time: null,
  altitude: null,
  pitch: null,
  roll: null,
  heading: null,
  groundSpeed: null,
  windSpeed: null,
  windDirection: null,
  windHeight: null,
  primaryValue: "ch4",
};
const qc: QcResult = {
  layerName: "flight",
  sensorModel: null,
  sensorTypeLabel: "Column measurement (TDLAS)",
  dataTimeUtc: null,
  dataTimeLocal: null,
  totalRecords: 3,
  valueFrequencyHz: null,
  valueMin: 1,
  valueMax: 2,
  checks: [],
  overallOk: true,
};
const c = commands;

const rows: Row[] = [
  row(c.projectNew, ["/p"], "project_new", { path: "/p" }),
  row(c.projectNewFresh, ["/p"], "project_new_fresh", { path: "/p" }),
  row(c.projectDbExists, ["/p"], "project_db_exists", { path: "/p" }),
  row(c.projectOpen, ["/p"], "project_open", { path: "/p" }),
  row(c.projectClose, [], "project_close", {}),
  row(c.projectActive, [], "project_active", {}),
  row(c.projectRecent, [], "project_recent", {}),
  row(c.tosStatus, [], "tos_status", {}),
  row(c.tosAccept, [], "tos_accept", {}),
  row(c.tosText, [], "tos_text", {}),
  row(c.tosReset, [], "tos_reset", {}),
  row(c.onboardingStatus, [], "onboarding_status", {}),
  row(c.onboardingMarkSeen, [], "onboarding_mark_seen", {}),
  row(c.onboardingReset, [], "onboarding_reset", {}),
  row(c.uiPrefsGet, [], "ui_prefs_get", {}),
  row(c.uiPrefsSet, ['{"basemapId":"osm","is3D":false}'], "ui_prefs_set", { value: '{"basemapId":"osm","is3D":false}' }),
  row(c.uiDialogMemoryGet, [], "ui_dialog_memory_get", {}),
  row(c.uiDialogMemorySet, ["{}"], "ui_dialog_memory_set", { value: "{}" }),
  row(c.progressCancel, ["job-1"], "progress_cancel", { jobId: "job-1" }),

  row(c.layerList, [], "layer_list", {}),
  row(c.layerFiles, [4], "layer_files", { layerId: 4 }),
  row(c.layerCreate, ["Survey A", "sensor"], "layer_create", { name: "Survey A", kind: "sensor" }),
  row(c.layerDelete, [4], "layer_delete", { layerId: 4 }),
  row(c.layerRename, [4, "B"], "layer_rename", { layerId: 4, name: "B" }),
  row(c.layerSetVisibility, [4, false], "layer_set_visibility", { layerId: 4, visible: false }),
  row(c.layerSetArrowColor, [4, 0], "layer_set_arrow_color", { layerId: 4, colorIdx: 0 }),
  row(c.layerSetSensorStyle, [4, { strokeColor: "#000000", strokeWidth: 0 }], "layer_set_sensor_style", {
    layerId: 4,
    strokeColor: "#000000",
    strokeWidth: 0,
    fillEnabled: null,
    radiusMode: null,
    radiusMeters: null,
  }),
  row(c.layerSetSensorType, [4, "sniffer"], "layer_set_sensor_type", { layerId: 4, sensorType: "sniffer" }),
  row(c.layerSetBoundaryStyle, [2, { lineWidth: 3 }], "layer_set_boundary_style", {
    layerId: 2,
    fillEnabled: null,
    lineWidth: 3,
    colorIdx: null,
  }),
  row(c.layerSetAnnotationVisible, [4, true], "layer_set_annotation_visible", { layerId: 4, visible: true }),
  row(c.layerDeleteFiles, [4, [1, 3]], "layer_delete_files", { layerId: 4, fileIdxs: [1, 3] }),
  row(c.layerMoveFiles, [4, 5, [2]], "layer_move_files", { srcLayerId: 4, dstLayerId: 5, fileIdxs: [2] }),
  row(c.layerBbox, [4], "layer_bbox", { layerId: 4 }),
  row(c.sensorTsRange, [4], "sensor_ts_range", { layerId: 4 }),
  row(c.sensorAltBaseline, [4], "sensor_alt_baseline", { layerId: 4 }),
  row(c.layerValueQuantiles, [3], "layer_value_quantiles", { layerId: 3, quantiles: null, attr: null }),

  row(c.layerWindGeojson, [4], "layer_wind_geojson", { layerId: 4 }),
  row(c.layerBoundariesGeojson, [4], "layer_boundaries_geojson", { layerId: 4 }),
  row(c.layerPlumesGeojson, [4], "layer_plumes_geojson", { layerId: 4 }),
  row(c.layerFluxPlanesGeojson, [4], "layer_flux_planes_geojson", { layerId: 4 }),
  row(c.layerSensorPointsGeojson, [4, "alt_ttf"], "layer_sensor_points_geojson", { layerId: 4, attr: "alt_ttf" }),
  row(c.layerBoundariesIndexed, [4], "layer_boundaries_indexed", { layerId: 4 }),
  row(c.boundaryAdd, [4, null, [ring]], "boundary_add", { layerId: 4, name: null, rings: [ring] }),
  row(c.boundaryUpdate, [4, 0, "site", [ring]], "boundary_update", { layerId: 4, idx: 0, name: "site", rings: [ring] }),
  row(c.boundaryDelete, [4, 0], "boundary_delete", { layerId: 4, idx: 0 }),
  row(c.layerPlumesIndexed, [4], "layer_plumes_indexed", { layerId: 4 }),
  row(c.plumeAdd, [4, null, ring], "plume_add", { layerId: 4, name: null, vertices: ring }),
  row(c.plumeUpdate, [4, 1, null, ring], "plume_update", { layerId: 4, idx: 1, name: null, vertices: ring }),
  row(c.plumeDelete, [4, 1], "plume_delete", { layerId: 4, idx: 1 }),
  row(c.plumeResetDerived, [4, [0, 2]], "plume_reset_derived", { layerId: 4, idxs: [0, 2] }),
  row(c.leakPointsList, [4], "leak_points_list", { layerId: 4 }),
  row(c.leakPointAdd, [4, 47.5, 8.5], "leak_point_add", { layerId: 4, lat: 47.5, lon: 8.5, value: null, altitude: null }),
  row(c.leakPointRemove, [4, 2], "leak_point_remove", { layerId: 4, idx: 2 }),

  row(c.ingestMatch, ["/a.csv"], "ingest_match", { path: "/a.csv" }),
  row(c.ingestCsv, [4, "/a.csv", "T", false], "ingest_csv", { layerId: 4, path: "/a.csv", templateName: "T", prewarm: false }),
  row(
    c.ingestCsvManual,
    [{ layerId: 4, path: "/a.csv", mapping, matchRegex: "", saveAsTemplate: null }],
    "ingest_csv_manual",
    { args: { layerId: 4, path: "/a.csv", mapping, matchRegex: "", saveAsTemplate: null } },
  ),
  row(c.ingestCsvHeaders, ["/a.csv"], "ingest_csv_headers", { path: "/a.csv" }),
  row(c.ingestSuggestMatchRegex, ["/a.csv"], "ingest_suggest_match_regex", { path: "/a.csv" }),
  row(c.ingestCsvWind, [6, ["/w.csv"], "W", { averageSingle: false, clipTsMinMs: 10 }], "ingest_csv_wind", {
    layerId: 6,
    paths: ["/w.csv"],
    templateName: "W",
    options: { clipTsMinMs: 10, clipTsMaxMs: null, averageSingle: false, moveToLat: null, moveToLon: null },
  }),
  row(c.kmlImport, [7, "/b.kmz"], "kml_import", { layerId: 7, path: "/b.kmz" }),
  row(c.prewarmSensorLayer, [4], "prewarm_sensor_layer", { layerId: 4 }),

  row(c.qcSensorLayer, [4], "qc_sensor_layer", { layerId: 4 }),
  row(c.algoLeakDetection, [4, null, 7, null, { thresholdPpmM: 250 }], "algo_leak_detection", {
    sourceLayerId: 4,
    windLayerId: null,
    boundaryLayerId: 7,
    outputLayerName: null,
    overrides: { thresholdPpmM: 250 },
  }),
  row(c.algoWindEstimation, [4, "w", {}], "algo_wind_estimation", { sourceLayerId: 4, outputLayerName: "w", overrides: {} }),
  row(c.algoLateralCorrection, [4, null, true], "algo_lateral_correction", {
    sourceLayerId: 4,
    outputLayerName: null,
    skipInvalid: true,
  }),
  row(c.algoTrackSegmentation, [4, null], "algo_track_segmentation", { sourceLayerId: 4, outputLayerName: null, overrides: {} }),
  row(c.algoPlumeQ, [4, 6, 8], "algo_plume_q", { sourceLayerId: 4, windLayerId: 6, plumeLayerId: 8, overrides: null }),
  row(c.layerExport, [4, "kml", "/o.kml"], "layer_export", { layerId: 4, format: "kml", outputPath: "/o.kml" }),
  row(c.qcExportPdf, [qc, "", "/q.pdf"], "qc_export_pdf", { result: qc, generatedAt: "", outputPath: "/q.pdf" }),

  row(c.mcpStatus, [], "mcp_status", {}),
  row(c.mcpSetEnabled, [true], "mcp_set_enabled", { enabled: true }),
  row(c.mcpSetPort, [39201], "mcp_set_port", { port: 39201 }),
  row(c.mcpRegenerateToken, [], "mcp_regenerate_token", {}),
  row(c.recordActivity, ["project.close"], "record_activity", { action: "project.close", detail: null }),
  row(c.analyticsEvent, ["application start"], "analytics_event", { name: "application start", props: null }),
  row(c.captureAppWindow, [], "capture_app_window", {}),
  row(
    c.supportSubmitTicket,
    [{ screenshotPngBase64: null, requestText: "", contactName: "A", contactEmail: "a@b", subject: "s", includeDatabase: false }],
    "support_submit_ticket",
    { screenshotPngBase64: null, requestText: "", contactName: "A", contactEmail: "a@b", subject: "s", includeDatabase: false },
  ),
  row(
    c.supportReport,
    [{ outputPath: "/s.zip", screenshotPngBase64: "iVBO", requestText: "r", contactName: "", contactEmail: "", includeDatabase: true }],
    "support_report",
    { outputPath: "/s.zip", screenshotPngBase64: "iVBO", requestText: "r", contactName: "", contactEmail: "", includeDatabase: true },
  ),
  row(c.updateCheck, [], "update_check", {}),
  row(c.updateDownload, ["https://dl/x.msi"], "update_download", { url: "https://dl/x.msi" }),
];

let bridge: FakeBridge;

beforeEach(() => {
  bridge = installFakeBridge();
});

afterEach(() => removeFakeBridge());

describe("command wrappers", () => {
  it.each(rows.map((r) => [r.cmd, r] as const))("%s", async (cmd, r) => {
    bridge.answer(cmd, "answer");
    await expect(r.call()).resolves.toBe("answer");
    expect(bridge.calls).toStrictEqual([{ cmd, args: r.args }]);
  });

  it("cover every command the front end sends, once each, and never tile_mvt", () => {
    const names = rows.map((r) => r.cmd);
    expect(names).toHaveLength(80);
    expect(new Set(names).size).toBe(80);
    expect(names).not.toContain("tile_mvt");
    const wrappers = Object.values(commands).filter((value) => typeof value === "function");
    expect(new Set(rows.map((r) => r.wrapper))).toStrictEqual(new Set(wrappers));
  });

  it("pass the back end's failure through untouched", async () => {
    const failure = { kind: "LayerNameConflict", message: "layer name conflict: Survey A" };
    bridge.fail("layer_create", failure);
    await expect(commands.layerCreate("Survey A", "sensor")).rejects.toBe(failure);
    await expect(commands.projectClose()).rejects.toBe("Command project_close not found");
  });
});
