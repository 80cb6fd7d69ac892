// @vitest-environment jsdom
// The job table: how back-end events fold into the three front-end job
// kinds, their steps, cancellation and dismissal.
import { describe, expect, it, vi } from "vitest";
import type { ProgressEvent } from "../../src/api";
import {
  applyProgressEvent,
  batchJob,
  cancelBatch,
  cancelJob,
  isBatchCancelled,
  projectOpenJob,
  runForegroundJob,
} from "../../src/jobs";
import { AppStore } from "../../src/store";
import { layerSummary, sent, useStoreFixture } from "./store_testing";

const fixture = useStoreFixture();
const bridge = () => fixture.bridge();
const state = () => AppStore.getState();
const job = (id: string) => state().jobs[id];

const started = (jobId: string, label: string, total: number | null): ProgressEvent => ({ kind: "started", jobId, label, total });
const progress = (jobId: string, current: number, total: number | null = null): ProgressEvent => ({
  kind: "progress",
  jobId,
  current,
  total,
});
const done = (jobId: string, success: boolean, message: string | null = null): ProgressEvent => ({
  kind: "done",
  jobId,
  success,
  message,
});

describe("project-open job", () => {
  it("moves 10 points on per back-end phase, with denominator 1 when the total is null", () => {
    const id = projectOpenJob.start("Opening project…");
    projectOpenJob.step(id, 10, "Loading layer info…");
    applyProgressEvent(started("project-open-phase", "Opening database…", null));
    expect(job(id)).toMatchObject({
      label: "Opening database…",
      current: 20,
      prewarmBaselinePct: 20,
      prewarmDenominator: 1,
      childJobId: "project-open-phase",
    });
    applyProgressEvent(progress("project-open-phase", 0.5));
    expect(job(id).current).toBe(60);
  });

  it("fills from the last base to 100 and never goes back", () => {
    const id = projectOpenJob.start("Opening project…");
    for (let phase = 0; phase < 4; phase += 1) applyProgressEvent(started("project-open-phase", `phase ${phase}`, 100));
    applyProgressEvent(started("project-open-phase", "Opening project — preparing map tiles…", 8));
    expect(job(id).current).toBe(50);
    const seen: number[] = [];
    for (const current of [2, 6, 3, 8, 12]) {
      applyProgressEvent(progress("project-open-phase", current));
      seen.push(job(id).current);
    }
    expect(seen).toStrictEqual([62.5, 87.5, 87.5, 100, 100]);
  });

  it("lets the front-end steps change only the label once back-end events started", () => {
    const id = projectOpenJob.start("Opening project…");
    applyProgressEvent(started("project-open-phase", "Opening database…", 100));
    projectOpenJob.step(id, 90, "Preparing map tiles…");
    expect(job(id)).toMatchObject({ label: "Preparing map tiles…", current: 10 });
  });

  it("ends with the warm-up's done: Success, then gone after 2000 ms, and the layers reloaded", () => {
    vi.useFakeTimers();
    bridge().answer("layer_list", []);
    AppStore.setState({ layers: [layerSummary(1, "sensor", { rowCount: 5 })] });
    const id = projectOpenJob.start("Opening project…");
    projectOpenJob.end(id);
    expect(state().activeProjectOpenId).toBe(id);
    applyProgressEvent(started("project-open-phase", "Opening project — preparing map tiles…", 4));
    applyProgressEvent(done("project-open-phase", true));
    expect(job(id)).toMatchObject({ status: "done", current: 100 });
    expect(state().activeProjectOpenId).toBeNull();
    expect(sent(bridge()).map((call) => call.cmd)).toStrictEqual(["layer_list"]);
    vi.advanceTimersByTime(1999);
    expect(job(id)).toBeDefined();
    vi.advanceTimersByTime(1);
    expect(job(id)).toBeUndefined();
  });

  // The back end ends its phases while the command runs when nothing is
  // warmed, so its done may come before or after the front-end steps end.
  it.each([
    { name: "no layer, done before the end", layers: [], doneFirst: true, success: false },
    { name: "an empty sensor layer, done before the end", layers: [layerSummary(1, "sensor", { rowCount: 0 })], doneFirst: true, success: false },
    { name: "an empty sensor layer, done after the end", layers: [layerSummary(1, "sensor", { rowCount: 0 })], doneFirst: false, success: false },
    { name: "point rows, done before the end", layers: [layerSummary(1, "leaks", { rowCount: 3 })], doneFirst: true, success: true },
  ])("with $name shows Success only when something was warmed", ({ layers, doneFirst, success }) => {
    vi.useFakeTimers();
    bridge().answer("layer_list", layers);
    AppStore.setState({ layers });
    const statuses: string[] = [];
    const unsubscribe = AppStore.subscribe((now) => {
      const status = Object.values(now.jobs).at(0)?.status;
      if (status !== undefined && statuses.at(-1) !== status) statuses.push(status);
    });
    const id = projectOpenJob.start("Creating project…");
    for (const phase of ["Opening database…", "Reading schema…", "Registering project…", "Enumerating layers…"]) {
      applyProgressEvent(started("project-open-phase", phase, 100));
    }
    if (doneFirst) applyProgressEvent(done("project-open-phase", true));
    projectOpenJob.step(id, 20, "Preparing map tiles…");
    projectOpenJob.end(id);
    if (!doneFirst) applyProgressEvent(done("project-open-phase", true));
    unsubscribe();
    expect(statuses).toStrictEqual(success ? ["running", "done"] : ["running"]);
    expect(state().activeProjectOpenId).toBeNull();
    vi.advanceTimersByTime(2000);
    expect(state().jobs).toStrictEqual({});
  });

  it("keeps a failed warm-up with its message", () => {
    vi.useFakeTimers();
    const id = projectOpenJob.start("Opening project…");
    applyProgressEvent(done("project-open-phase", false, "cancelled"));
    vi.advanceTimersByTime(5000);
    expect(job(id)).toMatchObject({ status: "failed", message: "cancelled" });
  });
});

describe("batch job", () => {
  it.each([
    { files: 1, kind: "csv", label: "Ingesting 1 file…" },
    { files: 3, kind: "kml", label: "Importing 3 files…" },
  ] as const)("labels $files $kind file(s) $label", ({ files, kind, label }) => {
    const id = batchJob.start(files, kind);
    expect(job(id)).toMatchObject({ label, current: 0, total: files, status: "running" });
    expect(state().activeBatchId).toBe(id);
  });

  it.each(["C:\\data\\b.csv", "/x/b.csv"])("names the file of %s in the sub-line", (path) => {
    const id = batchJob.start(3, "csv");
    batchJob.fileStep(id, 1, 3, path);
    expect(job(id)).toMatchObject({ current: 1, subLabel: "b.csv (2/3)", subCurrent: 0, subTotal: null });
  });

  it("takes the child's label and progress as its sub-line and ignores the child's done", () => {
    const id = batchJob.start(2, "csv");
    batchJob.fileStep(id, 0, 2, "/x/a.csv");
    applyProgressEvent(started("job-4", "Ingesting a.csv", null));
    expect(job(id)).toMatchObject({ childJobId: "job-4", subLabel: "Ingesting a.csv", subCurrent: 0, subTotal: null });
    applyProgressEvent(progress("job-4", 1024));
    applyProgressEvent(done("job-4", true));
    expect(job(id)).toMatchObject({ status: "running", subCurrent: 1024, label: "Ingesting 2 files…" });
    expect(state().jobs["job-4"]).toBeUndefined();
  });

  it.each([
    { name: "every file done", filesDone: 3, message: null, status: "done" },
    { name: "a file left out without a message", filesDone: 2, message: null, status: "failed" },
    { name: "a message", filesDone: 3, message: "cancelled", status: "failed" },
  ] as const)("finishes with $name as $status", ({ filesDone, message, status }) => {
    vi.useFakeTimers();
    const id = batchJob.start(3, "csv");
    batchJob.fileStep(id, 2, 3, "/x/c.csv");
    batchJob.finish(id, filesDone, 3, message);
    expect(state().activeBatchId).toBeNull();
    expect(job(id)).toMatchObject({ current: filesDone, status, message });
    expect(job(id).subLabel).toBeUndefined();
    vi.advanceTimersByTime(2000);
    expect(job(id) === undefined).toBe(status === "done");
  });

  it("cancels the child at once, or as soon as it starts", () => {
    bridge().answer("progress_cancel", null);
    const id = batchJob.start(2, "csv");
    cancelBatch(id);
    expect(isBatchCancelled(id)).toBe(true);
    expect(bridge().callsOf("progress_cancel")).toStrictEqual([]);
    applyProgressEvent(started("job-7", "Ingesting a.csv", null));
    expect(bridge().callsOf("progress_cancel").map((call) => call.args)).toStrictEqual([{ jobId: "job-7" }]);
    cancelBatch(id);
    expect(bridge().callsOf("progress_cancel").map((call) => call.args)).toStrictEqual([{ jobId: "job-7" }, { jobId: "job-7" }]);
    batchJob.finish(id, 0, 2, "cancelled");
    expect(isBatchCancelled(id)).toBe(false);
  });
});

describe("foreground job", () => {
  it("takes the back end's label and counts, and ends done", async () => {
    vi.useFakeTimers();
    let id = "";
    const result = await runForegroundJob("Exporting layer…", async () => {
      id = state().activeForegroundId!;
      expect(job(id)).toMatchObject({ label: "Exporting layer…", total: null });
      applyProgressEvent(started("job-9", "Writing CSV", 200));
      applyProgressEvent(progress("job-9", 150));
      applyProgressEvent(done("job-9", true));
      expect(job(id)).toMatchObject({ label: "Writing CSV", current: 150, total: 200, childJobId: "job-9", status: "running" });
      return 42;
    });
    expect(result).toBe(42);
    expect(job(id)).toMatchObject({ status: "done", current: 200 });
    expect(state().activeForegroundId).toBeNull();
    vi.advanceTimersByTime(2000);
    expect(state().jobs).toStrictEqual({});
  });

  it("removes its record at once when the work fails, and rethrows", async () => {
    const failure = { kind: "Io", message: "io: disk full" };
    await expect(runForegroundJob("Deleting layer…", () => Promise.reject(failure))).rejects.toBe(failure);
    expect(state().jobs).toStrictEqual({});
    expect(state().activeForegroundId).toBeNull();
  });
});

describe("back-end jobs of their own", () => {
  it("ignores progress of an unknown job, keeps a failed one and dismisses a done one", () => {
    vi.useFakeTimers();
    applyProgressEvent(progress("job-1", 5));
    expect(state().jobs).toStrictEqual({});
    applyProgressEvent(started("job-2", "Rendering tiles", 10));
    applyProgressEvent(progress("job-2", 4));
    expect(job("job-2")).toMatchObject({ current: 4, total: 10, status: "running" });
    applyProgressEvent(done("job-2", false, "operation aborted"));
    applyProgressEvent(started("job-3", "QC", null));
    applyProgressEvent(done("job-3", true));
    vi.advanceTimersByTime(2000);
    expect(Object.keys(state().jobs)).toStrictEqual(["job-2"]);
    expect(job("job-2")).toMatchObject({ status: "failed", message: "operation aborted" });
  });

  it("keeps a job that started again under the same id past the earlier one's timer", () => {
    vi.useFakeTimers();
    applyProgressEvent(started("project-open-phase", "Opening database…", 100));
    applyProgressEvent(done("project-open-phase", true));
    vi.advanceTimersByTime(1000);
    applyProgressEvent(started("project-open-phase", "Opening database…", 100));
    vi.advanceTimersByTime(1000);
    expect(job("project-open-phase")).toMatchObject({ status: "running" });
  });
});

describe("cancel from the window", () => {
  it("cancels a back-end job by its own id", () => {
    bridge().answer("progress_cancel", null);
    applyProgressEvent(started("job-5", "QC", null));
    cancelJob("job-5");
    expect(bridge().callsOf("progress_cancel").map((call) => call.args)).toStrictEqual([{ jobId: "job-5" }]);
  });

  it("holds a foreground job's cancel until its back-end job starts, which then shows running until done", async () => {
    bridge().answer("progress_cancel", null);
    let id = "";
    await runForegroundJob("Running QC…", async () => {
      id = state().activeForegroundId!;
      cancelJob(id);
      expect(bridge().callsOf("progress_cancel")).toStrictEqual([]);
      applyProgressEvent(started("job-6", "Running QC…", null));
      expect(bridge().callsOf("progress_cancel").map((call) => call.args)).toStrictEqual([{ jobId: "job-6" }]);
      expect(job(id).status).toBe("running");
    });
  });

  it("shows a cancel the back end refused in the toast", async () => {
    bridge().fail("progress_cancel", { kind: "Internal", message: "internal: gone" });
    applyProgressEvent(started("job-8", "QC", null));
    cancelJob("job-8");
    await vi.waitFor(() => expect(state().lastError).toStrictEqual({ kind: "Internal", message: "internal: gone" }));
  });
});
