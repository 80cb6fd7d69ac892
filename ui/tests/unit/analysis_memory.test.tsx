// @vitest-environment jsdom
// The wind, plume, lateral and survey-line dialogs side by side: what each
// opens with, the name that follows the source, what the project remembers
// of a run or a closing, and that Escape closes none of them.
import { act } from "react";
import { describe, expect, it } from "vitest";
import type { LayerSummary } from "../../src/api";
import { AppShell } from "../../src/app";
import { AppStore, type AppState } from "../../src/store";
import { layerSummary, useStoreFixture } from "./store_testing";
import { byLabel, click, press, render, settle, useQuietConsoleErrors } from "./view_testing";

const fixture = useStoreFixture();
const bridge = () => fixture.bridge();
const state = () => AppStore.getState();

useQuietConsoleErrors();

const flight = layerSummary(1, "sensor", { name: "flight", rowCount: 1234, sensorType: "tdlas" });
const tripod = layerSummary(2, "wind", { name: "tripod", rowCount: 1440 });
const plumes = layerSummary(3, "plumes", { name: "plumes" });
const second = layerSummary(4, "sensor", { name: "second", rowCount: 10 });
const layers = [flight, tripod, plumes, second];

type MemoryKey = "wind" | "plume" | "lateral" | "trackSegmentation";

interface DialogCase {
  name: MemoryKey;
  window: string;
  menuButton: string;
  open(): void;
  close(): void;
  run(): Promise<unknown>;
  record(): object | null;
  memory(): object | null;
  command: string;
  answer: unknown;
  // The record of a first opening in the fixture project.
  first: object;
  // Changes that a later opening must restore, and the record they give.
  choose(): void;
  chosen: object;
  // What the memory holds after the run, when it is more than the choices.
  remembered?: object;
  // Setting the source to `second`, and the name that follows, if any.
  setSource?(id: number): void;
  secondName?: string;
  // The layer whose deletion a reopening must notice, and the key it clears.
  deleted: { layerId: number; key: string };
}

const result = { outputLayerId: 9, outputLayerName: "out" };
const lateralResult = { ...result, rowCount: 4, skippedCount: 0, meanOffsetM: 0.1, maxOffsetM: 0.2, meanBearingDeg: 10 };

const cases: DialogCase[] = [
  {
    name: "wind",
    window: "wind-estimation-dialog",
    menuButton: "workflow-wind",
    open: () => state().openWindDialog(),
    close: () => state().closeWindDialog(),
    run: () => state().runWindEstimation(),
    record: () => state().windDialog,
    memory: () => state().windDialogMemory,
    command: "algo_wind_estimation",
    answer: { ...result, windowCount: 1, meanSpeedMs: 3, meanDirectionDeg: 90, windowLengthSUsed: 600, attempts: 1 },
    first: { sourceLayerId: 1, outputName: "flight_wind", overrides: {}, busy: false, error: null },
    choose() {
      state().setWindOutputName("gusts");
      state().updateWindOverrides({ windSpeedCorrection: 1.15, minTiltDeg: 2 });
    },
    chosen: { sourceLayerId: 1, outputName: "gusts", overrides: { windSpeedCorrection: 1.15, minTiltDeg: 2 }, busy: false, error: null },
    setSource: (id) => state().setWindSourceLayer(id),
    secondName: "second_wind",
    deleted: { layerId: 1, key: "sourceLayerId" },
  },
  {
    name: "plume",
    window: "plume-dialog",
    menuButton: "workflow-plume-q",
    open: () => state().openPlumeDialog(),
    close: () => state().closePlumeDialog(),
    run: () => state().runPlumeQ(),
    record: () => state().plumeDialog,
    memory: () => state().plumeDialogMemory,
    command: "algo_plume_q",
    answer: { plumeLayerId: 3, plumeLayerName: "plumes", windSpeedMs: 3, windDirectionDeg: 90, shapes: [] },
    first: { sourceLayerId: null, windLayerId: null, plumeLayerId: null, nPlanes: 10, bufferM: 15, busy: false, error: null },
    choose() {
      state().setPlumeSourceLayer(1);
      state().setPlumeWindLayer(2);
      state().setPlumeLayer(3);
      state().setPlumeNPlanes(20);
      state().setPlumeBuffer(7.5);
    },
    chosen: { sourceLayerId: 1, windLayerId: 2, plumeLayerId: 3, nPlanes: 20, bufferM: 7.5, busy: false, error: null },
    deleted: { layerId: 2, key: "windLayerId" },
  },
  {
    name: "lateral",
    window: "lateral-correction-dialog",
    menuButton: "workflow-lateral",
    open: () => state().openLateralDialog(),
    close: () => state().closeLateralDialog(),
    run: () => state().runLateralCorrection(),
    record: () => state().lateralDialog,
    memory: () => state().lateralDialogMemory,
    command: "algo_lateral_correction",
    answer: lateralResult,
    first: { sourceLayerId: 1, outputName: "flight_corrected", skipInvalid: true, busy: false, error: null, result: null },
    choose() {
      state().setLateralSourceLayer(4);
      state().setLateralOutputName("straight");
      state().setLateralSkipInvalid(false);
    },
    chosen: { sourceLayerId: 4, outputName: "straight", skipInvalid: false, busy: false, error: null, result: null },
    // The lateral window stays open on its figures; closing it remembers them.
    remembered: { sourceLayerId: 4, outputName: "straight", skipInvalid: false, busy: false, error: null, result: lateralResult },
    setSource: (id) => state().setLateralSourceLayer(id),
    secondName: "second_corrected",
    deleted: { layerId: 4, key: "sourceLayerId" },
  },
  {
    name: "trackSegmentation",
    window: "track-segmentation-dialog",
    menuButton: "workflow-survey-lines",
    open: () => state().openTrackSegmentationDialog(),
    close: () => state().closeTrackSegmentationDialog(),
    run: () => state().runTrackSegmentation(),
    record: () => state().trackSegmentationDialog,
    memory: () => state().trackSegmentationDialogMemory,
    command: "algo_track_segmentation",
    answer: { ...result, rowCount: 4, patternCount: 1, scanLineCount: 2, unclassifiedCount: 0, fileCount: 1 },
    first: { sourceLayerId: 1, outputName: "flight_tracks", busy: false, error: null },
    choose: () => state().setTrackSegmentationOutputName("  "),
    chosen: { sourceLayerId: 1, outputName: "  ", busy: false, error: null },
    setSource: (id) => state().setTrackSegmentationSourceLayer(id),
    secondName: "second_tracks",
    deleted: { layerId: 1, key: "sourceLayerId" },
  },
];

function project(list: LayerSummary[] = layers): void {
  AppStore.setState({ active: { dir: "/p" }, layers: list });
}

function answerRuns(): void {
  for (const entry of cases) bridge().answer(entry.command, entry.answer);
  bridge().answer("layer_list", layers).answer("ui_dialog_memory_set", null);
}

const savedMemory = (call = -1) =>
  JSON.parse((bridge().callsOf("ui_dialog_memory_set").at(call)!.args as { value: string }).value) as Record<string, unknown>;

describe("analysis dialog presets and memory", () => {
  it.each(cases)("$name: a first opening takes the first sensor layer and its name, or nothing", (entry) => {
    project();
    entry.open();
    expect(entry.record()).toStrictEqual(entry.first);
  });

  it.each(cases)("$name: changes nothing and sends nothing while closed", async (entry) => {
    project();
    const before = state();
    entry.choose();
    entry.setSource?.(4);
    entry.close();
    expect(await entry.run()).toBeNull();
    expect(state()).toBe(before);
    expect(bridge().calls).toStrictEqual([]);
  });

  it.each(cases.filter((entry) => entry.setSource))("$name: a new source replaces the name", (entry) => {
    project();
    entry.open();
    entry.choose();
    entry.setSource!(4);
    expect(entry.record()).toMatchObject({ sourceLayerId: 4, outputName: entry.secondName });
    entry.setSource!(1);
    expect(entry.record()).toMatchObject({ sourceLayerId: 1, outputName: (entry.first as { outputName?: string }).outputName });
  });

  it.each(cases)("$name: reopening after a run restores its choices, and a deleted layer comes back not chosen", async (entry) => {
    answerRuns();
    project();
    entry.open();
    entry.choose();
    expect(await entry.run()).toStrictEqual(entry.answer);
    if (entry.name === "lateral") entry.close();
    expect(entry.record()).toBeNull();
    expect(entry.memory()).toStrictEqual(entry.remembered ?? entry.chosen);

    entry.open();
    expect(entry.record()).toStrictEqual(entry.chosen);
    entry.close();

    project(layers.filter((layer) => layer.id !== entry.deleted.layerId));
    entry.open();
    expect(entry.record()).toStrictEqual({ ...entry.chosen, [entry.deleted.key]: null });
  });

  it("keeps a lateral run's figures in the memory but opens without them", async () => {
    answerRuns();
    project();
    state().openLateralDialog();
    await state().runLateralCorrection();
    expect(state().lateralDialog?.result).toStrictEqual(lateralResult);
    state().closeLateralDialog();
    await settle();
    expect(savedMemory().lateral).toStrictEqual({ ...cases[2].first, result: lateralResult });
    state().openLateralDialog();
    expect(state().lateralDialog).toStrictEqual(cases[2].first);
  });

  it.each(cases)("$name: Cancel saves all five members, and Escape leaves the window open", async (entry) => {
    bridge().answer("ui_dialog_memory_set", null).answer("layer_value_quantiles", null);
    project();
    render(<AppShell />);
    await click(entry.menuButton);
    expect(byLabel(entry.window)).not.toBeNull();
    await press("Escape");
    expect(byLabel(entry.window)).not.toBeNull();
    expect(byLabel(`${entry.window}-close`)).toBeNull();

    act(() => entry.choose());
    const chosen = entry.record();
    const cancel = [...document.querySelectorAll<HTMLButtonElement>(".modal-footer button")].find(
      (button) => button.textContent === "Cancel",
    )!;
    act(() => cancel.click());
    await settle();
    expect(byLabel(entry.window)).toBeNull();
    const saved = savedMemory();
    expect(Object.keys(saved)).toStrictEqual(["leak", "wind", "lateral", "trackSegmentation", "plume"]);
    expect(saved).toStrictEqual({ leak: null, wind: null, lateral: null, trackSegmentation: null, plume: null, [entry.name]: chosen });
  });

  it.each(cases)("$name: a run that ends in another project stores and saves nothing there", async (entry) => {
    let finish!: (value: unknown) => void;
    bridge()
      .answer(entry.command, () => new Promise((resolve) => (finish = resolve)))
      .answer("layer_list", layers)
      .answer("ui_dialog_memory_set", null)
      .answer("project_open", (args: Record<string, unknown>) => ({ dir: args.path, schemaVersion: 2 }))
      .answer("project_recent", [])
      .answer("ui_dialog_memory_get", null);
    project();
    entry.open();
    entry.choose();
    const outcome = entry.run();
    await state().openProject("/other");
    bridge().clear();
    finish(entry.answer);
    expect(await outcome).toBeNull();
    expect(bridge().calls.filter((call) => call.cmd !== "record_activity")).toStrictEqual([]);
    expect([entry.record(), entry.memory(), (state() as AppState).active?.dir]).toStrictEqual([null, null, "/other"]);
  });
});
