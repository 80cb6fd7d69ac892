// 10,000 progress events of one job through the bridge's event path, one
// event per task as the window shell delivers them, with the progress
// window mounted; the reference is the same events to a no-op listener.
// Prints BENCH lines for the time (reference ÷ ours, at least 1/3) and the
// longest task (at most 50 ms); it measures and never fails on a short
// target.
import type { Browser } from "playwright-core";
import { afterAll, beforeAll, it } from "vitest";
import {
  type Harness,
  type KorvPage,
  launchBrowser,
  newPage,
  openInterface,
  startHarness,
} from "../tests/chromium/harness";

const events = 10_000;
const ratioTarget = 3;
const longTaskLimitMs = 50;
const rounds = 5;

let harness: Harness;
let browser: Browser;
let ui: KorvPage;

beforeAll(async () => {
  harness = await startHarness();
  browser = await launchBrowser(harness);
  ui = await newPage(browser, harness);
  await openInterface(ui, harness);
});

afterAll(async () => {
  await ui?.close();
  await browser?.close();
  await harness?.stop();
});

// Digits as the other benchmarks print them.
function numberText(value: number): string {
  const magnitude = Math.abs(value);
  return value.toFixed(magnitude >= 1000 ? 0 : magnitude >= 10 ? 1 : 3);
}

function line(name: string, value: number, unit: string, ratio: string, target: string, met: boolean): void {
  console.log(`BENCH ${name} ${numberText(value)} ${unit} ratio=${ratio} target=${target} ${met ? "ok" : "SHORT"}`);
}

interface Run {
  ms: number;
  longestTaskMs: number;
  // The window's count line at the end.
  shown: string | null;
}

it("progress events with the progress window against a no-op listener", async () => {
  const run = (listener: "window" | "noop") =>
    ui.page.evaluate(
      async ({ count, listener }): Promise<Run> => {
        const korv = window.__KORV__!;
        const calls = (window as unknown as { __korvShimCalls: { cmd: string; args: { event?: string; handler?: number } }[] })
          .__korvShimCalls;
        const subscription = calls.find((call) => call.cmd === "plugin:event|listen" && call.args.event === "korv://progress");
        if (!subscription) throw new Error("the progress listener is not subscribed");
        const handler = listener === "window" ? subscription.args.handler! : korv.registerCallback(() => {});
        const jobId = `bench-${listener}`;
        const payloads = [JSON.stringify({ kind: "started", jobId, label: "Rendering tiles", total: count })];
        for (let step = 1; step <= count; step += 1) payloads.push(JSON.stringify({ kind: "progress", jobId, current: step, total: count }));

        let longestTaskMs = 0;
        const observer = new PerformanceObserver((list) => {
          for (const entry of list.getEntries()) longestTaskMs = Math.max(longestTaskMs, entry.duration);
        });
        observer.observe({ type: "longtask", buffered: false });
        const channel = new MessageChannel();
        const start = performance.now();
        await new Promise<void>((resolve) => {
          let next = 0;
          channel.port1.onmessage = () => {
            korv.dispatch(handler, "korv://progress", 1, payloads[next]);
            next += 1;
            if (next < payloads.length) channel.port2.postMessage(null);
            else resolve();
          };
          channel.port2.postMessage(null);
        });
        // What is still to be drawn belongs to the run.
        await new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
        const ms = performance.now() - start;
        const shown = document.querySelector(".progress-detail")?.textContent ?? null;
        await new Promise((resolve) => setTimeout(resolve, 100));
        observer.disconnect();
        channel.port1.close();
        window.korvClient.jobs.dismissJob(jobId);
        return { ms, longestTaskMs, shown };
      },
      { count: events, listener },
    );

  // One unmeasured round each warms the page's code; then the two take
  // turns, and the median of each counts, since the machine is shared.
  await run("noop");
  await run("window");
  const references: Run[] = [];
  const measures: Run[] = [];
  for (let round = 0; round < rounds; round += 1) {
    references.push(await run("noop"));
    measures.push(await run("window"));
  }
  const last = measures.at(-1)!.shown;
  if (last !== "10,000 / 10,000") throw new Error(`the window ended on ${last}, not on the last event`);
  const median = (values: number[]) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
  const reference = { ms: median(references.map((run) => run.ms)) };
  // A stall of the shared machine can hit any single round.
  const measured = {
    ms: median(measures.map((run) => run.ms)),
    longestTaskMs: median(measures.map((run) => run.longestTaskMs)),
  };
  // As the other benchmarks print a time: reference ÷ ours, higher is better.
  const ratio = reference.ms / measured.ms;
  const ratioFloor = 1 / ratioTarget;
  line("ui_progress_events", measured.ms, "ms", ratio.toFixed(3), `>=${ratioFloor.toFixed(3)}`, ratio >= ratioFloor);
  line(
    "ui_progress_events_longest_task",
    measured.longestTaskMs,
    "ms",
    "-",
    `<=${longTaskLimitMs}`,
    measured.longestTaskMs <= longTaskLimitMs,
  );
}, 120_000);
