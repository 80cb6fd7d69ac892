// @vitest-environment jsdom
// Layer visibility and file selection, and the edits that bump the
// revisions the map watches.
import { describe, expect, it } from "vitest";
import type { LayerKind } from "../../src/api";
import { AppStore } from "../../src/store";
import { activities, layerSummary, sent, sourceFile, useStoreFixture } from "./store_testing";

const fixture = useStoreFixture();
const bridge = () => fixture.bridge();
const state = () => AppStore.getState();

function withLayers(...layers: ReturnType<typeof layerSummary>[]) {
  AppStore.setState({ active: { dir: "/p" }, layers });
  bridge().answer("layer_list", layers).answer("layer_set_visibility", null).answer("layer_files", []);
}

describe("visibility and selection", () => {
  it.each([
    { visible: true, selection: undefined },
    { visible: false, selection: [] },
  ])("setting the current visibility $visible sends nothing and selects $selection", async ({ visible, selection }) => {
    withLayers(layerSummary(3, "sensor", { visible }));
    AppStore.setState({ fileSelection: { 3: [1] } });
    await state().setLayerVisible(3, visible);
    expect(bridge().calls).toStrictEqual([]);
    expect(state().fileSelection[3]).toStrictEqual(selection);
  });

  it("records, sends, reloads, then changes the selection", async () => {
    withLayers(layerSummary(3, "wind", { visible: true }));
    AppStore.setState({ fileSelection: { 3: [1] } });
    const order: string[] = [];
    AppStore.subscribe((next, previous) => {
      if (next.fileSelection !== previous.fileSelection) order.push("selection");
    });
    bridge().answer("layer_list", () => {
      order.push("layer_list");
      return [layerSummary(3, "wind", { visible: false })];
    });
    await state().setLayerVisible(3, false);
    expect(activities(bridge())).toStrictEqual([
      { action: "layer.visibility", detail: { layerId: 3, kind: "wind", visible: false } },
    ]);
    expect(sent(bridge())).toStrictEqual([
      { cmd: "layer_set_visibility", args: { layerId: 3, visible: false } },
      { cmd: "layer_list", args: {} },
    ]);
    expect(order).toStrictEqual(["layer_list", "selection"]);
    expect(state().fileSelection[3]).toStrictEqual([]);
  });

  it("ignores a layer it does not know", async () => {
    withLayers();
    await state().setLayerVisible(9, false);
    expect(bridge().calls).toStrictEqual([]);
  });

  it.each([
    { name: "the last selected file off hides a sensor layer", kind: "sensor", visible: true, selection: [2], toggle: 2, sends: [false] },
    { name: "a file on shows it again", kind: "sensor", visible: false, selection: [], toggle: 2, sends: [true] },
    { name: "one of several files off keeps it shown", kind: "leaks", visible: true, selection: undefined, toggle: 1, sends: [] },
    { name: "a wind layer's toggles send nothing", kind: "wind", visible: true, selection: [2], toggle: 2, sends: [] },
  ] as { name: string; kind: LayerKind; visible: boolean; selection?: number[]; toggle: number; sends: boolean[] }[])(
    "toggling $name",
    async ({ kind, visible, selection, toggle, sends }) => {
      withLayers(layerSummary(3, kind, { visible }));
      AppStore.setState({
        files: { 3: [sourceFile(1), sourceFile(2)] },
        fileSelection: selection === undefined ? {} : { 3: selection },
      });
      await state().toggleFileSelection(3, toggle);
      expect(bridge().callsOf("layer_set_visibility").map((call) => (call.args as { visible: boolean }).visible)).toStrictEqual(
        sends,
      );
    },
  );

  it("stores a selection sorted and without repeats", () => {
    state().setFileSelection(3, [5, 2, 5]);
    expect(state().fileSelection[3]).toStrictEqual([2, 5]);
  });
});

describe("layer commands", () => {
  it("deletes a layer as a foreground job, then reloads the layers", async () => {
    withLayers(layerSummary(4, "wind"));
    const labels: string[] = [];
    bridge().answer("layer_delete", () => {
      labels.push(...Object.values(state().jobs).map((job) => job.label));
      return null;
    });
    expect(await state().deleteLayer(4)).toBe(true);
    expect(labels).toStrictEqual(["Deleting layer…"]);
    expect(sent(bridge()).map((call) => call.cmd)).toStrictEqual(["layer_delete", "layer_list"]);
  });

  it.each([
    { name: "deleting", run: () => state().deleteLayer(4), failed: false },
    { name: "exporting", run: () => state().exportLayer(4, "csv", "/out/a.csv"), failed: null },
  ])("shows a failure of $name in the toast and leaves no job", async ({ run, failed }) => {
    withLayers(layerSummary(4, "wind"));
    expect(await run()).toBe(failed);
    expect(state().lastError?.message).toMatch(/^Command layer_(delete|export) not found$/);
    expect(state().jobs).toStrictEqual({});
    expect(state().activeForegroundId).toBeNull();
  });
});

describe("revisions", () => {
  it.each([
    { kind: "sensor", key: "sensorDataRev" },
    { kind: "leaks", key: "sensorDataRev" },
    { kind: "wind", key: "windDataRev" },
    { kind: "boundaries", key: "boundariesRev" },
    { kind: "plumes", key: "plumesRev" },
  ] as const)("deleting files of a $kind layer bumps $key and reloads", async ({ kind, key }) => {
    withLayers(layerSummary(4, kind));
    bridge().answer("layer_delete_files", 2);
    AppStore.setState({ files: { 4: [sourceFile(1), sourceFile(2), sourceFile(3)] }, fileSelection: { 4: [3, 1] }, [key]: { 4: 1 } });
    expect(await state().deleteSelectedFiles(4)).toBe(2);
    expect(sent(bridge())).toStrictEqual([
      { cmd: "layer_delete_files", args: { layerId: 4, fileIdxs: [3, 1] } },
      { cmd: "layer_list", args: {} },
      { cmd: "layer_files", args: { layerId: 4 } },
    ]);
    expect(state()[key]).toStrictEqual({ 4: 2 });
    const others = ["sensorDataRev", "windDataRev", "boundariesRev", "plumesRev"].filter((other) => other !== key);
    for (const other of others) expect(state()[other as typeof key]).toStrictEqual({});
    expect(state().fileSelection).toStrictEqual({});
    expect(state().jobs).not.toStrictEqual({});
  });

  it("deletes nothing without files and returns null", async () => {
    withLayers(layerSummary(4, "sensor"));
    AppStore.setState({ files: { 4: [] } });
    expect(await state().deleteSelectedFiles(4)).toBeNull();
    expect(bridge().calls).toStrictEqual([]);
    expect(state().jobs).toStrictEqual({});
  });

  it("adds a leak point with latitude and longitude by name and refreshes its layer", async () => {
    withLayers(layerSummary(4, "leaks", { rowCount: 3 }));
    bridge().answer("leak_point_add", 7).answer("layer_value_quantiles", { min: 1, max: 9 });
    expect(await state().addLeakAtPoint(4, 8.5, 50.1)).toBe(7);
    expect(sent(bridge())).toStrictEqual([
      { cmd: "leak_point_add", args: { layerId: 4, lat: 50.1, lon: 8.5, value: null, altitude: null } },
      { cmd: "layer_list", args: {} },
      { cmd: "layer_files", args: { layerId: 4 } },
      { cmd: "layer_value_quantiles", args: { layerId: 4, quantiles: [0, 1], attr: "value" } },
    ]);
    expect(state().sensorDataRev).toStrictEqual({ 4: 1 });
  });

  it("adds a boundary, bumps its revision and returns the idx", async () => {
    withLayers(layerSummary(5, "boundaries"));
    bridge().answer("boundary_add", 3);
    const ring: [number, number][] = [
      [8, 50],
      [8.1, 50],
      [8, 50.1],
      [8, 50],
    ];
    expect(await state().boundaryAdd(5, [ring])).toBe(3);
    expect(bridge().callsOf("boundary_add")[0].args).toStrictEqual({ layerId: 5, name: null, rings: [ring] });
    expect(state().boundariesRev).toStrictEqual({ 5: 1 });
    expect(bridge().callsOf("layer_list")).toHaveLength(1);
  });

  it("fails an edit into the toast with its failure value and no bump", async () => {
    withLayers(layerSummary(5, "plumes"));
    bridge().fail("plume_delete", "Command plume_delete not found");
    expect(await state().plumeDelete(5, 0)).toBe(false);
    expect(state().lastError).toStrictEqual({ kind: "Unknown", message: "Command plume_delete not found" });
    expect(state().plumesRev).toStrictEqual({});
  });

  it("resets nothing for an empty list of plumes", async () => {
    expect(await state().plumeResetDerived(2, [])).toBe(true);
    expect(bridge().calls).toStrictEqual([]);
  });

  it("counts zoom requests from 1", () => {
    state().zoomToLayer(4);
    expect(state().zoomRequest).toStrictEqual({ layerId: 4, seq: 1 });
    state().zoomToLayer(4);
    expect(state().zoomRequest).toStrictEqual({ layerId: 4, seq: 2 });
  });

  it.each([
    { kind: "boundaries", edits: true },
    { kind: "plumes", edits: true },
    { kind: "leaks", edits: true },
    { kind: "sensor", edits: false },
    { kind: "wind", edits: false },
  ] as const)("edits the shapes of a $kind layer: $edits", ({ kind, edits }) => {
    withLayers(layerSummary(6, kind));
    state().toggleEditShapes(6);
    expect(state().editingLayerId).toBe(edits ? 6 : null);
    state().toggleEditShapes(6);
    expect(state().editingLayerId).toBeNull();
  });

  it.each([
    {
      name: "its deletion through the window",
      end: async () => {
        bridge().answer("layer_delete", null).answer("layer_list", []);
        await state().deleteLayer(6);
      },
    },
    {
      name: "a list without it, the layer deleted elsewhere",
      end: async () => {
        bridge().answer("layer_list", [layerSummary(7, "plumes")]);
        await state().refreshLayers();
      },
    },
    {
      name: "a deletion whose list cannot be read",
      end: async () => {
        bridge().answer("layer_delete", null).answer("layer_list", () => {
          throw { kind: "Internal", message: "internal: no list" };
        });
        await state().deleteLayer(6);
      },
    },
  ])("ends the editing of a layer on $name", async ({ end }) => {
    withLayers(layerSummary(6, "plumes"), layerSummary(7, "plumes"));
    state().toggleEditShapes(6);
    expect(state().editingLayerId).toBe(6);
    await end();
    expect(state().editingLayerId).toBeNull();
  });

  it("keeps the editing through a list that still holds the layer, or the deletion of another", async () => {
    withLayers(layerSummary(6, "plumes"), layerSummary(7, "plumes"));
    state().toggleEditShapes(6);
    await state().refreshLayers();
    bridge().answer("layer_delete", null).answer("layer_list", [layerSummary(6, "plumes")]);
    await state().deleteLayer(7);
    expect(state().editingLayerId).toBe(6);
  });

  it("rebuilds the four label maps from the stored flags", async () => {
    AppStore.setState({ sensorAnnotationVisible: { 9: true } });
    bridge().answer("layer_list", [
      layerSummary(1, "plumes", { annotationVisible: true }),
      layerSummary(2, "wind", { annotationVisible: true }),
      layerSummary(3, "leaks", { annotationVisible: true }),
      layerSummary(4, "boundaries", { annotationVisible: true }),
      layerSummary(5, "sensor", { annotationVisible: false }),
      layerSummary(6, "sensor", { annotationVisible: null }),
    ]);
    await state().refreshLayers();
    expect(state().plumeAnnotationVisible).toStrictEqual({ 1: true });
    expect(state().windAnnotationVisible).toStrictEqual({ 2: true });
    expect(state().sensorAnnotationVisible).toStrictEqual({ 3: true });
    expect(state().boundaryAnnotationVisible).toStrictEqual({ 4: true });
  });
});
