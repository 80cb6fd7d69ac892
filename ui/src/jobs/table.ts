// The job table: the three front-end job kinds that wrap back-end work, and
// how each back-end progress event is folded into them. Every function
// starts from the current table; dismissal timers only remove the record
// they were set for.
import * as api from "../api";
import type { ProgressEvent } from "../api";
import { normaliseError } from "../errors";
import { translate } from "../i18n";
import type { StoreApi } from "../store/createStore";
import type { AppState } from "../store/state";
import type { BatchKind, Job } from "./job";

export type Store = StoreApi<AppState>;

export const DISMISS_AFTER_MS = 2000;

const counters = { open: 0, batch: 0, op: 0 };
// Batches whose loop must stop before its next file.
const cancelledBatches = new Set<string>();

function put(store: Store, job: Job, extra: Partial<AppState> = {}): void {
  store.setState((state) => ({ ...extra, jobs: { ...state.jobs, [job.jobId]: job } }));
}

function patch(store: Store, jobId: string, change: Partial<Job>, extra: Partial<AppState> = {}): Job | null {
  const job = store.getState().jobs[jobId];
  if (!job) {
    if (Object.keys(extra).length > 0) store.setState(extra);
    return null;
  }
  const next = { ...job, ...change };
  put(store, next, extra);
  return next;
}

export function dismissJob(store: Store, jobId: string): void {
  const jobs = store.getState().jobs;
  if (!(jobId in jobs)) return;
  const { [jobId]: _gone, ...rest } = jobs;
  store.setState({ jobs: rest });
}

// Back-end ids come again (the project-open phases share one), so a timer
// removes only the very record it was set for.
function dismissLater(store: Store, job: Job | null): void {
  if (!job) return;
  setTimeout(() => {
    if (store.getState().jobs[job.jobId] === job) dismissJob(store, job.jobId);
  }, DISMISS_AFTER_MS);
}

function sendCancel(store: Store, jobId: string): void {
  api.progressCancel(jobId).catch((error: unknown) => store.getState().setError(normaliseError(error)));
}

function isFrontEndJob(jobId: string): boolean {
  return /^ui-(open|batch|op)-\d+$/.test(jobId);
}

// A back-end job starting under a front-end one; a cancel pressed earlier
// reaches it now.
function adoptChild(store: Store, job: Job, childJobId: string): void {
  if (job.cancelRequested) sendCancel(store, childJobId);
}

// ---- project-open job

export function startProjectOpenJob(store: Store, label: string): string {
  const jobId = `ui-open-${++counters.open}`;
  // A new opening replaces a running one: its events would otherwise fold
  // into the new job and leave the old one running for ever.
  const earlier = store.getState().activeProjectOpenId;
  if (earlier !== null) dismissJob(store, earlier);
  put(
    store,
    { jobId, label, current: 0, total: 100, status: "running", message: null, isPercentScale: true },
    { activeProjectOpenId: jobId },
  );
  return jobId;
}

function activeOpenJob(store: Store, jobId: string): Job | null {
  const state = store.getState();
  return state.activeProjectOpenId === jobId ? (state.jobs[jobId] ?? null) : null;
}

export function stepProjectOpenJob(store: Store, jobId: string, percent: number, label?: string): void {
  const job = activeOpenJob(store, jobId);
  if (!job) return;
  if (job.prewarmBaselinePct !== undefined) {
    if (label !== undefined && label !== job.label) patch(store, jobId, { label });
    return;
  }
  patch(store, jobId, { current: Math.max(job.current, percent), label: label ?? job.label });
}

// Without point rows nothing will be warmed, so the job ends here, also
// when the back end's phases already ended; else it waits for the
// warm-up's done, or takes the one that came first.
export function endProjectOpenJob(store: Store, jobId: string): void {
  const state = store.getState();
  const job = activeOpenJob(store, jobId);
  if (!job) return;
  const warms = state.layers.some((layer) => api.isPointLayerKind(layer.kind) && layer.rowCount > 0);
  if (!warms) {
    store.setState({ activeProjectOpenId: null });
    dismissJob(store, jobId);
  } else if (job.backEndDone) finishProjectOpenJob(store, job, null);
  else patch(store, jobId, { frontEndEnded: true });
}

function finishProjectOpenJob(store: Store, job: Job, message: string | null): void {
  const done = patch(store, job.jobId, { current: 100, status: "done", message }, { activeProjectOpenId: null });
  dismissLater(store, done);
  void store.getState().refreshLayers();
}

export function failProjectOpenJob(store: Store, jobId: string, message: string): void {
  const cleared = store.getState().activeProjectOpenId === jobId ? { activeProjectOpenId: null } : {};
  patch(store, jobId, { status: "failed", message }, cleared);
}

// Dismissed without a trace, for an opening that the user is asked about.
export function dropProjectOpenJob(store: Store, jobId: string): void {
  if (store.getState().activeProjectOpenId === jobId) store.setState({ activeProjectOpenId: null });
  dismissJob(store, jobId);
}

function applyToOpenJob(store: Store, job: Job, event: ProgressEvent): void {
  switch (event.kind) {
    case "started": {
      const base = Math.min(100, job.current + 10);
      const denominator = event.total ?? 1;
      adoptChild(store, job, event.jobId);
      patch(store, job.jobId, {
        label: event.label,
        current: base,
        prewarmBaselinePct: base,
        prewarmDenominator: denominator > 0 ? denominator : 1,
        childJobId: event.jobId,
      });
      return;
    }
    case "progress": {
      const base = job.prewarmBaselinePct ?? job.current;
      const denominator = job.prewarmDenominator ?? 1;
      const fraction = denominator > 0 ? event.current / denominator : 0;
      const current = Math.min(100, Math.max(job.current, base + fraction * (100 - base)));
      if (current !== job.current) patch(store, job.jobId, { current });
      return;
    }
    case "done": {
      if (!event.success) {
        patch(store, job.jobId, { current: 100, status: "failed", message: event.message }, { activeProjectOpenId: null });
      } else if (job.frontEndEnded) finishProjectOpenJob(store, job, event.message);
      // Whether it shows "Success" is known once the layers are listed.
      else patch(store, job.jobId, { backEndDone: true });
      return;
    }
  }
}

// ---- batch job

export function startBatchJob(store: Store, fileCount: number, kind: BatchKind): string {
  const jobId = `ui-batch-${++counters.batch}`;
  const verb = translate(kind === "csv" ? "jobs.verbIngesting" : "jobs.verbImporting");
  const label =
    fileCount === 1 ? translate("jobs.oneFile", { verb }) : translate("jobs.manyFiles", { verb, total: fileCount });
  put(store, { jobId, label, current: 0, total: fileCount, status: "running", message: null }, { activeBatchId: jobId });
  return jobId;
}

// The last part of a path after "/" or "\", or the whole path when that
// part is empty.
export function fileNameOf(path: string): string {
  const name = path.slice(Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\")) + 1);
  return name === "" ? path : name;
}

export function batchFileStep(store: Store, jobId: string, index: number, fileCount: number, path: string): void {
  const subLabel = translate("jobs.fileProgress", { fileName: fileNameOf(path), index: index + 1, total: fileCount });
  patch(store, jobId, { current: index, subLabel, subCurrent: 0, subTotal: null });
}

export function finishBatchJob(
  store: Store,
  jobId: string,
  filesDone: number,
  fileCount: number,
  message: string | null,
): void {
  cancelledBatches.delete(jobId);
  const job = store.getState().jobs[jobId];
  const cleared = store.getState().activeBatchId === jobId ? { activeBatchId: null } : {};
  if (!job) {
    store.setState(cleared);
    return;
  }
  const { subLabel: _l, subCurrent: _c, subTotal: _t, childJobId: _child, ...rest } = job;
  const finished: Job = {
    ...rest,
    current: filesDone,
    status: message === null && filesDone === fileCount ? "done" : "failed",
    message,
  };
  put(store, finished, cleared);
  if (finished.status === "done") dismissLater(store, finished);
}

export function isBatchCancelled(jobId: string): boolean {
  return cancelledBatches.has(jobId);
}

export function cancelBatch(store: Store, jobId: string): void {
  cancelledBatches.add(jobId);
  const job = patch(store, jobId, { cancelRequested: true });
  if (job?.childJobId !== undefined) sendCancel(store, job.childJobId);
}

function applyToBatch(store: Store, job: Job, event: ProgressEvent): void {
  if (event.kind === "started") {
    adoptChild(store, job, event.jobId);
    patch(store, job.jobId, { childJobId: event.jobId, subLabel: event.label, subCurrent: 0, subTotal: event.total });
  } else if (event.kind === "progress") {
    patch(store, job.jobId, { subCurrent: event.current, subTotal: event.total ?? job.subTotal ?? null });
  }
}

// ---- foreground job

export async function runForegroundJob<T>(store: Store, label: string, work: () => Promise<T>): Promise<T> {
  const jobId = `ui-op-${++counters.op}`;
  put(store, { jobId, label, current: 0, total: null, status: "running", message: null }, { activeForegroundId: jobId });
  const release = () => (store.getState().activeForegroundId === jobId ? { activeForegroundId: null } : {});
  try {
    const result = await work();
    const job = store.getState().jobs[jobId];
    dismissLater(store, patch(store, jobId, { current: job?.total ?? job?.current ?? 0, status: "done" }, release()));
    return result;
  } catch (error) {
    // The caller shows the failure; the window keeps no record of it.
    store.setState(release());
    dismissJob(store, jobId);
    throw error;
  }
}

function applyToForeground(store: Store, job: Job, event: ProgressEvent): void {
  if (event.kind === "started") {
    adoptChild(store, job, event.jobId);
    patch(store, job.jobId, { label: event.label, total: event.total, childJobId: event.jobId });
  } else if (event.kind === "progress") {
    patch(store, job.jobId, { current: event.current, total: event.total ?? job.total });
  }
}

// ---- back-end jobs of their own

function applyToOwnJob(store: Store, event: ProgressEvent): void {
  const job = store.getState().jobs[event.jobId];
  switch (event.kind) {
    case "started":
      put(store, { jobId: event.jobId, label: event.label, current: 0, total: event.total, status: "running", message: null });
      return;
    case "progress":
      if (job) patch(store, job.jobId, { current: event.current, total: event.total ?? job.total });
      return;
    case "done":
      if (!job) return;
      if (event.success) dismissLater(store, patch(store, job.jobId, { status: "done", message: event.message }));
      else patch(store, job.jobId, { status: "failed", message: event.message });
      return;
  }
}

// ---- events and cancel

// The front-end job of this kind that an event belongs under: active,
// still in the table and not the event's own job.
function wrapping(state: AppState, activeId: string | null, event: ProgressEvent): Job | null {
  if (activeId === null || activeId === event.jobId) return null;
  return state.jobs[activeId] ?? null;
}

export function applyProgressEvent(store: Store, event: ProgressEvent): void {
  const state = store.getState();
  const open = wrapping(state, state.activeProjectOpenId, event);
  if (open) return applyToOpenJob(store, open, event);
  const batch = wrapping(state, state.activeBatchId, event);
  if (batch) return applyToBatch(store, batch, event);
  const foreground = wrapping(state, state.activeForegroundId, event);
  if (foreground) return applyToForeground(store, foreground, event);
  applyToOwnJob(store, event);
}

// The progress window's Cancel: the active batch stops through its loop;
// any other job cancels the back-end job behind it, or, when none has
// started yet, the first one that does.
export function cancelJob(store: Store, jobId: string): void {
  const state = store.getState();
  if (jobId === state.activeBatchId) return cancelBatch(store, jobId);
  const job = state.jobs[jobId];
  if (!job) return;
  if (!isFrontEndJob(jobId)) return sendCancel(store, jobId);
  const updated = patch(store, jobId, { cancelRequested: true });
  if (updated?.childJobId !== undefined) sendCancel(store, updated.childJobId);
}
