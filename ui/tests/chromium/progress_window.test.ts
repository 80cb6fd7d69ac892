// The store and the progress window in Chromium against the real back end:
// opening projects through the back end's phases and tile warm-up, a
// project too new for this version, and the stored preferences.
import { execFileSync } from "node:child_process";
import { join } from "node:path";
import type { Page } from "playwright-core";
import { afterEach, describe, expect, it } from "vitest";
import { catalogue } from "../../src/i18n";
import { artifactPath, openInterface, shimCalls } from "./harness";
import { freshInterface, useSuite } from "./suite";
import { makeProject } from "./survey";

const warmupLabel = "Opening project — preparing map tiles…";

const dirs = { survey: "", second: "", tooNew: "" };

// Past the terms and the tour, so that no window of theirs lies over the
// progress window.
const suite = useSuite({
  harness: { testCommands: true },
  folder: "korv-progress-",
  pastGates: true,
  async setUp({ harness, folder }) {
    dirs.survey = join(folder, "survey");
    dirs.second = join(folder, "second");
    dirs.tooNew = join(folder, "too-new");
    await makeProject(harness, dirs.survey, 5000);
    await makeProject(harness, dirs.second, 5000);
    await makeProject(harness, dirs.tooNew, 0);
    // As a newer program would have left it.
    execFileSync("sqlite3", [
      join(dirs.tooNew, "project.db"),
      "UPDATE project_meta SET value = '3' WHERE key = 'schema_version'",
    ]);
  },
  eachTest: freshInterface,
});

// Runs before the suite closes the test's page.
afterEach(async () => {
  await suite.harness.invoke("test_warmup_pause", { hold: false });
});

interface Watch {
  // Every value of the bar's aria-valuenow, as it changed.
  bar: number[];
  // Every label of a project-open job, as it changed.
  labels: string[];
  // Ids of the project-open jobs in the table at each change.
  openJobs: string[][];
  successAt: number | null;
  goneAt: number | null;
}

// Records the window in the page from here on.
async function watchWindow(page: Page): Promise<void> {
  await page.evaluate(() => {
    const watch: Watch = { bar: [], labels: [], openJobs: [], successAt: null, goneAt: null };
    (window as unknown as { watch: Watch }).watch = watch;
    window.korvClient.store.AppStore.subscribe((state) => {
      const open = Object.values(state.jobs).filter((job) => job.isPercentScale);
      watch.openJobs.push(open.map((job) => job.jobId));
      for (const job of open) if (watch.labels.at(-1) !== job.label) watch.labels.push(job.label);
    });
    new MutationObserver(() => {
      const value = document.querySelector('[role="progressbar"]')?.getAttribute("aria-valuenow");
      if (value != null && watch.bar.at(-1) !== Number(value)) watch.bar.push(Number(value));
      const shown = document.querySelector('[aria-label="progress-modal"]') !== null;
      if (watch.successAt === null && document.querySelector('[aria-label="progress-success"]')) {
        watch.successAt = performance.now();
      }
      if (watch.successAt !== null && watch.goneAt === null && !shown) watch.goneAt = performance.now();
    }).observe(document.body, { subtree: true, childList: true, attributes: true, characterData: true });
  });
}

const watched = (page: Page) => page.evaluate(() => (window as unknown as { watch: Watch }).watch);

function openProject(page: Page, dir: string): Promise<unknown> {
  return page.evaluate((path) => window.korvClient.store.AppStore.getState().openProject(path), dir);
}

const runningJobs = (page: Page) =>
  page.evaluate(() =>
    Object.values(window.korvClient.store.AppStore.getState().jobs)
      .filter((job) => job.status === "running")
      .map((job) => job.jobId),
  );

describe("opening a project with point rows", () => {
  it("shows the back end's phases and the warm-up, then Success, and goes about 2 s later", async () => {
    const { page } = suite.ui;
    await watchWindow(page);
    await suite.harness.invoke("test_warmup_pause", { hold: true });
    await openProject(page, dirs.survey);
    await expect.poll(async () => (await watched(page)).labels).toContain(warmupLabel);
    // The fill eases to its width; the picture shows it there.
    await page.waitForFunction(() => {
      const bar = document.querySelector('[role="progressbar"][aria-valuenow]');
      const fill = bar?.firstElementChild;
      if (!bar || !fill) return false;
      const shown = (fill.getBoundingClientRect().width / bar.getBoundingClientRect().width) * 100;
      return Math.abs(shown - Number(bar.getAttribute("aria-valuenow"))) < 1;
    });
    await page.screenshot({ path: artifactPath("progress-open-running.png") });

    await suite.harness.invoke("test_warmup_pause", { hold: false });
    await page.locator('[aria-label="progress-success"]').waitFor();
    await page.screenshot({ path: artifactPath("progress-open-success.png") });
    await page.waitForFunction(() => (window as unknown as { watch: Watch }).watch.goneAt !== null, null, { timeout: 10_000 });

    const watch = await watched(page);
    expect(watch.labels[0]).toBe("Opening project…");
    for (const phase of ["Opening database…", "Reading schema…", "Registering project…", "Enumerating layers…", warmupLabel]) {
      expect(watch.labels).toContain(phase);
    }
    // The window redraws at most once a frame, so on a busy machine the
    // phases may all land in the frame before the held warm-up's.
    expect(watch.bar.length).toBeGreaterThanOrEqual(1);
    expect(watch.bar.every((value, index) => index === 0 || value >= watch.bar[index - 1])).toBe(true);
    expect(watch.goneAt! - watch.successAt!).toBeGreaterThan(1_500);
    expect(watch.goneAt! - watch.successAt!).toBeLessThan(3_500);
    expect(await shimCalls(page, "layer_list")).toHaveLength(2);
    expect(await runningJobs(page)).toStrictEqual([]);
  });

  it("leaves no running job when a second project opens while the first is warming", async () => {
    const { page } = suite.ui;
    await watchWindow(page);
    await suite.harness.invoke("test_warmup_pause", { hold: true });
    await openProject(page, dirs.survey);
    await expect.poll(async () => (await watched(page)).labels).toContain(warmupLabel);
    await openProject(page, dirs.second);
    await suite.harness.invoke("test_warmup_pause", { hold: false });
    await page.waitForFunction(() => (window as unknown as { watch: Watch }).watch.goneAt !== null, null, { timeout: 10_000 });

    expect(await runningJobs(page)).toStrictEqual([]);
    expect(await page.evaluate(() => window.korvClient.store.AppStore.getState().active?.dir)).toBe(dirs.second);
    // The first opening's job went as the second one started.
    expect((await watched(page)).openJobs.every((ids) => ids.length <= 1)).toBe(true);
  });
});

describe("a project too new for this version", () => {
  it("warns, records, asks to check for updates and reports a failed check in the toast", async () => {
    const { page } = suite.ui;
    const warnings: string[] = [];
    page.on("console", (message) => {
      if (message.type() === "warning") warnings.push(message.text());
    });
    await page.evaluate((dir) => {
      (window as unknown as { opening: Promise<unknown> }).opening = window.korvClient.store.AppStore.getState().openProject(dir);
    }, dirs.tooNew);
    await page.waitForFunction(() => window.korvClient.store.AppStore.getState().confirm !== null);

    expect(warnings.some((text) => text.startsWith("project open refused:"))).toBe(true);
    expect(await shimCalls(page, "record_activity")).toStrictEqual([{ action: "project.open.tooNew", detail: { dir: dirs.tooNew } }]);
    const asked = await page.evaluate(() => {
      const state = window.korvClient.store.AppStore.getState();
      const { resolve: _resolve, ...question } = state.confirm!;
      return { question, jobs: state.jobs, active: state.active };
    });
    expect(asked).toStrictEqual({
      question: {
        title: "Project needs a newer app version",
        message: catalogue["projectTooNew.message"],
        destructive: false,
        confirmLabel: "Check for Updates",
      },
      jobs: {},
      active: null,
    });

    const toast = await page.evaluate(async () => {
      window.korvClient.store.AppStore.getState().resolveConfirm(true);
      await (window as unknown as { opening: Promise<unknown> }).opening;
      return window.korvClient.store.AppStore.getState().lastError;
    });
    expect((await shimCalls(page, "record_activity")).at(-1)).toStrictEqual({
      action: "project.open.tooNew.checkUpdates",
      detail: null,
    });
    expect(toast).toStrictEqual({
      kind: "Update",
      message: "Could not check for updates. Check your internet connection and try again.",
    });
    expect(await runningJobs(page)).toStrictEqual([]);
  });
});

describe("preferences", () => {
  it("keeps the 3D mode over a reload", async () => {
    const { ui, harness } = suite;
    await ui.page.evaluate(() => window.korvClient.store.AppStore.getState().setIs3D(true));
    // A new page starts from the defaults; the interface reads the stored
    // preferences as it mounts.
    await openInterface(ui, harness);
    await expect
      .poll(() => ui.page.evaluate(() => window.korvClient.store.AppStore.getState().is3D))
      .toBe(true);
  });
});
