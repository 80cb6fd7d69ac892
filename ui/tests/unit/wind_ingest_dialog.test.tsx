// @vitest-environment jsdom
// The wind ingest options: the presets, the texts, when Run can be pressed,
// the commands a run sends and what the dialog shows after it.
import { act } from "react";
import { describe, expect, it } from "vitest";
import type { LayerSummary, TemplateMatch } from "../../src/api";
import { AppShell } from "../../src/app";
import { addFilesToLayer } from "../../src/ingest";
import { AppStore } from "../../src/store";
import { deferred, layerSummary, sent, useStoreFixture } from "./store_testing";
import { byLabel, click, press, render, settle, textOf, useQuietConsoleErrors } from "./view_testing";

const fixture = useStoreFixture();
const bridge = () => fixture.bridge();
const state = () => AppStore.getState();

useQuietConsoleErrors();

const flight = layerSummary(1, "sensor", { name: "flight", rowCount: 1234 });
const wind = layerSummary(2, "wind", { name: "anemometer" });
const second = layerSummary(4, "sensor", { name: "second", rowCount: 10 });
const sites = layerSummary(3, "boundaries", { name: "sites" });

function project(layers: LayerSummary[]): void {
  AppStore.setState({ active: { dir: "/p" }, layers });
}

const match = (name: string, layerKind: string): TemplateMatch => ({
  name,
  layerKind,
  primaryValue: null,
  sensorType: null,
  source: "builtin",
  score: 1,
});

// The commands of the run, without what the map asks for as it draws.
const runCommands = () =>
  sent(bridge())
    .map((call) => call.cmd)
    .filter((cmd) => !cmd.startsWith("layer_value"));

const checkbox = (text: string) =>
  [...document.querySelectorAll<HTMLLabelElement>(".form-check")]
    .find((label) => label.textContent === text)
    ?.querySelector("input") as HTMLInputElement;
const clipBox = () => checkbox("Clip to flight time window");
const moveBox = () => checkbox("Move arrows to flight area center");
const averageBox = () => checkbox("Average to a single record across all picked files");
const runButton = () => byLabel("wind-ingest-run") as HTMLButtonElement;
const cancelButton = () =>
  [...document.querySelectorAll<HTMLButtonElement>('[aria-label="wind-ingest-dialog"] button')].find(
    (button) => button.textContent === "Cancel",
  )!;

describe("presets", () => {
  it.each([
    { name: "one sensor layer", layers: [flight, wind], clipEnabled: true, sensorLayerId: 1, disabled: false },
    { name: "two sensor layers", layers: [flight, second, wind], clipEnabled: false, sensorLayerId: null, disabled: false },
    { name: "no sensor layer", layers: [wind, sites], clipEnabled: false, sensorLayerId: null, disabled: true },
  ])("$name", async ({ layers, clipEnabled, sensorLayerId, disabled }) => {
    project(layers);
    state().openWindIngestDialog(2, ["/d/w.csv"]);
    expect(state().windIngestDialog).toStrictEqual({
      layerId: 2,
      paths: ["/d/w.csv"],
      clipEnabled,
      sensorLayerId,
      averageSingle: false,
      moveToCenter: false,
      busy: false,
      error: null,
    });
    render(<AppShell />);
    await settle();
    expect([clipBox().disabled, moveBox().disabled]).toStrictEqual([disabled, disabled]);
    const hint = "No sensor layers in this project — add one to clip wind data to a flight window or relocate arrows to its area.";
    expect(byLabel("wind-ingest-dialog")?.textContent?.includes(hint)).toBe(disabled);
    if (disabled) {
      act(() => state().setWindIngestClipEnabled(true));
      expect((byLabel("wind-ingest-sensor-layer") as HTMLSelectElement).disabled).toBe(true);
    }
  });

  it.each([
    { name: "no paths", layerId: 2, paths: [] },
    { name: "a missing layer", layerId: 9, paths: ["/d/w.csv"] },
    { name: "a sensor layer", layerId: 1, paths: ["/d/w.csv"] },
  ])("opens nothing for $name", ({ layerId, paths }) => {
    project([flight, wind]);
    state().openWindIngestDialog(layerId, paths);
    expect(state().windIngestDialog).toBeNull();
  });

  it("starts every opening from the presets, and Add files on a wind layer opens it", async () => {
    project([flight, wind]);
    state().openWindIngestDialog(2, ["/d/a.csv"]);
    state().setWindIngestClipEnabled(false);
    state().setWindIngestAverageSingle(true);
    state().setWindIngestMoveToCenter(true);
    state().setWindIngestSensorLayer(null);
    state().closeWindIngestDialog();
    expect(state().windIngestDialog).toBeNull();
    render(<AppShell />);
    bridge().answer("plugin:dialog|open", ["/d/b.csv"]);
    await addFilesToLayer(2, "wind");
    await settle();
    expect(state().windIngestDialog).toMatchObject({
      paths: ["/d/b.csv"],
      clipEnabled: true,
      sensorLayerId: 1,
      averageSingle: false,
      moveToCenter: false,
    });
  });
});

describe("texts", () => {
  const intro =
    "Use the options below to trim rows to a specific flight's time window or collapse them all to one averaged wind vector before ingest.";

  it.each([
    { paths: ["C:\\logs\\a.csv"], hint: `1 file picked. ${intro}`, names: ["a.csv"] },
    { paths: ["/x/a.csv", "dir/", "b.csv"], hint: `3 files picked. ${intro}`, names: ["a.csv", "dir/", "b.csv"] },
  ])("$paths", async ({ paths, hint, names }) => {
    project([flight, wind]);
    state().openWindIngestDialog(2, paths);
    render(<AppShell />);
    await settle();
    expect(document.querySelector('[aria-label="wind-ingest-dialog"] .form-hint')?.textContent).toBe(hint);
    const items = [...(byLabel("wind-ingest-files")?.querySelectorAll("li") ?? [])];
    expect(items.map((item) => [item.textContent, item.title])).toStrictEqual(names.map((name, i) => [name, paths[i]]));
  });

  it("shows each box's hint while it is ticked, and the layers with their rows", async () => {
    project([flight, second, wind]);
    state().openWindIngestDialog(2, ["/d/w.csv"]);
    render(<AppShell />);
    await settle();
    const moveHint =
      "Every emitted row's coordinates are replaced with the sensor layer's bbox centroid. Use when the weather station logs a position far from where the drone flew.";
    const averageHint =
      "Every parsed row contributes to one vector mean (u/v components) of speed and direction. Position is the centroid; timestamp is the midpoint.";
    const text = () => byLabel("wind-ingest-dialog")?.textContent ?? "";
    expect([text().includes(moveHint), text().includes(averageHint), byLabel("wind-ingest-sensor-layer")]).toStrictEqual([
      false,
      false,
      null,
    ]);
    act(() => moveBox().click());
    act(() => averageBox().click());
    expect([text().includes(moveHint), text().includes(averageHint)]).toStrictEqual([true, true]);
    const options = [...(byLabel("wind-ingest-sensor-layer") as HTMLSelectElement).options];
    expect(options.map((option) => [option.textContent, option.disabled])).toStrictEqual([
      ["Pick a sensor layer…", true],
      ["flight (1,234 rows)", false],
      ["second (10 rows)", false],
    ]);
  });
});

describe("run enabling", () => {
  it("needs a layer while a box is ticked; while busy it reads Running… and cannot be cancelled", async () => {
    project([flight, second, wind]);
    state().openWindIngestDialog(2, ["/d/w.csv"]);
    render(<AppShell />);
    await settle();
    expect(runButton().disabled).toBe(false);
    act(() => moveBox().click());
    expect(runButton().disabled).toBe(true);
    act(() => moveBox().click());
    expect(runButton().disabled).toBe(false);

    const match = deferred<unknown>();
    bridge().answer("ingest_match", () => match.promise);
    await click("wind-ingest-run");
    expect([runButton().textContent, runButton().disabled, cancelButton().disabled]).toStrictEqual(["Running…", true, true]);
    await press("Escape");
    expect(byLabel("wind-ingest-dialog")).not.toBeNull();
    match.resolve([]);
    await settle();
    expect([runButton().textContent, cancelButton().disabled]).toStrictEqual(["Run", false]);
    await press("Escape");
    expect(byLabel("wind-ingest-dialog")).not.toBeNull();
    act(() => cancelButton().click());
    expect(state().windIngestDialog).toBeNull();
  });
});

describe("run", () => {
  const range = { minTsMs: 1000, maxTsMs: 5000 };
  const box = { minLat: 10, maxLat: 12, minLon: -4, maxLon: 0 };
  const windResult = { layerId: 2, filesIngested: 1, rowsIngested: 7, rowsClippedOut: 0, averaged: false };
  const refreshes = ["layer_list", "layer_files"];

  function answer(extra: Partial<Record<string, unknown>> = {}): void {
    bridge()
      .answer("sensor_ts_range", range)
      .answer("layer_bbox", box)
      .answer("ingest_match", [match("A", "sensor"), match("B", "wind"), match("C", "wind")])
      .answer("ingest_csv_wind", windResult)
      .answer("layer_list", [flight, second, wind])
      .answer("layer_files", []);
    for (const [cmd, value] of Object.entries(extra)) bridge().answer(cmd, value);
  }

  const wire = (options: Record<string, unknown>, paths = ["/d/w.csv"]) => ({
    cmd: "ingest_csv_wind",
    args: { layerId: 2, paths, templateName: "B", options },
  });
  const none = { clipTsMinMs: null, clipTsMaxMs: null, averageSingle: false, moveToLat: null, moveToLon: null };

  it.each([
    {
      name: "clipping",
      choices: { clip: true, move: false, average: false },
      before: ["sensor_ts_range", "ingest_match", "layer_files"],
      options: { ...none, clipTsMinMs: 1000, clipTsMaxMs: 5000 },
    },
    {
      name: "moving and averaging",
      choices: { clip: false, move: true, average: true },
      before: ["layer_bbox", "ingest_match", "layer_files"],
      options: { ...none, averageSingle: true, moveToLat: 11, moveToLon: -2 },
    },
    {
      name: "a layer chosen with both boxes unticked",
      choices: { clip: false, move: false, average: false },
      before: ["ingest_match", "layer_files"],
      options: none,
    },
  ])("$name", async ({ choices, before, options }) => {
    project([flight, second, wind]);
    answer();
    const revision = state().windDataRev[2] ?? 0;
    state().openWindIngestDialog(2, ["/d/w.csv"]);
    state().setWindIngestSensorLayer(1);
    state().setWindIngestClipEnabled(choices.clip);
    state().setWindIngestMoveToCenter(choices.move);
    state().setWindIngestAverageSingle(choices.average);
    expect(await state().runWindIngest()).toStrictEqual(windResult);
    expect(runCommands()).toStrictEqual([...before, "ingest_csv_wind", ...refreshes]);
    expect(sent(bridge()).find((call) => call.cmd === "ingest_csv_wind")).toStrictEqual(wire(options));
    expect(JSON.stringify(Object.keys(bridge().callsOf("ingest_csv_wind")[0].args as object))).toBe(
      '["layerId","paths","templateName","options"]',
    );
    expect(Object.keys((bridge().callsOf("ingest_csv_wind")[0].args as { options: object }).options)).toStrictEqual([
      "clipTsMinMs",
      "clipTsMaxMs",
      "averageSingle",
      "moveToLat",
      "moveToLon",
    ]);
    expect(state().windIngestDialog).toBeNull();
    expect(state().windDataRev[2]).toBe(revision + 1);
  });

  it.each([
    {
      name: "no timestamped rows",
      answers: { sensor_ts_range: null },
      sent: ["sensor_ts_range"],
      error: "Selected sensor layer has no timestamped rows; cannot clip to its flight window.",
    },
    {
      name: "no spatial data",
      answers: { layer_bbox: null },
      sent: ["sensor_ts_range", "layer_bbox"],
      error: "Selected sensor layer has no spatial data; cannot relocate wind arrows to its center.",
    },
    {
      name: "no match",
      answers: { ingest_match: [] },
      sent: ["sensor_ts_range", "layer_bbox", "ingest_match"],
      error: "No template matched the first picked file.",
    },
    {
      name: "sensor matches only",
      answers: { ingest_match: [match("A", "sensor")] },
      sent: ["sensor_ts_range", "layer_bbox", "ingest_match"],
      error: "First picked file matched no WIND template; cannot ingest into a wind layer.",
    },
  ])("stops at $name", async ({ answers, sent: commands, error }) => {
    project([flight, second, wind]);
    answer(answers);
    state().openWindIngestDialog(2, ["/d/w.csv"]);
    state().setWindIngestSensorLayer(1);
    state().setWindIngestClipEnabled(true);
    state().setWindIngestMoveToCenter(true);
    const choices = state().windIngestDialog;
    render(<AppShell />);
    await click("wind-ingest-run");
    expect(runCommands()).toStrictEqual(commands);
    expect(textOf("wind-ingest-error")).toBe(error);
    expect(state().windIngestDialog).toStrictEqual({ ...choices, error });
    expect(state().windDataRev[2]).toBeUndefined();
  });

  it("matches only the first of three files and sends all three with its template", async () => {
    project([flight, second, wind]);
    answer();
    const paths = ["/d/1.csv", "/d/2.csv", "/d/3.csv"];
    state().openWindIngestDialog(2, paths);
    await state().runWindIngest();
    expect(bridge().callsOf("ingest_match").map((call) => call.args)).toStrictEqual([{ path: "/d/1.csv" }]);
    expect(bridge().callsOf("ingest_csv_wind").map((call) => call.args)).toStrictEqual([wire(none, paths).args]);
  });

  it.each([
    {
      name: "all rows clipped out",
      result: { ...windResult, rowsIngested: 0, rowsClippedOut: 12345 },
      error: "No wind rows were ingested: all 12,345 rows lie outside the sensor layer's flight time window.",
    },
    {
      name: "no data rows",
      result: { ...windResult, rowsIngested: 0, rowsClippedOut: 0 },
      error: "No wind rows were ingested: the picked files hold no data rows.",
    },
  ])("closes the dialog when $name and says in the toast the files were recorded", async ({ result, error }) => {
    project([flight, wind]);
    answer({ ingest_csv_wind: result });
    state().openWindIngestDialog(2, ["/d/w.csv", "C:\\w\\tripod3.csv"]);
    expect(await state().runWindIngest()).toStrictEqual(result);
    expect(runCommands().slice(-3)).toStrictEqual(["ingest_csv_wind", ...refreshes]);
    expect(state().windIngestDialog).toBeNull();
    expect(state().lastError).toStrictEqual({
      kind: "NoRows",
      message: `${error} Recorded with no rows: w.csv, tripod3.csv.`,
    });
    expect(state().windDataRev[2]).toBe(1);
  });

  it("shows what a half-done ingest committed, and its message, keeping the choices", async () => {
    project([flight, wind]);
    answer();
    const message = "core: storage error: ingest error at /d/2.csv:5: wind-speed not a number: x (invalid float literal)";
    bridge().fail("ingest_csv_wind", { kind: "Storage", message });
    state().openWindIngestDialog(2, ["/d/1.csv", "/d/2.csv"]);
    state().setWindIngestAverageSingle(true);
    const choices = state().windIngestDialog;
    render(<AppShell />);
    await click("wind-ingest-run");
    expect(runCommands()).toStrictEqual([
      "sensor_ts_range",
      "ingest_match",
      "layer_files",
      "ingest_csv_wind",
      ...refreshes,
    ]);
    expect(textOf("wind-ingest-error")).toBe(message);
    expect(state().windIngestDialog).toStrictEqual({ ...choices, error: message });
    expect(state().windDataRev[2]).toBe(1);
  });

  const file = (fileIdx: number) => ({
    fileIdx,
    sourcePath: `/d/${fileIdx}.csv`,
    displayName: `${fileIdx}.csv`,
    templateId: "B",
    rowCount: 5,
    ingestTsMs: 0,
  });

  // The layer's files before the run and after its failure: the numbers
  // above the largest before are the first picked paths.
  it.each([
    { name: "nothing saved", before: [1], after: [1], paths: ["/d/a.csv", "/d/b.csv"], left: ["/d/a.csv", "/d/b.csv"], saved: "" },
    {
      name: "the first of three saved",
      before: [],
      after: [1],
      paths: ["/d/a.csv", "/d/bad.csv", "/d/c.csv"],
      left: ["/d/bad.csv", "/d/c.csv"],
      saved: "Saved before the error: a.csv. ",
    },
    {
      name: "two saved after an earlier file",
      before: [4],
      after: [4, 5, 6],
      paths: ["/d/a.csv", "C:\\w\\b.csv", "/d/bad.csv"],
      left: ["/d/bad.csv"],
      saved: "Saved before the error: a.csv, b.csv. ",
    },
  ])("after a failure with $name, names what was saved and keeps the rest", async ({ before, after, paths, left, saved }) => {
    project([flight, wind]);
    answer();
    const message = "core: storage error: ingest error at /d/bad.csv:5: wind-speed not a number: x (invalid float literal)";
    bridge().fail("ingest_csv_wind", { kind: "Storage", message });
    let listings = 0;
    bridge().answer("layer_files", () => (listings++ === 0 ? before : after).map(file));
    state().openWindIngestDialog(2, paths);
    render(<AppShell />);
    await click("wind-ingest-run");
    expect(textOf("wind-ingest-error")).toBe(`${saved}${message}`);
    expect(state().windIngestDialog?.paths).toStrictEqual(left);
    expect([...document.querySelectorAll('[aria-label="wind-ingest-files"] li')].map((item) => item.textContent)).toStrictEqual(
      left.map((path) => path.split(/[\\/]/).at(-1)),
    );
    expect(runButton().disabled).toBe(false);
  });

  it("after a failure with every file saved, closes the dialog and tells it in the toast", async () => {
    project([flight, wind]);
    answer();
    const message = "core: storage error: after the last file";
    bridge().fail("ingest_csv_wind", { kind: "Storage", message });
    let listings = 0;
    bridge().answer("layer_files", () => (listings++ === 0 ? [] : [1, 2]).map(file));
    state().openWindIngestDialog(2, ["/d/a.csv", "/d/b.csv"]);
    expect(await state().runWindIngest()).toBeNull();
    expect(state().windIngestDialog).toBeNull();
    expect(state().lastError).toStrictEqual({
      kind: "Storage",
      message: `Saved before the error: a.csv, b.csv. ${message}`,
    });
  });
});
