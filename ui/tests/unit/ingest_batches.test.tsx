// @vitest-environment jsdom
// The CSV and KML batches: the sensor check before a batch, the template
// rule per file, the job they run under, Cancel and a change of project.
import { afterEach, describe, expect, it, vi } from "vitest";
import type { AppError } from "../../src/api";
import { ErrorToast } from "../../src/app/ErrorToast";
import { ProgressModal, applyProgressEvent, cancelBatch } from "../../src/jobs";
import { AppStore } from "../../src/store";
import { resetProject } from "../../src/store/bound";
import { fakeProject, fileOf, ingestResult, match } from "./ingest_testing";
import { deferred, layerSummary, sent, useStoreFixture } from "./store_testing";
import { render, textOf } from "./view_testing";

const fixture = useStoreFixture();
const bridge = () => fixture.bridge();
const state = () => AppStore.getState();
const argsOf = (cmd: string) => bridge().callsOf(cmd).map((call) => call.args);
const paths = (cmd: string) => argsOf(cmd).map((args) => (args as { path: string }).path);
const onlyJob = () => {
  const jobs = Object.values(state().jobs);
  expect(jobs).toHaveLength(1);
  return jobs[0];
};

const subscriptions: (() => void)[] = [];
afterEach(() => subscriptions.splice(0).forEach((unsubscribe) => unsubscribe()));

// Every lastError the store held, in order.
function errorsShown(): AppError[] {
  const shown: AppError[] = [];
  subscriptions.push(
    AppStore.subscribe((now, before) => {
      if (now.lastError && now.lastError !== before.lastError) shown.push(now.lastError);
    }),
  );
  return shown;
}

const sensorLayer = layerSummary(5, "sensor", { name: "Sensor 1" });
const mixedMessage =
  "The selected files come from different sensors (A, B). A layer can hold data from one sensor only — load each sensor into its own layer.";

describe("CSV batch", () => {
  it("refuses files of another sensor than the layer's before any job starts", async () => {
    fakeProject(bridge(), { layers: [sensorLayer], files: { 5: [fileOf(1, "A")] }, matches: { "/d/b.csv": [match("B")] } });
    const result = await state().addCsvFiles(5, ["/d/b.csv"]);
    expect(result).toStrictEqual({ ingested: 0, wizardCount: 0, ambiguousCount: 0, totalRows: 0 });
    expect(state().lastError).toStrictEqual({ kind: "SensorMismatch", message: mixedMessage });
    expect(state().jobs).toStrictEqual({});
    expect(sent(bridge()).map((call) => call.cmd)).toStrictEqual(["layer_files", "ingest_match"]);
  });

  it.each([
    { name: "the prewarm answers", prewarmFails: false },
    { name: "the prewarm fails unobserved", prewarmFails: true },
  ])("ingests every file, reloads, bumps, prewarms once and ends done ($name)", async ({ prewarmFails }) => {
    // Timeouts only: the check for unhandled rejections waits a real turn.
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    fakeProject(bridge(), {
      layers: [sensorLayer],
      files: { 5: [fileOf(1, "A")] },
      matches: { "/d/a.csv": [match("A")], "C:\\d\\b.csv": [match("A")] },
    });
    bridge().answer("ingest_csv", ({ path }) => ingestResult(5, path === "/d/a.csv" ? 100 : 50));
    if (prewarmFails) bridge().fail("prewarm_sensor_layer", { kind: "Internal", message: "no" });
    const unhandled: unknown[] = [];
    const onRejection = (reason: unknown) => unhandled.push(reason);
    process.on("unhandledRejection", onRejection);
    const result = await state().addCsvFiles(5, ["/d/a.csv", "C:\\d\\b.csv"]);
    await new Promise((resolve) => setImmediate(resolve));
    process.off("unhandledRejection", onRejection);
    expect(result).toStrictEqual({ ingested: 2, wizardCount: 0, ambiguousCount: 0, totalRows: 150 });
    expect(unhandled).toStrictEqual([]);
    expect(sent(bridge()).map((call) => call.cmd)).toStrictEqual([
      "layer_files",
      "ingest_match",
      "ingest_match",
      "ingest_match",
      "ingest_csv",
      "ingest_match",
      "ingest_csv",
      "layer_list",
      "layer_files",
      "prewarm_sensor_layer",
    ]);
    expect(argsOf("ingest_csv")).toStrictEqual([
      { layerId: 5, path: "/d/a.csv", templateName: "A", prewarm: false },
      { layerId: 5, path: "C:\\d\\b.csv", templateName: "A", prewarm: false },
    ]);
    expect(argsOf("prewarm_sensor_layer")).toStrictEqual([{ layerId: 5 }]);
    expect(state().sensorDataRev).toStrictEqual({ 5: 1 });
    expect(state().qcHintSeq).toBe(1);
    expect(state().lastError).toBeNull();
    expect(state().activeBatchId).toBeNull();
    const job = onlyJob();
    expect(job).toMatchObject({ label: "Ingesting 2 files…", status: "done", message: null, current: 2 });
    vi.advanceTimersByTime(1999);
    expect(state().jobs[job.jobId]).toBeDefined();
    vi.advanceTimersByTime(1);
    expect(state().jobs).toStrictEqual({});
  });

  it("stops at a file that needs the wizard, which opens with its headers and pattern", async () => {
    fakeProject(bridge(), {
      layers: [sensorLayer],
      matches: { "/d/a.csv": [match("A")], "/d/c.csv": [match("A")] },
    });
    const result = await state().addCsvFiles(5, ["/d/a.csv", "/d/b.csv", "/d/c.csv"]);
    expect(result).toStrictEqual({ ingested: 1, wizardCount: 1, ambiguousCount: 0, totalRows: 10 });
    expect(paths("ingest_csv")).toStrictEqual(["/d/a.csv"]);
    expect(argsOf("ingest_csv_headers")).toStrictEqual([{ path: "/d/b.csv" }]);
    expect(argsOf("ingest_suggest_match_regex")).toStrictEqual([{ path: "/d/b.csv" }]);
    expect(state().wizard).toStrictEqual({
      layerId: 5,
      layerKind: "sensor",
      csvPath: "/d/b.csv",
      headers: ["lat", "lon"],
      suggestedRegex: "^lat,lon$",
    });
    expect(onlyJob()).toMatchObject({ status: "failed", message: null, current: 1 });
    render(<ProgressModal />);
    expect(textOf("progress-modal")).toContain("Operation failed");
  });

  it("skips a file that two templates match and goes on", async () => {
    fakeProject(bridge(), {
      layers: [sensorLayer],
      matches: { "/d/a.csv": [match("A"), match("W", "wind")], "/d/b.csv": [match("A")] },
    });
    const result = await state().addCsvFiles(5, ["/d/a.csv", "/d/b.csv"]);
    expect(result).toStrictEqual({ ingested: 1, wizardCount: 0, ambiguousCount: 1, totalRows: 10 });
    expect(state().lastError).toStrictEqual({
      kind: "Ambiguous",
      message: "2 templates match this file; picker UI lands later.",
    });
    expect(paths("ingest_csv")).toStrictEqual(["/d/b.csv"]);
    expect(onlyJob()).toMatchObject({ status: "failed", message: null });
  });

  it.each([
    { kind: "Cancelled", message: "cancelled", outcome: { kind: "cancelled" }, toast: false, jobMessage: "cancelled" },
    {
      kind: "SensorMismatch",
      message: "sensor mismatch: file template B, layer template A",
      outcome: { kind: "mismatch", message: "sensor mismatch: file template B, layer template A" },
      toast: true,
      jobMessage: "sensor mismatch: file template B, layer template A",
    },
    { kind: "Io", message: "io: file vanished", outcome: { kind: "wizard" }, toast: true, jobMessage: null },
  ])("a refused $kind gives $outcome.kind and stops the batch", async ({ kind, message, outcome, toast, jobMessage }) => {
    fakeProject(bridge(), { layers: [sensorLayer], matches: { "/d/a.csv": [match("A")], "/d/b.csv": [match("A")] } });
    bridge().fail("ingest_csv", { kind, message });
    expect(await state().addCsvFile(5, "/d/a.csv")).toStrictEqual(outcome);
    expect(state().lastError).toStrictEqual(toast ? { kind, message } : null);
    AppStore.setState({ lastError: null });
    bridge().clear();
    const result = await state().addCsvFiles(5, ["/d/a.csv", "/d/b.csv"]);
    expect(result.ingested).toBe(0);
    expect(paths("ingest_csv")).toStrictEqual(["/d/a.csv"]);
    expect(state().lastError).toStrictEqual(toast ? { kind, message } : null);
    expect(state().wizard).toBeNull();
    expect(onlyJob()).toMatchObject({ status: "failed", message: jobMessage });
  });
});

describe("a file no template matches", () => {
  it.each([
    { name: "a sensor layer opens the wizard", layers: [sensorLayer], wizard: true },
    { name: "a wind layer opens the wizard", layers: [layerSummary(5, "wind")], wizard: true },
    { name: "a boundaries layer has no wizard", layers: [layerSummary(5, "boundaries")], wizard: false },
    { name: "a plumes layer has no wizard", layers: [layerSummary(5, "plumes")], wizard: false },
    { name: "a layer gone meanwhile has no wizard", layers: [], wizard: false },
  ])("$name", async ({ layers, wizard }) => {
    fakeProject(bridge(), { layers });
    expect(await state().addCsvFile(5, "/d/x.csv")).toStrictEqual({ kind: "wizard" });
    if (wizard) {
      expect(state().wizard).toMatchObject({ layerId: 5, layerKind: layers[0].kind, csvPath: "/d/x.csv" });
      expect(state().lastError).toBeNull();
    } else {
      expect(state().wizard).toBeNull();
      expect(state().lastError).toStrictEqual({ kind: "NoMatch", message: "No template matched this file." });
      expect(sent(bridge()).map((call) => call.cmd)).toStrictEqual(["ingest_match"]);
    }
  });
});

describe("Cancel and a change of project", () => {
  const cases = [
    { batch: "CSV", command: "ingest_csv", how: "Cancel", layer: sensorLayer },
    { batch: "KML", command: "kml_import", how: "Cancel", layer: layerSummary(5, "boundaries") },
    { batch: "CSV", command: "ingest_csv", how: "a project change", layer: sensorLayer },
    { batch: "KML", command: "kml_import", how: "a project change", layer: layerSummary(5, "boundaries") },
  ] as const;

  it.each(cases)("$how during file 2 of a $batch batch of 3 stops it", async ({ batch, command, how, layer }) => {
    const files = ["/d/a", "/d/b", "/d/c"];
    fakeProject(bridge(), { layers: [layer], matches: Object.fromEntries(files.map((path) => [path, [match("A")]])) });
    const second = deferred<unknown>();
    bridge().answer(command, ({ path }) => {
      if (path !== "/d/b") return ingestResult(5, 10);
      queueMicrotask(() => {
        const batchId = state().activeBatchId!;
        applyProgressEvent({ kind: "started", jobId: "job-b", label: "Reading b", total: null });
        if (how === "Cancel") {
          cancelBatch(batchId);
          second.reject({ kind: "Cancelled", message: "cancelled" });
        } else {
          resetProject(AppStore, { active: { dir: "/other" } });
          second.resolve(ingestResult(5, 10));
        }
      });
      return second.promise;
    });
    const run = batch === "CSV" ? state().addCsvFiles(5, files) : state().addKmlFiles(5, files);
    const result = await run;
    expect(paths(command)).toStrictEqual(["/d/a", "/d/b"]);
    expect(argsOf("progress_cancel")).toStrictEqual(how === "Cancel" ? [{ jobId: "job-b" }] : []);
    expect(result.ingested).toBe(how === "Cancel" ? 1 : 2);
    expect(state().lastError).toBeNull();
    expect(onlyJob()).toMatchObject({ status: "failed", message: "cancelled" });
    render(<ProgressModal />);
    expect(textOf("progress-cancelled")).toBe("Cancelled");
  });

  it("reloads nothing into the project opened meanwhile", async () => {
    fakeProject(bridge(), { layers: [sensorLayer], matches: { "/d/a": [match("A")] } });
    bridge().answer("ingest_csv", () => {
      resetProject(AppStore, { active: { dir: "/other" } });
      return ingestResult(5, 10);
    });
    await state().addCsvFiles(5, ["/d/a"]);
    expect(sent(bridge()).map((call) => call.cmd)).toStrictEqual(["layer_files", "ingest_match", "ingest_match", "ingest_csv"]);
    expect(state().sensorDataRev).toStrictEqual({});
    expect(state().qcHintSeq).toBe(0);
  });
});

describe("KML batch", () => {
  it("goes on past a failed file, shows warnings, and reloads after each import", async () => {
    fakeProject(bridge(), { layers: [layerSummary(7, "boundaries")] });
    bridge().answer("kml_import", ({ path }) => {
      if (path === "/k/b.kml") return Promise.reject({ kind: "Format", message: "format: not a KML document" });
      return ingestResult(7, path === "/k/a.kmz" ? 2 : 3, path === "/k/a.kmz" ? ["w1", "w2"] : []);
    });
    const shown = errorsShown();
    const labels: string[] = [];
    subscriptions.push(
      AppStore.subscribe((now) => {
        const job = now.activeBatchId === null ? undefined : now.jobs[now.activeBatchId];
        if (job && !labels.includes(job.label)) labels.push(job.label);
      }),
    );
    const result = await state().addKmlFiles(7, ["/k/a.kmz", "/k/b.kml", "/k/c.kml"]);
    expect(result).toStrictEqual({ ingested: 2, totalRows: 5 });
    expect(labels).toStrictEqual(["Importing 3 files…"]);
    expect(shown).toStrictEqual([
      { kind: "KmlWarning", message: "w1; w2" },
      { kind: "Format", message: "w1; w2\nb.kml: format: not a KML document" },
    ]);
    expect(sent(bridge()).map((call) => call.cmd)).toStrictEqual([
      "kml_import",
      "layer_list",
      "layer_files",
      "kml_import",
      "kml_import",
      "layer_list",
      "layer_files",
    ]);
    expect(argsOf("kml_import")[0]).toStrictEqual({ layerId: 7, path: "/k/a.kmz" });
    expect(state().boundariesRev).toStrictEqual({ 7: 2 });
    expect(state().qcHintSeq).toBe(0);
    expect(onlyJob()).toMatchObject({ status: "failed", message: null, current: 2 });
  });

  // Each file: "ok" imports, "warn" imports with warnings, "fail" is refused.
  const kmlAnswer = ({ path }: Record<string, unknown>) => {
    const name = String(path);
    if (name.includes("fail")) return Promise.reject({ kind: "Format", message: `format: not a KML document (${name.slice(3)})` });
    return ingestResult(7, 1, name.includes("warn") ? [`w-${name.slice(3)}`, "w2"] : []);
  };

  it.each([
    {
      name: "a later file's warnings go below a failed file's error",
      batches: [["/k/fail1.kml", "/k/warn2.kml", "/k/ok3.kml"]],
      toast: { kind: "Format", message: "fail1.kml: format: not a KML document (fail1.kml)\nw-warn2.kml; w2" },
    },
    {
      name: "two failed files stand one under the other",
      batches: [["/k/fail1.kml", "/k/fail2.kmz"]],
      toast: {
        kind: "Format",
        message: "fail1.kml: format: not a KML document (fail1.kml)\nfail2.kmz: format: not a KML document (fail2.kmz)",
      },
    },
    {
      name: "only warnings",
      batches: [["/k/warn1.kml", "/k/ok2.kml", "/k/warn3.kml"]],
      toast: { kind: "KmlWarning", message: "w-warn1.kml; w2\nw-warn3.kml; w2" },
    },
    {
      name: "a second batch after one that failed",
      batches: [["/k/fail1.kml"], ["/k/warn2.kml"]],
      toast: { kind: "KmlWarning", message: "w-warn2.kml; w2" },
    },
  ])("$name", async ({ batches, toast }) => {
    fakeProject(bridge(), { layers: [layerSummary(7, "boundaries")] });
    bridge().answer("kml_import", kmlAnswer);
    for (const paths of batches) await state().addKmlFiles(7, paths);
    expect(state().lastError).toStrictEqual(toast);
    render(<ErrorToast />);
    expect(document.querySelector(".toast-message")?.textContent).toBe(toast.message);
    vi.useFakeTimers();
    vi.advanceTimersByTime(60_000);
    expect(state().lastError).toStrictEqual(toast);
  });

  it("starts afresh once the toast was closed", async () => {
    fakeProject(bridge(), { layers: [layerSummary(7, "boundaries")] });
    bridge().answer("kml_import", ({ path }) => {
      if (String(path).endsWith("b.kml")) state().clearError();
      return kmlAnswer({ path });
    });
    await state().addKmlFiles(7, ["/k/fail-a.kml", "/k/b.kml", "/k/warn-c.kml"]);
    expect(state().lastError).toStrictEqual({ kind: "KmlWarning", message: "w-warn-c.kml; w2" });
  });
});
