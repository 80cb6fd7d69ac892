// Opening or creating a project that holds no point rows, against the
// real back end: its phases end at once, so the progress window goes as
// soon as the front end's own steps are done, never reading "Success",
// and no job is left in the table.
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import type { ProgressEvent } from "../../src/api";
import { freshInterface, useSuite } from "./suite";

const dirs = { emptySensor: "" };

const suite = useSuite({
  folder: "korv-open-no-points-",
  pastGates: true,
  async setUp({ harness, folder }) {
    dirs.emptySensor = join(folder, "empty-sensor");
    await harness.invoke("project_new", { path: dirs.emptySensor });
    await harness.invoke("layer_create", { name: "Flight", kind: "sensor" });
    await harness.invoke("project_close");
  },
  // One page for both cases: the second opening replaces the first.
  page: freshInterface,
  timeout: 180_000,
});

interface Seen {
  // Whether the window or the job table ever showed a finished opening.
  success: boolean;
  // The kinds of the back end's "project-open-phase" events, in order.
  phaseEvents: string[];
}

// Records the window, the job table and the back end's phase events.
async function watch(page: Page): Promise<void> {
  await page.evaluate(async () => {
    const { api, store } = window.korvClient;
    const seen: Seen = { success: false, phaseEvents: [] };
    (window as unknown as { seen: Seen }).seen = seen;
    store.AppStore.subscribe((state) => {
      if (Object.values(state.jobs).some((job) => job.isPercentScale && job.status === "done")) seen.success = true;
    });
    new MutationObserver(() => {
      if (document.querySelector('[aria-label="progress-success"]')) seen.success = true;
    }).observe(document.body, { subtree: true, childList: true });
    await api.listen<ProgressEvent>(api.PROGRESS_EVENT, (event) => {
      if (event.payload.jobId === "project-open-phase") seen.phaseEvents.push(event.payload.kind);
    });
  });
}

const seen = (page: Page) => page.evaluate(() => (window as unknown as { seen: Seen }).seen);

// Past the back end's done, once the page has drawn what followed it.
async function settled(page: Page): Promise<void> {
  await expect.poll(async () => (await seen(page)).phaseEvents, { timeout: 20_000 }).toContain("done");
  await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
}

const jobTable = (page: Page) =>
  page.evaluate(() => {
    const state = window.korvClient.store.AppStore.getState();
    return { jobs: state.jobs, activeProjectOpenId: state.activeProjectOpenId };
  });

describe("a project without point rows", () => {
  it.each([
    { name: "a new project in an empty folder", action: "newProject" as const, dir: () => join(suite.folder, "fresh") },
    { name: "a project whose only layer is an empty sensor layer", action: "openProject" as const, dir: () => dirs.emptySensor },
  ])("$name never shows Success and leaves no job", async ({ action, dir }) => {
    const { page } = suite.ui;
    const path = dir();
    if (action === "newProject") mkdirSync(path);
    await watch(page);
    const opened = await page.evaluate(
      async ({ action, path }) => (await window.korvClient.store.AppStore.getState()[action](path))?.dir ?? null,
      { action, path },
    );
    expect(opened).toBe(path);
    await settled(page);
    expect((await seen(page)).success).toBe(false);
    expect(await jobTable(page)).toStrictEqual({ jobs: {}, activeProjectOpenId: null });
    expect(await page.locator('[aria-label="progress-modal"]').count()).toBe(0);
  });
});
