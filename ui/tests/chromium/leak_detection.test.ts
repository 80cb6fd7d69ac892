// Leak detection from the menu bar in Chromium against the real back end:
// a refusal shown word for word with every choice kept, and a run whose
// leaks layer the layers panel lists and whose choices the project
// remembers, also across closing and opening it again.
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { Browser, Page } from "playwright-core";
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { type Harness, type KorvPage, artifactPath, launchBrowser, newPage, openInterface, startHarness } from "./harness";
import { falconPlusCsv, falconPlusTemplate } from "./survey";

let harness: Harness;
let browser: Browser;
let ui: KorvPage;
let projects: string;
let site: string;

// A hot spot of 20 readings at 450 ppm·m in the middle of the first line;
// everything else stays below 100.
const hotSpot = (row: number) => (row >= 240 && row < 260 ? 450 : 2 + ((row * 37) % 90));

beforeAll(async () => {
  harness = await startHarness();
  await harness.invoke("tos_accept");
  await harness.invoke("onboarding_mark_seen");
  browser = await launchBrowser(harness);
  projects = mkdtempSync(join(tmpdir(), "korv-leaks-"));
  site = join(projects, "site");
  await harness.invoke("project_new", { path: site });
  const csv = join(projects, "flight.csv");
  writeFileSync(csv, falconPlusCsv(1000, hotSpot));
  const layer = await harness.invoke<{ id: number }>("layer_create", { name: "flight", kind: "sensor" });
  await harness.invoke("ingest_csv", { layerId: layer.id, path: csv, templateName: falconPlusTemplate, prewarm: false });
  await harness.invoke("project_close");
});

afterAll(async () => {
  await browser?.close();
  await harness?.stop();
  rmSync(projects, { recursive: true, force: true });
});

beforeEach(async () => {
  await harness.invoke("project_close");
  ui = await newPage(browser, harness);
  await openInterface(ui, harness);
});

afterEach(async () => {
  await ui.close();
});

const byLabel = (page: Page, label: string) => page.locator(`[aria-label="${label}"]`);
const projectTrigger = (page: Page) => page.locator('.menu-trigger[title="New / open / close project"]');

// From the landing screen, as the user opens a project.
async function openProject(page: Page, path: string): Promise<void> {
  ui.dialogs.push(path);
  await byLabel(page, "landing-open-project").click();
  await expect.poll(() => byLabel(page, "workflow-leaks").isEnabled()).toBe(true);
}

// What the dialog shows: the three selects, the name and the two main fields.
async function choices(page: Page): Promise<Record<string, string>> {
  const value = (label: string) => byLabel(page, label).inputValue();
  return {
    source: await byLabel(page, "leak-source").locator("option:checked").innerText(),
    wind: await byLabel(page, "leak-wind").locator("option:checked").innerText(),
    boundary: await byLabel(page, "leak-boundary").locator("option:checked").innerText(),
    name: await value("leak-output-name"),
    threshold: await value("leak-thresholdPpmM"),
    eps: await value("leak-dbscanEpsM"),
  };
}

const presets = {
  source: "flight (1,000 rows)",
  wind: "— none (skip wind correction) —",
  boundary: "— none (keep all clusters) —",
  name: "flight_leaks_300",
  threshold: "300",
  eps: "15",
};

describe("leak detection", () => {
  it("shows the back end's refusal word for word and keeps every choice", async () => {
    const { page } = ui;
    await openProject(page, site);
    await byLabel(page, "workflow-leaks").click();
    await byLabel(page, "leak-thresholdPpmM").fill("5000");
    await byLabel(page, "leak-run").click();
    await expect
      .poll(() => byLabel(page, "leak-error").textContent())
      .toBe(
        'internal: Leak detection produced no leaks for layer "flight": no rows exceed the threshold (5000.0 ppm·m). Lower `thresholdPpmM` or check the source data has values in the expected range.',
      );
    await page.screenshot({ path: artifactPath("leak-dialog-refused.png") });
    expect(await choices(page)).toStrictEqual({ ...presets, threshold: "5000" });
    expect(await byLabel(page, "leak-run").isEnabled()).toBe(true);
    expect(await byLabel(page, "leak-detection-dialog").count()).toBe(1);
  });

  it("lists the new leaks layer and restores the last run's choices, also after the project is opened again", async () => {
    const { page } = ui;
    await openProject(page, site);
    await byLabel(page, "workflow-leaks").click();
    expect(await choices(page)).toStrictEqual(presets);
    await byLabel(page, "leak-run").click();
    await expect.poll(() => byLabel(page, "leak-detection-dialog").count(), { timeout: 60_000 }).toBe(0);

    const leaksGroup = byLabel(page, "layer-group-leaks").locator(".layer-name");
    await expect.poll(() => leaksGroup.allInnerTexts()).toStrictEqual(["flight_leaks_300"]);
    const stored = JSON.parse((await harness.invoke<string>("ui_dialog_memory_get")) ?? "null");
    expect(stored.leak).toMatchObject({ sourceLayerId: 1, windLayerId: null, boundaryLayerId: null, outputName: "flight_leaks_300" });
    await page.screenshot({ path: artifactPath("leak-run-done.png") });

    // Reopened, the dialog shows the run's choices; a change kept by Cancel
    // tells the project's memory apart from the presets.
    await byLabel(page, "workflow-leaks").click();
    expect(await choices(page)).toStrictEqual(presets);
    await byLabel(page, "leak-dbscanEpsM").fill("20");
    await page.getByRole("button", { name: "Cancel" }).click();

    await projectTrigger(page).click();
    await page.getByRole("menuitem", { name: "Close Project" }).click();
    await openProject(page, site);
    await byLabel(page, "workflow-leaks").click();
    expect(await choices(page)).toStrictEqual({ ...presets, eps: "20" });
  });
});
