// The job table bound to AppStore, the progress listener and the window.
import type { ProgressEvent } from "../api";
import { AppStore } from "../store";
import type { BatchKind } from "./job";
import * as table from "./table";

export type { BatchKind, Job, JobStatus } from "./job";
export { DISMISS_AFTER_MS, fileNameOf, isBatchCancelled } from "./table";
export { ProgressListener, useProgressListener } from "./ProgressListener";
export { ProgressModal } from "./ProgressModal";

export const applyProgressEvent = (event: ProgressEvent) => table.applyProgressEvent(AppStore, event);
export const dismissJob = (jobId: string) => table.dismissJob(AppStore, jobId);
export const cancelBatch = (jobId: string) => table.cancelBatch(AppStore, jobId);
export const cancelJob = (jobId: string) => table.cancelJob(AppStore, jobId);
export const runForegroundJob = <T>(label: string, work: () => Promise<T>) =>
  table.runForegroundJob(AppStore, label, work);

export const projectOpenJob = {
  start: (label: string) => table.startProjectOpenJob(AppStore, label),
  step: (jobId: string, percent: number, label?: string) => table.stepProjectOpenJob(AppStore, jobId, percent, label),
  end: (jobId: string) => table.endProjectOpenJob(AppStore, jobId),
  fail: (jobId: string, message: string) => table.failProjectOpenJob(AppStore, jobId, message),
};

export const batchJob = {
  start: (fileCount: number, kind: BatchKind) => table.startBatchJob(AppStore, fileCount, kind),
  fileStep: (jobId: string, index: number, fileCount: number, path: string) =>
    table.batchFileStep(AppStore, jobId, index, fileCount, path),
  finish: (jobId: string, filesDone: number, fileCount: number, message: string | null) =>
    table.finishBatchJob(AppStore, jobId, filesDone, fileCount, message),
};
