// @vitest-environment jsdom
// What the wind, plume, lateral and survey-line windows show and send:
// the fields and their readings, the plume numbers as typed, the lateral
// result line and the survey-line run's progress through the job table.
import { act } from "react";
import { describe, expect, it } from "vitest";
import type { LayerSummary } from "../../src/api";
import {
  LateralCorrectionDialog,
  PlumeDialog,
  TrackSegmentationDialog,
  WindEstimationDialog,
  lateralResultText,
} from "../../src/analysis";
import { applyProgressEvent } from "../../src/jobs";
import { AppStore } from "../../src/store";
import { activities, deferred, layerSummary, sent, useStoreFixture } from "./store_testing";
import { byLabel, click, render, settle, textOf, type } from "./view_testing";

const fixture = useStoreFixture();
const bridge = () => fixture.bridge();
const state = () => AppStore.getState();

const flight = layerSummary(1, "sensor", { name: "flight", rowCount: 1234, sensorType: "tdlas" });
const tripod = layerSummary(2, "wind", { name: "tripod", rowCount: 1440 });
const plumes = layerSummary(3, "plumes", { name: "plumes" });
const sniffer = layerSummary(4, "sensor", { name: "sniff", rowCount: 10, sensorType: "sniffer" });
const untyped = layerSummary(5, "sensor", { name: "old", rowCount: 3 });
const layers: LayerSummary[] = [flight, tripod, plumes, sniffer, untyped];

function project(): void {
  AppStore.setState({ active: { dir: "/p" }, layers });
}

const runButton = (label: string) => byLabel(label) as HTMLButtonElement;
const field = (label: string) => byLabel(label) as HTMLInputElement;
const cancelButton = () =>
  [...document.querySelectorAll<HTMLButtonElement>(".modal-footer button")].find((button) => !button.getAttribute("aria-label"))!;

describe("wind estimation", () => {
  it("records the activity, then sends the first run with no overrides inside its foreground job", async () => {
    const run = deferred<unknown>();
    bridge().answer("algo_wind_estimation", () => run.promise).answer("layer_list", layers).answer("ui_dialog_memory_set", null);
    project();
    state().openWindDialog();
    render(<WindEstimationDialog advancedExpanded={false} onToggleAdvanced={() => {}} />);
    await click("wind-run");

    const commands = bridge().calls.map((call) => call.cmd);
    expect(commands.indexOf("record_activity")).toBeLessThan(commands.indexOf("algo_wind_estimation"));
    expect(activities(bridge())).toStrictEqual([{ action: "tool.windEstimation", detail: { sourceLayerId: 1, overrides: {} } }]);
    expect(JSON.stringify(bridge().callsOf("algo_wind_estimation")[0].args)).toBe(
      '{"sourceLayerId":1,"outputLayerName":"flight_wind","overrides":{}}',
    );
    expect(Object.values(state().jobs).map((job) => [job.label, job.status])).toStrictEqual([["Estimating wind…", "running"]]);
    expect([runButton("wind-run").textContent, runButton("wind-run").disabled, cancelButton().disabled]).toStrictEqual([
      "Running…",
      true,
      true,
    ]);
    run.resolve({ outputLayerId: 9 });
    await settle();
    expect(sent(bridge()).map((call) => call.cmd)).toStrictEqual(["algo_wind_estimation", "layer_list", "ui_dialog_memory_set"]);
    expect(byLabel("wind-estimation-dialog")).toBeNull();
  });

  it.each([
    { text: "1.15", sent: { windSpeedCorrection: 1.15 } },
    { text: " 0.8 ", sent: { windSpeedCorrection: 0.8 } },
    { text: "", sent: {} },
    { text: "1e999", sent: {} },
    { text: "abc", sent: {} },
  ])("a speed correction typed as $text sends $sent", async ({ text, sent: overrides }) => {
    bridge().answer("algo_wind_estimation", { outputLayerId: 9 }).answer("layer_list", layers).answer("ui_dialog_memory_set", null);
    project();
    state().openWindDialog();
    state().updateWindOverrides({ windSpeedCorrection: 2 });
    render(<WindEstimationDialog advancedExpanded={false} onToggleAdvanced={() => {}} />);
    // A number box gives the page no text it cannot read; the store's
    // reading sees the raw text as typed into a text field would be.
    const input = field("wind-windSpeedCorrection");
    input.type = "text";
    type(input, text);
    await click("wind-run");
    expect((bridge().callsOf("algo_wind_estimation")[0].args as { overrides: unknown }).overrides).toStrictEqual(overrides);
  });

  it("shows the caveat in bold, the main field and the advanced fields in order with their placeholders", () => {
    project();
    state().openWindDialog();
    const view = render(<WindEstimationDialog advancedExpanded={false} onToggleAdvanced={() => {}} />);
    const caveat = byLabel("wind-caveat")!;
    expect(caveat.firstElementChild?.tagName).toBe("STRONG");
    expect(caveat.firstElementChild?.textContent).toBe("Caveat:");
    expect(caveat.textContent).toMatch(/^Caveat: absolute speed carries a drone-specific bias/);
    expect(field("wind-windSpeedCorrection").placeholder).toBe("1.0");
    expect(byLabel("wind-advanced-toggle")?.textContent).toBe("▸ Advanced");
    expect(byLabel("wind-windowStepS")).toBeNull();
    view.unmount();

    render(<WindEstimationDialog advancedExpanded onToggleAdvanced={() => {}} />);
    const rows = [...document.querySelectorAll('[aria-label="wind-estimation-dialog"] .form-row')].slice(3);
    expect(rows.map((row) => [row.querySelector("span")?.textContent, row.querySelector("input")?.placeholder])).toStrictEqual([
      ["Window step (s)", "30"],
      ["Heading diversity gate (0–1)", "0.4"],
      ["Min airborne altitude (m)", "15"],
      ["Min ground speed (m/s)", "0.5"],
      ["Min tilt (°)", "3"],
    ]);
    expect(byLabel("wind-advanced-toggle")?.textContent).toBe("▾ Advanced");
  });
});

describe("plume run", () => {
  it.each([
    { source: 4, blocked: true },
    { source: 1, blocked: false },
    { source: 5, blocked: false },
  ])("source $source refused in the window: $blocked", ({ source, blocked }) => {
    project();
    state().openPlumeDialog();
    state().setPlumeWindLayer(2);
    state().setPlumeLayer(3);
    render(<PlumeDialog />);
    act(() => state().setPlumeSourceLayer(4));
    act(() => state().setPlumeSourceLayer(source));
    const note = byLabel("plume-point-source-error");
    expect(note?.textContent ?? null).toBe(blocked ? "Tool is not available for point source sensors yet. Please contact support." : null);
    expect(note?.getAttribute("role") ?? null).toBe(blocked ? "alert" : null);
    expect(runButton("plume-run").disabled).toBe(blocked);
  });

  it("lists the wind layers with their samples and sends exactly the chosen layers and numbers", async () => {
    bridge().answer("algo_plume_q", { plumeLayerId: 3, shapes: [] }).answer("ui_dialog_memory_set", null);
    project();
    AppStore.setState({ plumesRev: { 3: 4 } });
    state().openPlumeDialog();
    render(<PlumeDialog />);
    const options = (label: string) => [...(byLabel(label) as HTMLSelectElement).options].map((option) => option.text);
    expect(options("plume-wind")).toStrictEqual(["Pick a wind layer…", "tripod (1,440 samples)"]);
    expect(options("plume-layer")).toStrictEqual(["Pick a plume layer…", "plumes"]);
    expect(runButton("plume-run").disabled).toBe(true);
    act(() => {
      state().setPlumeSourceLayer(1);
      state().setPlumeWindLayer(2);
    });
    expect(runButton("plume-run").disabled).toBe(true);
    act(() => state().setPlumeLayer(3));
    await click("plume-run");

    expect(activities(bridge())).toStrictEqual([
      { action: "tool.plumeFlowRate", detail: { sourceLayerId: 1, windLayerId: 2, plumeLayerId: 3, nPlanes: 10, bufferM: 15 } },
    ]);
    expect(JSON.stringify(bridge().callsOf("algo_plume_q")[0].args)).toBe(
      '{"sourceLayerId":1,"windLayerId":2,"plumeLayerId":3,"overrides":{"nPlanes":10,"bufferM":15}}',
    );
    expect(state().plumesRev[3]).toBe(5);
    expect(bridge().callsOf("layer_list")).toStrictEqual([]);
    expect(byLabel("plume-dialog")).toBeNull();
  });

  it("keeps every choice with the back end's refusal", async () => {
    const message = "internal: plume: no usable samples in the sensor layer's time window";
    bridge().fail("algo_plume_q", { kind: "Internal", message });
    project();
    state().openPlumeDialog();
    state().setPlumeSourceLayer(1);
    state().setPlumeWindLayer(2);
    state().setPlumeLayer(3);
    const before = state().plumeDialog;
    render(<PlumeDialog />);
    await click("plume-run");
    expect(state().plumeDialog).toStrictEqual({ ...before, error: message });
    expect(textOf("plume-error")).toBe(message);
  });
});

describe("plume numbers", () => {
  // The boxes' limits steer only their spin buttons: whatever is typed is
  // sent, and the back end's refusal is the window's error line.
  it.each([
    { box: "plume-nPlanes", text: "", stored: 0 },
    { box: "plume-nPlanes", text: "0", stored: 0 },
    { box: "plume-nPlanes", text: "2.5", stored: 2.5 },
    { box: "plume-nPlanes", text: "10001", stored: 10001 },
    { box: "plume-bufferM", text: "0", stored: 0 },
    { box: "plume-bufferM", text: "-5", stored: -5 },
    { box: "plume-bufferM", text: "250", stored: 250 },
  ])("$box typed as '$text' stores $stored and sends it", async ({ box, text, stored }) => {
    const message = "invalid argument: nPlanes must be at least 1";
    bridge().fail("algo_plume_q", { kind: "InvalidArgument", message }).answer("ui_dialog_memory_set", null);
    project();
    state().openPlumeDialog();
    state().setPlumeSourceLayer(1);
    state().setPlumeWindLayer(2);
    state().setPlumeLayer(3);
    render(<PlumeDialog />);
    type(field(box), text);
    const key = box === "plume-nPlanes" ? "nPlanes" : "bufferM";
    expect(state().plumeDialog?.[key]).toBe(stored);
    expect(field(box).value).toBe(text);
    expect(field(box).getAttribute("aria-invalid")).toBeNull();
    expect(document.querySelectorAll('[aria-label="plume-dialog"] .dialog-error')).toHaveLength(0);
    expect(runButton("plume-run").disabled).toBe(false);
    await click("plume-run");
    const sentNumbers = (bridge().callsOf("algo_plume_q")[0].args as { overrides: Record<string, number> }).overrides;
    expect(sentNumbers[key]).toBe(stored);
    expect(textOf("plume-error")).toBe(message);
    expect(runButton("plume-run").disabled).toBe(false);
  });

  it("opens a remembered value out of the boxes' limits as it was, and Run stays enabled", () => {
    project();
    AppStore.setState({
      plumeDialogMemory: { sourceLayerId: 1, windLayerId: 2, plumeLayerId: 3, nPlanes: 0, bufferM: 15, busy: false, error: null },
    });
    state().openPlumeDialog();
    render(<PlumeDialog />);
    expect([field("plume-nPlanes").value, field("plume-nPlanes").min, field("plume-nPlanes").max, field("plume-nPlanes").step]).toStrictEqual(
      ["0", "1", "50", "1"],
    );
    expect([field("plume-bufferM").min, field("plume-bufferM").max]).toStrictEqual(["1", "100"]);
    expect(runButton("plume-run").disabled).toBe(false);
  });
});

describe("lateral correction", () => {
  const base = { outputLayerId: 9, outputLayerName: "out", maxOffsetM: 1.1, meanOffsetM: 0.42 };
  it.each([
    { result: { ...base, rowCount: 1234, skippedCount: 5, meanBearingDeg: 44.4 }, text: "Corrected 1,234 rows, skipped 5. Mean shift 0.42 m (max 1.10 m) toward NE (44°)." },
    { result: { ...base, rowCount: 7, skippedCount: 0, meanBearingDeg: 359.9 }, text: "Corrected 7 rows. Mean shift 0.42 m (max 1.10 m) toward N (360°)." },
    { result: { ...base, rowCount: 2000, skippedCount: 1500, meanBearingDeg: 191.25 }, text: "Corrected 2,000 rows, skipped 1,500. Mean shift 0.42 m (max 1.10 m) toward SSW (191°)." },
  ])("shows $text", ({ result, text }) => {
    expect(lateralResultText(result)).toBe(text);
  });

  it("runs, shows the figures with Close, and a second run replaces them", async () => {
    const first = { ...base, rowCount: 1234, skippedCount: 5, meanBearingDeg: 44.4 };
    const second = { ...base, rowCount: 10, skippedCount: 0, meanBearingDeg: 180 };
    let answer: unknown = first;
    bridge().answer("algo_lateral_correction", () => answer).answer("layer_list", layers).answer("ui_dialog_memory_set", null);
    project();
    state().openLateralDialog();
    render(<LateralCorrectionDialog />);
    expect([cancelButton().textContent, textOf("lateral-result")]).toStrictEqual(["Cancel", null]);
    await click("lateral-run");
    expect(activities(bridge())).toStrictEqual([{ action: "tool.lateralCorrection", detail: { sourceLayerId: 1, skipInvalid: true } }]);
    expect(textOf("lateral-result")).toBe("Corrected 1,234 rows, skipped 5. Mean shift 0.42 m (max 1.10 m) toward NE (44°).");
    expect([cancelButton().textContent, runButton("lateral-run").disabled]).toStrictEqual(["Close", false]);
    answer = second;
    await click("lateral-run");
    expect(textOf("lateral-result")).toBe("Corrected 10 rows. Mean shift 0.42 m (max 1.10 m) toward S (180°).");
    expect(bridge().callsOf("algo_lateral_correction")).toHaveLength(2);
    expect(bridge().callsOf("layer_list")).toHaveLength(2);
  });

  it.each([
    { skip: true, note: "Bad rows are dropped from the output.", args: '{"sourceLayerId":1,"outputLayerName":"flight_corrected","skipInvalid":true}' },
    { skip: false, note: "Algorithm halts on the first bad row.", args: '{"sourceLayerId":1,"outputLayerName":null,"skipInvalid":false}' },
  ])("skip $skip: the note reads '$note' and the run sends $args", async ({ skip, note, args }) => {
    const message = "internal: lateral correction: row 3 has no pitch";
    bridge().fail("algo_lateral_correction", { kind: "Internal", message });
    project();
    state().openLateralDialog();
    render(<LateralCorrectionDialog />);
    if (!skip) {
      await click("lateral-skip-invalid");
      type(field("lateral-output-name"), "  ");
    }
    expect(field("lateral-skip-invalid").checked).toBe(skip);
    expect(textOf("lateral-skip-note")).toBe(note);
    await click("lateral-run");
    expect(JSON.stringify(bridge().callsOf("algo_lateral_correction")[0].args)).toBe(args);
    expect([textOf("lateral-error"), state().lateralDialog?.busy, state().lateralDialog?.skipInvalid]).toStrictEqual([message, false, skip]);
  });
});

describe("survey-line progress", () => {
  it.each([
    { events: [], text: null, bar: null },
    { events: ["job"], text: "Detecting survey lines…", bar: "indet" },
    {
      events: ["job", { kind: "started", jobId: "b1", label: "Detecting survey lines (1 file…)", total: 1000 }],
      text: "Detecting survey lines (1 file…) — 0% (0 / 1,000)",
      bar: "0%",
    },
    {
      events: [
        "job",
        { kind: "started", jobId: "b1", label: "Detecting survey lines (1 file…)", total: 1000 },
        { kind: "progress", jobId: "b1", current: 400, total: null },
      ],
      text: "Detecting survey lines (1 file…) — 40% (400 / 1,000)",
      bar: "40%",
    },
    {
      events: [
        "job",
        { kind: "started", jobId: "b1", label: "Detecting survey lines (1 file…)", total: 3 },
        { kind: "progress", jobId: "b1", current: 5, total: 3 },
      ],
      text: "Detecting survey lines (1 file…) — 100% (5 / 3)",
      bar: "100%",
    },
    {
      events: ["job", { kind: "started", jobId: "b1", label: "Detecting survey lines (1 file…)", total: null }],
      text: "Detecting survey lines (1 file…)",
      bar: "indet",
    },
  ] as const)("after $events.length steps reads $text", async ({ events, text, bar }) => {
    const run = deferred<unknown>();
    bridge().answer("algo_track_segmentation", () => run.promise).answer("layer_list", layers).answer("ui_dialog_memory_set", null);
    project();
    state().openTrackSegmentationDialog();
    render(<TrackSegmentationDialog />);
    expect(byLabel("track-seg-progress")).toBeNull();
    // Busy before the job exists: the block says the run is starting.
    act(() => AppStore.setState({ trackSegmentationDialog: { ...state().trackSegmentationDialog!, busy: true } }));
    expect(textOf("track-seg-progress")).toBe("Starting…");
    act(() => AppStore.setState({ trackSegmentationDialog: { ...state().trackSegmentationDialog!, busy: false } }));

    for (const event of events) {
      if (event === "job") await click("track-seg-run");
      else act(() => applyProgressEvent(event));
    }
    if (text !== null) {
      expect(textOf("track-seg-progress")).toBe(text);
      expect(byLabel("track-seg-progress")?.getAttribute("role")).toBe("status");
      const fill = byLabel("track-seg-progress")!.querySelector<HTMLElement>(".track-seg-fill")!;
      if (bar === "indet") expect(fill.classList.contains("track-seg-indet")).toBe(true);
      else expect([fill.style.width, fill.classList.contains("track-seg-indet")]).toStrictEqual([bar, false]);
    }
    run.resolve({ outputLayerId: 9 });
    await settle();
  });

  it("sends no overrides and closes on success", async () => {
    bridge().answer("algo_track_segmentation", { outputLayerId: 9 }).answer("layer_list", layers).answer("ui_dialog_memory_set", null);
    project();
    state().openTrackSegmentationDialog();
    render(<TrackSegmentationDialog />);
    const hint = document.querySelector('[aria-label="track-segmentation-dialog"] .form-hint')!;
    expect([...hint.querySelectorAll("code")].map((code) => code.textContent)).toStrictEqual([" patternId", "scanLineId", " segmentId", "extras_json"]);
    expect(hint.textContent).toContain("as the input plus patternId, scanLineId, and segmentId in extras_json. Points");
    await click("track-seg-run");
    expect(activities(bridge())).toStrictEqual([{ action: "tool.trackSegmentation", detail: { sourceLayerId: 1 } }]);
    expect(JSON.stringify(bridge().callsOf("algo_track_segmentation")[0].args)).toBe(
      '{"sourceLayerId":1,"outputLayerName":"flight_tracks","overrides":{}}',
    );
    expect(byLabel("track-segmentation-dialog")).toBeNull();
    expect(state().trackSegmentationDialog).toBeNull();
  });
});
