// @vitest-environment jsdom
// The leak detection dialog: its presets from the layers or the project's
// memory, the choices and the fields, the run, and what the window shows.
import { act } from "react";
import { describe, expect, it } from "vitest";
import type { LayerSummary } from "../../src/api";
import { readOverride } from "../../src/analysis";
import { AppShell } from "../../src/app";
import { AppStore, type LeakDialogState } from "../../src/store";
import { activities, deferred, layerSummary, sent, useStoreFixture } from "./store_testing";
import { byLabel, click, press, render, settle, type, useQuietConsoleErrors } from "./view_testing";

const fixture = useStoreFixture();
const bridge = () => fixture.bridge();
const state = () => AppStore.getState();

useQuietConsoleErrors();

const flight = layerSummary(1, "sensor", { name: "flight", rowCount: 1234 });
const wind = layerSummary(2, "wind", { name: "anemometer" });
const sites = layerSummary(3, "boundaries", { name: "sites" });
const second = layerSummary(4, "sensor", { name: "second", rowCount: 10 });

function project(layers: LayerSummary[], memory: LeakDialogState | null = null): void {
  AppStore.setState({ active: { dir: "/p" }, layers, leakDialogMemory: memory });
}

const memoryOf = (patch: Partial<LeakDialogState>): LeakDialogState => ({
  sourceLayerId: 1,
  windLayerId: 2,
  boundaryLayerId: 3,
  outputName: "kept",
  overrides: { thresholdPpmM: 250 },
  busy: false,
  error: null,
  ...patch,
});

describe("presets", () => {
  it.each([
    {
      name: "first opening",
      layers: [flight, wind, sites],
      memory: null,
      layerId: undefined,
      expected: {
        sourceLayerId: 1,
        windLayerId: 2,
        boundaryLayerId: 3,
        outputName: "flight_leaks_300",
        overrides: { thresholdPpmM: 300, dbscanEpsM: 15 },
      },
    },
    {
      name: "a remembered wind of none",
      layers: [flight, wind, sites],
      memory: memoryOf({ windLayerId: null }),
      layerId: undefined,
      expected: { sourceLayerId: 1, windLayerId: null, boundaryLayerId: 3, outputName: "kept", overrides: { thresholdPpmM: 250 } },
    },
    {
      name: "a remembered source that was deleted",
      layers: [flight, wind, second],
      memory: memoryOf({ sourceLayerId: 9, boundaryLayerId: 3 }),
      layerId: undefined,
      expected: { sourceLayerId: null, windLayerId: 2, boundaryLayerId: null, outputName: "kept", overrides: { thresholdPpmM: 250 } },
    },
    {
      name: "a remembered empty name",
      layers: [flight],
      memory: memoryOf({ outputName: "", windLayerId: null, boundaryLayerId: null }),
      layerId: undefined,
      expected: { sourceLayerId: 1, windLayerId: null, boundaryLayerId: null, outputName: "", overrides: { thresholdPpmM: 250 } },
    },
    {
      name: "a given layer that is not a sensor layer",
      layers: [flight, wind, sites],
      memory: null,
      layerId: 2,
      expected: {
        sourceLayerId: null,
        windLayerId: 2,
        boundaryLayerId: 3,
        outputName: "",
        overrides: { thresholdPpmM: 300, dbscanEpsM: 15 },
      },
    },
    {
      name: "a given sensor layer over the remembered one",
      layers: [flight, second],
      memory: memoryOf({ windLayerId: null, boundaryLayerId: null }),
      layerId: 4,
      expected: { sourceLayerId: 4, windLayerId: null, boundaryLayerId: null, outputName: "kept", overrides: { thresholdPpmM: 250 } },
    },
  ])("$name", ({ layers, memory, layerId, expected }) => {
    project(layers, memory);
    state().openLeakDialog(layerId);
    expect(state().leakDialog).toStrictEqual({ ...expected, busy: false, error: null });
  });

  it("copies the remembered overrides rather than sharing them", () => {
    const memory = memoryOf({});
    project([flight, wind, sites], memory);
    state().openLeakDialog();
    state().updateLeakOverrides({ thresholdPpmM: 100 });
    expect(memory.overrides).toStrictEqual({ thresholdPpmM: 250 });
  });

  it("changes nothing through any setter while the dialog is closed", async () => {
    project([flight, wind, sites]);
    const before = state();
    state().setLeakSourceLayer(1);
    state().setLeakWindLayer(2);
    state().setLeakBoundaryLayer(3);
    state().setLeakOutputName("x");
    state().updateLeakOverrides({ thresholdPpmM: 1 });
    state().closeLeakDialog();
    expect(await state().runLeakDetection()).toBeNull();
    expect(state()).toBe(before);
    expect(bridge().calls).toStrictEqual([]);
  });
});

describe("name and fields", () => {
  it.each([
    { steps: [{ threshold: 250 }], name: "flight_leaks_300" },
    { steps: [{ threshold: 250 }, { source: 1 }], name: "flight_leaks_250" },
    { steps: [{ threshold: 250.5 }, { source: 1 }], name: "flight_leaks_250.5" },
    { steps: [{ threshold: undefined }, { source: 1 }], name: "flight_leaks_300" },
    { steps: [{ source: 4 }], name: "second_leaks_300" },
  ])("$steps gives $name", ({ steps, name }) => {
    project([flight, second]);
    state().openLeakDialog();
    for (const step of steps) {
      if ("threshold" in step) state().updateLeakOverrides({ thresholdPpmM: step.threshold });
      if ("source" in step && step.source !== undefined) state().setLeakSourceLayer(step.source);
    }
    expect(state().leakDialog?.outputName).toBe(name);
  });

  it.each([
    { text: " 250 ", count: false, value: 250 },
    { text: "", count: false, value: undefined },
    { text: "   ", count: false, value: undefined },
    { text: "1e999", count: false, value: undefined },
    { text: "abc", count: false, value: undefined },
    { text: "-0.5", count: false, value: -0.5 },
    { text: "2.6", count: true, value: 3 },
    { text: "2.5", count: true, value: 3 },
    { text: "2.4", count: true, value: 2 },
    { text: "0", count: true, value: 1 },
    { text: "-3", count: true, value: 1 },
  ])("reads $text (count: $count) as $value", ({ text, count, value }) => {
    expect(readOverride(text, count)).toBe(value);
  });

  it("sends no threshold once its field is cleared, and stores a count as a whole number", async () => {
    project([flight]);
    state().openLeakDialog();
    render(<AppShell />);
    type(byLabel("leak-thresholdPpmM") as HTMLInputElement, "");
    await click("leak-advanced-toggle");
    type(byLabel("leak-dbscanMinSamples") as HTMLInputElement, "2.6");
    expect(state().leakDialog?.overrides).toStrictEqual({ dbscanEpsM: 15, dbscanMinSamples: 3 });
    expect((byLabel("leak-dbscanMinSamples") as HTMLInputElement).value).toBe("3");
    act(() => state().setLeakSourceLayer(1));
    expect(state().leakDialog?.outputName).toBe("flight_leaks_300");
  });

  it("shows each field without an override empty, with its placeholder", async () => {
    project([flight]);
    state().openLeakDialog();
    act(() => state().updateLeakOverrides({ thresholdPpmM: undefined, dbscanEpsM: undefined }));
    render(<AppShell />);
    await click("leak-advanced-toggle");
    const fields = [...document.querySelectorAll<HTMLInputElement>('[aria-label="leak-detection-dialog"] input[type="number"]')];
    expect(fields.map((field) => [field.value, field.placeholder, field.step])).toStrictEqual(
      ["300", "15", "1", "1.0", "1.0", "120", "100", "0.5", "15"].map((placeholder) => ["", placeholder, "any"]),
    );
  });
});

describe("run", () => {
  const result = { outputLayerId: 7, outputLayerName: "flight_leaks_300", leakCount: 2, windDirectionDeg: null, windSpeedMs: null };

  function answerRun(): ReturnType<typeof deferred<unknown>> {
    const run = deferred<unknown>();
    bridge()
      .answer("algo_leak_detection", () => run.promise)
      .answer("layer_list", [flight, wind, sites, layerSummary(7, "leaks", { name: "flight_leaks_300" })])
      .answer("ui_dialog_memory_set", null);
    return run;
  }

  function openForRun(): void {
    project([flight, wind, sites]);
    state().openLeakDialog();
    state().setLeakWindLayer(null);
    state().setLeakOutputName("   ");
  }

  it("sends the choices, shows a job and busy state, and on success reloads, closes and remembers", async () => {
    const run = answerRun();
    openForRun();
    const atStart = state().leakDialog!;
    render(<AppShell />);
    await click("leak-run");

    expect(activities(bridge())).toStrictEqual([
      {
        action: "tool.leakDetection",
        detail: { sourceLayerId: 1, windLayerId: null, boundaryLayerId: 3, overrides: { thresholdPpmM: 300, dbscanEpsM: 15 } },
      },
    ]);
    const [call] = bridge().callsOf("algo_leak_detection");
    expect(JSON.stringify(call.args)).toBe(
      '{"sourceLayerId":1,"windLayerId":null,"boundaryLayerId":3,"outputLayerName":null,"overrides":{"thresholdPpmM":300,"dbscanEpsM":15}}',
    );
    expect(Object.values(state().jobs).map((job) => [job.label, job.status])).toStrictEqual([["Running leak detection…", "running"]]);
    expect(byLabel("leak-run")?.textContent).toBe("Running…");
    expect((byLabel("leak-run") as HTMLButtonElement).disabled).toBe(true);
    const cancel = [...document.querySelectorAll<HTMLButtonElement>(".modal-footer button")].find((b) => b.textContent === "Cancel")!;
    expect(cancel.disabled).toBe(true);
    await act(() => state().runLeakDetection());
    expect(bridge().callsOf("algo_leak_detection")).toHaveLength(1);

    run.resolve(result);
    await settle();
    // The layers panel asks for its colour ranges on its own.
    const commands = sent(bridge()).filter((call) => call.cmd !== "layer_value_quantiles");
    expect(commands.map((call) => call.cmd)).toStrictEqual(["algo_leak_detection", "layer_list", "ui_dialog_memory_set"]);
    expect(state().leakDialog).toBeNull();
    expect(byLabel("leak-detection-dialog")).toBeNull();
    expect(state().layers.map((layer) => layer.name)).toContain("flight_leaks_300");
    const saved = JSON.parse((bridge().callsOf("ui_dialog_memory_set")[0].args as { value: string }).value);
    expect(saved).toStrictEqual({ leak: atStart, wind: null, lateral: null, trackSegmentation: null, plume: null });
    expect(state().leakDialogMemory).toStrictEqual(atStart);
  });

  it("returns the result, and Cancel remembers the choices the same way", async () => {
    const run = answerRun();
    openForRun();
    const outcome = state().runLeakDetection();
    run.resolve(result);
    expect(await outcome).toStrictEqual(result);

    bridge().clear();
    state().openLeakDialog();
    state().setLeakBoundaryLayer(null);
    const chosen = state().leakDialog!;
    render(<AppShell />);
    act(() => [...document.querySelectorAll<HTMLButtonElement>(".modal-footer button")].find((b) => b.textContent === "Cancel")!.click());
    await settle();
    expect(state().leakDialog).toBeNull();
    const saved = JSON.parse((bridge().callsOf("ui_dialog_memory_set")[0].args as { value: string }).value);
    expect(saved.leak).toStrictEqual(chosen);
  });

  it("keeps the dialog and every choice with the back end's message on failure", async () => {
    const message = "internal: no rows exceed the threshold";
    bridge().fail("algo_leak_detection", { kind: "Internal", message });
    openForRun();
    const before = state().leakDialog!;
    render(<AppShell />);
    await click("leak-run");
    expect(state().leakDialog).toStrictEqual({ ...before, error: message });
    expect(byLabel("leak-error")?.textContent).toBe(message);
    expect(byLabel("leak-error")?.getAttribute("role")).toBe("alert");
    expect(state().jobs).toStrictEqual({});
    expect(bridge().callsOf("ui_dialog_memory_set")).toStrictEqual([]);
  });

  it("writes nothing into a project opened while it ran", async () => {
    const run = answerRun();
    bridge()
      .answer("project_open", (args: Record<string, unknown>) => ({ dir: args.path, schemaVersion: 2 }))
      .answer("project_recent", [])
      .answer("ui_dialog_memory_get", null);
    openForRun();
    const outcome = state().runLeakDetection();
    await state().openProject("/other");
    bridge().clear();
    run.resolve(result);
    expect(await outcome).toBeNull();
    expect(sent(bridge())).toStrictEqual([]);
    expect(state().active?.dir).toBe("/other");
    expect(state().leakDialogMemory).toBeNull();
  });

  it.each([
    { name: "no sensor layer", layers: [wind], memory: null },
    { name: "a remembered source that was deleted", layers: [flight, second], memory: memoryOf({ sourceLayerId: 9 }) },
  ])("keeps Run disabled and sends nothing with $name", async ({ layers, memory }) => {
    project(layers, memory);
    state().openLeakDialog();
    render(<AppShell />);
    expect((byLabel("leak-run") as HTMLButtonElement).disabled).toBe(true);
    expect(await state().runLeakDetection()).toBeNull();
    expect(bridge().callsOf("algo_leak_detection")).toStrictEqual([]);
    expect(activities(bridge())).toStrictEqual([]);
  });
});

describe("window", () => {
  it("shows the title, the layer lists, the name placeholder and the collapsed section", () => {
    project([flight, wind, sites, second]);
    state().openLeakDialog();
    render(<AppShell />);
    const window = byLabel("leak-detection-dialog")!;
    expect(window.classList.contains("leak-window")).toBe(true);
    expect(window.querySelector(".modal-title")?.textContent).toBe("Run leak detection");
    const options = (label: string) => [...(byLabel(label) as HTMLSelectElement).options].map((option) => [option.text, option.disabled]);
    expect(options("leak-source")).toStrictEqual([
      ["Pick a sensor layer…", true],
      ["flight (1,234 rows)", false],
      ["second (10 rows)", false],
    ]);
    expect(options("leak-wind")).toStrictEqual([
      ["— none (skip wind correction) —", false],
      ["anemometer", false],
    ]);
    expect(options("leak-boundary")).toStrictEqual([
      ["— none (keep all clusters) —", false],
      ["sites", false],
    ]);
    expect((byLabel("leak-output-name") as HTMLInputElement).placeholder).toBe("<source>_leaks_<threshold>");
    expect(byLabel("leak-advanced-toggle")?.textContent).toBe("▸ Advanced");
    expect(byLabel("leak-advanced-toggle")?.getAttribute("aria-expanded")).toBe("false");
    expect(byLabel("leak-dbscanMinSamples")).toBeNull();
  });

  it("lists the seven advanced fields in order, and stays expanded across closing and opening", async () => {
    bridge().answer("ui_dialog_memory_set", null);
    project([flight]);
    state().openLeakDialog();
    render(<AppShell />);
    await click("leak-advanced-toggle");
    const advancedLabels = () =>
      [...document.querySelectorAll('[aria-label="leak-detection-dialog"] .form-row > span')].map((node) => node.textContent).slice(6);
    expect(byLabel("leak-advanced-toggle")?.textContent).toBe("▾ Advanced");
    expect(byLabel("leak-advanced-toggle")?.getAttribute("aria-expanded")).toBe("true");
    expect(advancedLabels()).toStrictEqual([
      "DBSCAN min samples",
      "Wind-skip threshold (m/s)",
      "Upwind d-clamp (m)",
      "Downwind cone width (°)",
      "Secondary max distance (m)",
      "Secondary max fraction",
      "Spatial precision buffer (m)",
    ]);
    act(() => state().closeLeakDialog());
    expect(byLabel("leak-detection-dialog")).toBeNull();
    act(() => state().openLeakDialog());
    expect(byLabel("leak-advanced-toggle")?.getAttribute("aria-expanded")).toBe("true");
  });

  it("stays open on Escape, with no close button", async () => {
    project([flight]);
    state().openLeakDialog();
    render(<AppShell />);
    await press("Escape");
    expect(byLabel("leak-detection-dialog")).not.toBeNull();
    expect(byLabel("leak-detection-dialog-close")).toBeNull();
    expect(state().leakDialog).not.toBeNull();
  });
});
