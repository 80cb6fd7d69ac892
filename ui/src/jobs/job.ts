// One entry of the job table behind the progress window.
export type JobStatus = "running" | "done" | "failed";

export interface Job {
  jobId: string;
  label: string;
  current: number;
  total: number | null;
  status: JobStatus;
  message: string | null;
  // Project-open job: `current` is a percentage of `total` 100; the first
  // back-end started event fixes the base and denominator of what follows.
  isPercentScale?: boolean;
  prewarmBaselinePct?: number;
  prewarmDenominator?: number;
  // Project-open job: the front end's own steps are over, so the back
  // end's done ends the job; a done that came before is held here.
  frontEndEnded?: boolean;
  backEndDone?: boolean;
  // The back-end job whose events a front-end job shows.
  childJobId?: string;
  // Batch job: the current file's line.
  subLabel?: string;
  subCurrent?: number;
  subTotal?: number | null;
  // Cancel was pressed: every back-end job that starts under this one is
  // cancelled as its started event arrives.
  cancelRequested?: boolean;
}

export type BatchKind = "csv" | "kml";
