// The progress window: one job at a time over everything else, with its
// bar, counts, elapsed time and Cancel, then its outcome and Close.
import { type MouseEvent, useEffect, useState } from "react";
import { formatNumber, translate } from "../i18n";
import { AppStore, type AppState } from "../store";
import type { Job } from "./job";
import { cancelJob, dismissJob } from "./table";

// The first failed job; else the running batch; else the first running
// job; else the first done one, in the order the jobs were added.
export function shownJob(state: AppState): Job | null {
  const jobs = Object.values(state.jobs);
  if (jobs.length === 0) return null;
  const batch = state.activeBatchId === null ? undefined : state.jobs[state.activeBatchId];
  return (
    jobs.find((job) => job.status === "failed") ??
    (batch?.status === "running" ? batch : undefined) ??
    jobs.find((job) => job.status === "running") ??
    jobs.find((job) => job.status === "done") ??
    null
  );
}

export function elapsedText(ms: number): string {
  const seconds = Math.floor(ms / 1000);
  if (seconds < 60) return `${seconds}s`;
  return `${Math.floor(seconds / 60)}:${String(seconds % 60).padStart(2, "0")}`;
}

function percentOf(job: Job): number | null {
  if (job.total === null || job.total <= 0) return null;
  return Math.min(100, Math.max(0, (job.current / job.total) * 100));
}

function detailText(job: Job): string | null {
  if (job.isPercentScale) return `${Math.round(job.current)}%`;
  if (job.total !== null) return `${formatNumber(job.current)} / ${formatNumber(job.total)}`;
  return job.current > 0 ? formatNumber(job.current) : null;
}

function subText(job: Job): string | null {
  if (job.subLabel === undefined) return null;
  const current = job.subCurrent ?? 0;
  return current > 0 ? `${job.subLabel} — ${formatNumber(current)}` : job.subLabel;
}

// Counts from the moment the job became the shown one, every 500 ms; it
// lives only while a running job is shown.
function Elapsed({ jobId }: { jobId: string }) {
  const [since] = useState(() => Date.now());
  const [now, setNow] = useState(since);
  useEffect(() => {
    const timer = setInterval(() => setNow(Date.now()), 500);
    return () => clearInterval(timer);
  }, []);
  const ms = now - since;
  if (ms < 1000) return null;
  return (
    <div className="progress-elapsed" aria-label={`progress-elapsed-${jobId}`}>
      {translate("progressModal.elapsed", { time: elapsedText(ms) })}
    </div>
  );
}

function ProgressBar({ job }: { job: Job }) {
  const percent = percentOf(job);
  const indeterminate = percent === null || job.current === 0;
  return (
    <div
      className={indeterminate ? "progress-bar indeterminate" : "progress-bar"}
      role="progressbar"
      aria-label={`progress-bar-${job.jobId}`}
      aria-valuemin={0}
      aria-valuemax={100}
      aria-valuenow={indeterminate ? undefined : Math.round(percent)}
    >
      <div className="progress-bar-fill" style={indeterminate ? undefined : { width: `${percent}%` }} />
    </div>
  );
}

function RunningJob({ job }: { job: Job }) {
  const detail = detailText(job);
  const sub = subText(job);
  return (
    <>
      <ProgressBar job={job} />
      {detail !== null && <div className="progress-detail">{detail}</div>}
      {sub !== null && (
        <div className="progress-sub" aria-label={`progress-sub-${job.jobId}`}>
          {sub}
        </div>
      )}
      <Elapsed key={job.jobId} jobId={job.jobId} />
      <div className="progress-actions">
        <button type="button" aria-label={`progress-cancel-${job.jobId}`} onClick={() => cancelJob(AppStore, job.jobId)}>
          {translate("common.cancel")}
        </button>
      </div>
    </>
  );
}

function Outcome({ job }: { job: Job }) {
  if (job.status === "done") {
    return (
      <div className="progress-outcome progress-success" aria-label="progress-success">
        {translate("progressModal.success")}
      </div>
    );
  }
  if (job.message === "cancelled") {
    return (
      <div className="progress-outcome progress-cancelled" aria-label="progress-cancelled">
        {translate("progressModal.cancelled")}
      </div>
    );
  }
  return (
    <div className="progress-outcome progress-error" role="alert" aria-label="progress-error">
      {job.message ?? translate("progressModal.operationFailed")}
    </div>
  );
}

function FinishedJob({ job }: { job: Job }) {
  return (
    <>
      <Outcome job={job} />
      <div className="progress-actions">
        <button type="button" aria-label={`progress-close-${job.jobId}`} onClick={() => dismissJob(AppStore, job.jobId)}>
          {translate("common.close")}
        </button>
      </div>
    </>
  );
}

// The shown job, drawn at once when another job or outcome shows, and
// at most once a frame while only its counts move, so that a flood of
// progress events costs one render per frame.
function useShownJob(): Job | null {
  const [job, setJob] = useState(() => shownJob(AppStore.getState()));
  useEffect(() => {
    let latest = shownJob(AppStore.getState());
    let frame = 0;
    setJob(latest);
    const unsubscribe = AppStore.subscribe((state) => {
      const next = shownJob(state);
      if (next === latest) return;
      const urgent = next === null || latest === null || next.jobId !== latest.jobId || next.status !== latest.status;
      latest = next;
      if (urgent) {
        cancelAnimationFrame(frame);
        frame = 0;
        setJob(next);
      } else if (frame === 0) {
        frame = requestAnimationFrame(() => {
          frame = 0;
          setJob(latest);
        });
      }
    });
    return () => {
      unsubscribe();
      cancelAnimationFrame(frame);
    };
  }, []);
  return job;
}

export function ProgressModal() {
  const job = useShownJob();
  if (!job) return null;
  const running = job.status === "running";
  const onBackdrop = (event: MouseEvent) => {
    if (event.target === event.currentTarget && !running) dismissJob(AppStore, job.jobId);
  };
  return (
    <div className="progress-modal" role="dialog" aria-modal="true" aria-label="progress-modal" onClick={onBackdrop}>
      <div className={`progress-modal-card progress-modal-${job.status}`} aria-label={`progress-job-${job.jobId}`}>
        <div className="progress-title">{job.label}</div>
        {running ? <RunningJob job={job} /> : <FinishedJob job={job} />}
      </div>
    </div>
  );
}
