// @vitest-environment jsdom
// Preferences, dialog memory, layer styles and colour ranges.
import { describe, expect, it, vi } from "vitest";
import { AppStore, COLOURS, colourAt } from "../../src/store";
import { activities, deferred, layerSummary, sent, useStoreFixture } from "./store_testing";

const fixture = useStoreFixture();
const bridge = () => fixture.bridge();
const state = () => AppStore.getState();

describe("preferences", () => {
  it.each([
    { stored: '{"basemapId":5,"is3D":"yes"}', basemapId: "osm", is3D: false, warned: false },
    { stored: '{"basemapId":"gmaps","is3D":true}', basemapId: "gmaps", is3D: true, warned: false },
    { stored: "not json", basemapId: "osm", is3D: false, warned: true },
    { stored: null, basemapId: "osm", is3D: false, warned: false },
  ])("loading $stored gives $basemapId and $is3D", async ({ stored, basemapId, is3D, warned }) => {
    bridge().answer("ui_prefs_get", stored).answer("project_active", null).answer("project_recent", []);
    await state().hydrateFromBackend();
    expect([state().basemapId, state().is3D]).toStrictEqual([basemapId, is3D]);
    expect(state().lastError).toBeNull();
    expect(fixture.warnings().map(([first]) => first)).toStrictEqual(warned ? ["ui prefs load failed"] : []);
  });

  it("saves a new basemap once, with the 3D mode beside it", async () => {
    bridge().answer("ui_prefs_set", null);
    await state().setBasemapId("gmaps");
    await state().setBasemapId("gmaps");
    expect(activities(bridge())).toStrictEqual([{ action: "map.basemap", detail: { id: "gmaps" } }]);
    expect(sent(bridge())).toStrictEqual([{ cmd: "ui_prefs_set", args: { value: '{"basemapId":"gmaps","is3D":false}' } }]);
  });

  it("only warns when the preferences cannot be saved", async () => {
    bridge().fail("ui_prefs_set", { kind: "Io", message: "io: read-only" });
    await state().setIs3D(true);
    expect(state().is3D).toBe(true);
    expect(activities(bridge())).toStrictEqual([{ action: "map.3d", detail: { on: true } }]);
    expect(fixture.warnings().map(([first]) => first)).toStrictEqual(["ui prefs save failed"]);
    expect(state().lastError).toBeNull();
  });
});

describe("dialog memory", () => {
  const memory = {
    leak: {
      sourceLayerId: 1,
      windLayerId: null,
      boundaryLayerId: null,
      outputName: "flight_leaks_300",
      overrides: { thresholdPpmM: 300 },
      busy: false,
      error: null,
    },
    wind: null,
    lateral: {
      sourceLayerId: 2,
      outputName: "",
      skipInvalid: true,
      busy: false,
      error: null,
      result: { outputLayerId: 5, outputLayerName: "x", rowCount: 4, skippedCount: 0, meanOffsetM: 0, maxOffsetM: 0, meanBearingDeg: 0 },
    },
    trackSegmentation: null,
    plume: { sourceLayerId: 1, windLayerId: 2, plumeLayerId: 3, nPlanes: 5, bufferM: 15, busy: false, error: null },
  };

  function openWith(text: string | null) {
    bridge()
      .answer("project_open", ({ path }) => ({ dir: path, schemaVersion: 2 }))
      .answer("project_recent", [])
      .answer("layer_list", [])
      .answer("ui_dialog_memory_get", text);
    return state().openProject("/p");
  }

  it("loads the five memories, null where a member is missing", async () => {
    const { plume: _plume, ...withoutPlume } = memory;
    await openWith(JSON.stringify(withoutPlume));
    expect([
      state().leakDialogMemory,
      state().windDialogMemory,
      state().lateralDialogMemory,
      state().trackSegmentationDialogMemory,
      state().plumeDialogMemory,
    ]).toStrictEqual([memory.leak, null, memory.lateral, null, null]);
  });

  it.each(["{not json", "[1", "7"])("leaves the memories as they were for %s, with no toast", async (text) => {
    await openWith(text);
    expect(state().leakDialogMemory).toBeNull();
    expect(state().lastError).toBeNull();
    expect(bridge().callsOf("analytics_event")).toStrictEqual([]);
  });

  it("saves nothing without a project", async () => {
    await state().saveDialogMemory();
    expect(bridge().calls).toStrictEqual([]);
  });

  it("saves the five members in order", async () => {
    bridge().answer("ui_dialog_memory_set", null);
    AppStore.setState({
      active: { dir: "/p" },
      leakDialogMemory: memory.leak,
      windDialogMemory: memory.wind,
      lateralDialogMemory: memory.lateral,
      trackSegmentationDialogMemory: memory.trackSegmentation,
      plumeDialogMemory: memory.plume,
    });
    await state().saveDialogMemory();
    const [call] = bridge().callsOf("ui_dialog_memory_set");
    const value = (call.args as { value: string }).value;
    expect(Object.keys(JSON.parse(value))).toStrictEqual(["leak", "wind", "lateral", "trackSegmentation", "plume"]);
    expect(JSON.parse(value)).toStrictEqual(memory);
  });

  it("shows a failed save in the toast", async () => {
    bridge().fail("ui_dialog_memory_set", { kind: "NoActiveProject", message: "no project is currently open" });
    AppStore.setState({ active: { dir: "/p" } });
    await state().saveDialogMemory();
    expect(state().lastError?.kind).toBe("NoActiveProject");
  });
});

describe("styles and ranges", () => {
  it("clamps what it stores and wraps what it reads", () => {
    state().setPlumeColorIdx(1, 12);
    state().setPlumeLineWidth(1, 0);
    state().setPlumeLineWidth(2, 20);
    state().setLayerOpacity(1, 1.5);
    state().setLayerOpacity(2, -1);
    expect(state().plumeColorIdx).toStrictEqual({ 1: 8 });
    expect(state().plumeLineWidth).toStrictEqual({ 1: 1, 2: 8 });
    expect(state().layerOpacity).toStrictEqual({ 1: 1, 2: 0 });
    expect(colourAt(12)).toBe(COLOURS[3]);
    expect(COLOURS.map((colour) => colour.label)).toStrictEqual([
      "Black", "Blue", "Red", "Green", "Orange", "Purple", "Cyan", "Pink", "Yellow",
    ]);
  });

  it.each([
    { name: "success", answer: (b: ReturnType<typeof bridge>) => b.answer("layer_set_sensor_style", null), error: null },
    {
      name: "failure",
      answer: (b: ReturnType<typeof bridge>) => b.fail("layer_set_sensor_style", { kind: "Core", message: "core: x" }),
      error: { kind: "Core", message: "core: x" },
    },
  ])("sends the whole sensor style, shows it first and reloads after $name", async ({ answer, error }) => {
    const layer = layerSummary(3, "sensor", {
      sensorStrokeColor: "#ff0000",
      sensorStrokeWidth: 2,
      sensorFillEnabled: true,
      sensorRadiusMode: "meters",
      sensorRadiusMeters: null,
    });
    AppStore.setState({ active: { dir: "/p" }, layers: [layer] });
    bridge().answer("layer_list", [layer]);
    answer(bridge());
    let shownBeforeSending: string | null | undefined;
    bridge().answer("layer_set_sensor_style", () => {
      shownBeforeSending = state().layers[0].sensorStrokeColor;
      if (error) return Promise.reject(error);
      return null;
    });
    await state().setSensorStyle(3, { strokeColor: undefined });
    expect(sent(bridge())).toStrictEqual([
      {
        cmd: "layer_set_sensor_style",
        args: { layerId: 3, strokeColor: null, strokeWidth: 2, fillEnabled: true, radiusMode: "meters", radiusMeters: null },
      },
      { cmd: "layer_list", args: {} },
    ]);
    expect(shownBeforeSending).toBeNull();
    expect(state().lastError).toStrictEqual(error);
  });

  it("keeps a flipped label flag when the back end refuses it", async () => {
    bridge().fail("layer_set_annotation_visible", "Command layer_set_annotation_visible not found");
    AppStore.setState({ active: { dir: "/p" } });
    expect(await state().toggleWindAnnotation(2)).toBe(false);
    expect(state().windAnnotationVisible).toStrictEqual({ 2: true });
    expect(state().lastError).toStrictEqual({ kind: "Unknown", message: "Command layer_set_annotation_visible not found" });
  });

  it("fetches a colour range once per signature", async () => {
    AppStore.setState({ active: { dir: "/p" }, layers: [layerSummary(3, "sensor", { rowCount: 50 })] });
    bridge().answer("layer_value_quantiles", { min: 2, max: 80 });
    await state().refreshLayerDataRange(3);
    await state().refreshLayerDataRange(3);
    expect(sent(bridge())).toStrictEqual([
      { cmd: "layer_value_quantiles", args: { layerId: 3, quantiles: [0, 1], attr: "value" } },
    ]);
    expect(state().layerDataRange).toStrictEqual({ 3: { min: 2, max: 80 } });
    expect(state().layerDataRangeSig).toStrictEqual({ 3: "value|50|0" });
  });

  it("keeps a layer without values as an empty range, without an error", async () => {
    AppStore.setState({ active: { dir: "/p" }, layers: [layerSummary(4, "leaks", { rowCount: 0 })] });
    bridge().answer("layer_value_quantiles", null);
    await state().refreshLayerDataRange(4);
    expect(state().layerDataRange).toStrictEqual({ 4: { min: null, max: null } });
    expect(state().lastError).toBeNull();
  });

  it.each([
    { name: "the attribute changed", change: () => state().setSensorColorAttr("altitude") },
    { name: "the layer is gone", change: () => AppStore.setState({ layers: [] }) },
    {
      name: "another project opened",
      change: () => {
        bridge()
          .answer("project_open", ({ path }) => ({ dir: path, schemaVersion: 2 }))
          .answer("project_recent", [])
          .answer("layer_list", [layerSummary(3, "sensor", { rowCount: 50 })])
          .answer("ui_dialog_memory_get", null);
        return state().openProject("/b");
      },
    },
  ])("drops a range that arrives after $name", async ({ change }) => {
    AppStore.setState({ active: { dir: "/p" }, layers: [layerSummary(3, "sensor", { rowCount: 50 })] });
    const answer = deferred<unknown>();
    bridge().answer("layer_value_quantiles", () => answer.promise);
    const refreshing = state().refreshLayerDataRange(3);
    await vi.waitFor(() => expect(bridge().callsOf("layer_value_quantiles")).toHaveLength(1));
    await change();
    answer.resolve({ min: 2, max: 80 });
    await refreshing;
    expect(state().layerDataRange).toStrictEqual({});
    expect(state().layerDataRangeSig).toStrictEqual({});
  });
});
