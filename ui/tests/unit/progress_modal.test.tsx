// @vitest-environment jsdom
// The progress window: which job it shows and how, its timer, and what
// its buttons and backdrop do.
import { Profiler, act } from "react";
import { type Root, createRoot } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { type Job, ProgressModal } from "../../src/jobs";
import { AppStore } from "../../src/store";
import { useStoreFixture } from "./store_testing";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const fixture = useStoreFixture();
let element: HTMLDivElement;
let root: Root;

beforeEach(() => {
  element = document.createElement("div");
  document.body.append(element);
  root = createRoot(element);
  act(() => root.render(<ProgressModal />));
});

afterEach(() => {
  act(() => root.unmount());
  element.remove();
});

function record(jobId: string, change: Partial<Job> = {}): Job {
  return { jobId, label: `label ${jobId}`, current: 0, total: null, status: "running", message: null, ...change };
}

function show(jobs: Job[], extra: Parameters<typeof AppStore.setState>[0] = {}) {
  act(() => AppStore.setState({ jobs: Object.fromEntries(jobs.map((job) => [job.jobId, job])), ...(extra as object) }));
}

const byLabel = (label: string) => element.querySelector(`[aria-label="${label}"]`);
const shownCard = () => element.querySelector('[aria-label^="progress-job-"]')?.getAttribute("aria-label");
const text = (label: string) => byLabel(label)?.textContent ?? null;

describe("which job shows", () => {
  it("shows nothing without jobs", () => {
    expect(element.innerHTML).toBe("");
  });

  it.each([
    {
      name: "a failed job before a running one",
      jobs: [record("a"), record("b", { status: "failed" })],
      batch: null,
      shown: "progress-job-b",
    },
    {
      name: "the running batch before other running jobs",
      jobs: [record("job-1"), record("ui-batch-1")],
      batch: "ui-batch-1",
      shown: "progress-job-ui-batch-1",
    },
    {
      name: "the first running job before a done one",
      jobs: [record("a", { status: "done" }), record("b"), record("c")],
      batch: null,
      shown: "progress-job-b",
    },
  ])("$name", ({ jobs, batch, shown }) => {
    show(jobs, { activeBatchId: batch });
    expect(shownCard()).toBe(shown);
  });
});

describe("a running job", () => {
  it("shows the elapsed time from 1000 ms, in seconds, then minutes", () => {
    vi.useFakeTimers();
    show([record("a")]);
    expect(byLabel("progress-elapsed-a")).toBeNull();
    act(() => vi.advanceTimersByTime(1000));
    expect(text("progress-elapsed-a")).toBe("1s elapsed");
    act(() => vi.advanceTimersByTime(58_000));
    expect(text("progress-elapsed-a")).toBe("59s elapsed");
    act(() => vi.advanceTimersByTime(6_000));
    expect(text("progress-elapsed-a")).toBe("1:05 elapsed");
  });

  it.each([
    { name: "the open job as a percentage", job: record("o", { isPercentScale: true, current: 42.4, total: 100 }), detail: "42%" },
    { name: "a count with its total", job: record("o", { current: 1234, total: 5000 }), detail: "1,234 / 5,000" },
    { name: "a count without a total", job: record("o", { current: 17 }), detail: "17" },
    { name: "nothing at zero without a total", job: record("o"), detail: null },
  ])("reads $name", ({ job, detail }) => {
    show([job]);
    expect(element.querySelector(".progress-detail")?.textContent ?? null).toBe(detail);
  });

  it.each([
    { subCurrent: 1024, line: "a.csv (1/2) — 1,024" },
    { subCurrent: 0, line: "a.csv (1/2)" },
  ])("shows the batch's sub-line with $subCurrent", ({ subCurrent, line }) => {
    show([record("ui-batch-2", { total: 2, subLabel: "a.csv (1/2)", subCurrent })], { activeBatchId: "ui-batch-2" });
    expect(text("progress-sub-ui-batch-2")).toBe(line);
  });

  it.each([
    { name: "no total", change: { current: 5 }, indeterminate: true, value: null },
    { name: "current 0", change: { current: 0, total: 10 }, indeterminate: true, value: null },
    { name: "a share of the total", change: { current: 3, total: 8 }, indeterminate: false, value: "38" },
  ])("has a bar that with $name is indeterminate: $indeterminate", ({ change, indeterminate, value }) => {
    show([record("a", change)]);
    const bar = byLabel("progress-bar-a")!;
    expect(bar.getAttribute("role")).toBe("progressbar");
    expect(bar.classList.contains("indeterminate")).toBe(indeterminate);
    expect(bar.getAttribute("aria-valuenow")).toBe(value);
  });

  it("cancels the back-end job behind it, and ignores a click on the backdrop", () => {
    fixture.bridge().answer("progress_cancel", null);
    show([record("ui-op-4", { childJobId: "job-11" })], { activeForegroundId: "ui-op-4" });
    act(() => (byLabel("progress-modal") as HTMLElement).click());
    expect(shownCard()).toBe("progress-job-ui-op-4");
    act(() => (byLabel("progress-cancel-ui-op-4") as HTMLElement).click());
    expect(fixture.bridge().callsOf("progress_cancel").map((call) => call.args)).toStrictEqual([{ jobId: "job-11" }]);
    expect(text("progress-job-ui-op-4")).toContain("label ui-op-4");
  });
});

describe("a finished job", () => {
  it.each([
    { name: "done", change: { status: "done" }, label: "progress-success", line: "Success", alert: false },
    { name: "cancelled", change: { status: "failed", message: "cancelled" }, label: "progress-cancelled", line: "Cancelled", alert: false },
    { name: "failed", change: { status: "failed", message: "io: disk full" }, label: "progress-error", line: "io: disk full", alert: true },
    { name: "failed without a message", change: { status: "failed" }, label: "progress-error", line: "Operation failed", alert: true },
  ] as const)("shows $name as $line", ({ change, label, line, alert }) => {
    show([record("a", change)]);
    expect(text(label)).toBe(line);
    expect(byLabel(label)!.getAttribute("role") === "alert").toBe(alert);
    expect(byLabel("progress-job-a")!.classList.contains(`progress-modal-${change.status}`)).toBe(true);
    expect(byLabel("progress-bar-a")).toBeNull();
    expect(byLabel("progress-cancel-a")).toBeNull();
  });

  it("goes with Close or a click on the backdrop, not on the card", () => {
    show([record("a", { status: "failed", message: "x" }), record("b", { status: "done" })]);
    act(() => (byLabel("progress-job-a") as HTMLElement).click());
    expect(shownCard()).toBe("progress-job-a");
    act(() => (byLabel("progress-close-a") as HTMLElement).click());
    expect(shownCard()).toBe("progress-job-b");
    act(() => (byLabel("progress-modal") as HTMLElement).click());
    expect(element.innerHTML).toBe("");
  });
});

describe("rendering cost", () => {
  it("renders again only when the shown job changes, a flood of counts once a frame", () => {
    vi.useFakeTimers();
    let renders = 0;
    act(() =>
      root.render(
        <Profiler id="progress" onRender={() => (renders += 1)}>
          <ProgressModal />
        </Profiler>,
      ),
    );
    show([record("a", { current: 1, total: 1000 })]);
    const before = renders;
    act(() => AppStore.setState((state) => ({ jobs: { ...state.jobs, b: record("b") } })));
    act(() => AppStore.setState({ layers: [] }));
    act(() => vi.advanceTimersByTime(50));
    expect(renders).toBe(before);

    act(() => {
      for (let current = 2; current <= 400; current += 1) {
        AppStore.setState((state) => ({ jobs: { ...state.jobs, a: { ...state.jobs.a, current } } }));
      }
    });
    expect(renders).toBe(before);
    act(() => vi.advanceTimersByTime(20));
    expect(renders).toBe(before + 1);
    expect(element.querySelector(".progress-detail")?.textContent).toBe("400 / 1,000");

    act(() =>
      AppStore.setState((state) => ({ jobs: { ...state.jobs, a: { ...state.jobs.a, status: "failed", message: "io: gone" } } })),
    );
    expect(renders).toBe(before + 2);
    expect(text("progress-error")).toBe("io: gone");
  });
});
