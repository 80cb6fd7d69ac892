// The QC report and moving files in Chromium against the real back end: a
// QC run renders the back end's own result and exports it as a PDF, and a
// file moved to a new layer takes its rows along.
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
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

interface Layer {
  id: number;
  name: string;
  rowCount: number;
}

// A TDLAS sensor layer "flight" of two files, 600 and 400 rows.
beforeAll(async () => {
  harness = await startHarness();
  await harness.invoke("tos_accept");
  await harness.invoke("onboarding_mark_seen");
  browser = await launchBrowser(harness);
  projects = mkdtempSync(join(tmpdir(), "korv-qc-move-"));
  site = join(projects, "site");
  await harness.invoke("project_new", { path: site });
  const layer = await harness.invoke<{ id: number }>("layer_create", { name: "flight", kind: "sensor" });
  await harness.invoke("layer_set_sensor_type", { layerId: layer.id, sensorType: "tdlas" });
  for (const [name, rows] of [["first.csv", 600], ["second.csv", 400]] as const) {
    const csv = join(projects, name);
    writeFileSync(csv, falconPlusCsv(rows));
    await harness.invoke("ingest_csv", { layerId: layer.id, path: csv, templateName: falconPlusTemplate, prewarm: false });
  }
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

async function openProject(page: Page, path: string): Promise<void> {
  ui.dialogs.push(path);
  await byLabel(page, "landing-open-project").click();
  await expect.poll(() => byLabel(page, "workflow-qc").isEnabled()).toBe(true);
}

describe("QC", () => {
  it("renders the back end's report and exports it as a PDF", async () => {
    const { page } = ui;
    await openProject(page, site);
    await byLabel(page, "workflow-qc").click();
    expect(await byLabel(page, "qc-source").locator("option:checked").innerText()).toBe("flight (1,000 rows)");
    await byLabel(page, "qc-run").click();
    await expect.poll(() => byLabel(page, "qc-report").count(), { timeout: 60_000 }).toBe(1);

    const result = await harness.invoke<{ checks: { group: string }[]; overallOk: boolean }>("qc_sensor_layer", { layerId: 1 });
    const report = byLabel(page, "qc-report");
    const pairs = await report.locator(".qc-header dt").allInnerTexts();
    expect(pairs.slice(0, 4)).toStrictEqual(["Generated", "Layer", "Sensor model", "Sensor type"]);
    expect(await report.locator(".qc-header dd").nth(1).innerText()).toBe("flight");
    expect(await report.locator(".qc-header dd").nth(3).innerText()).toBe("Column (TDLAS)");
    expect(await report.locator(".qc-stats tr").first().innerText()).toMatch(/^Records\s+1,000$/);
    expect(await byLabel(page, "qc-overall").innerText()).toBe(result.overallOk ? "Good" : "Warnings detected. Please read report");
    const groups = [...new Set(result.checks.map((check) => check.group))];
    expect(await report.locator(".qc-group-title").allInnerTexts()).toStrictEqual(groups.map((group) => group.toUpperCase()));
    expect(await report.locator(".qc-check").count()).toBe(result.checks.length);
    await page.screenshot({ path: artifactPath("qc-report.png") });

    const pdf = join(projects, "flight_qc.pdf");
    ui.dialogs.push(pdf);
    await byLabel(page, "qc-export-pdf").click();
    await expect.poll(() => byLabel(page, "qc-export-pdf").innerText(), { timeout: 60_000 }).toBe("Export PDF");
    expect(ui.dialogRequests.at(-1)).toMatchObject({ cmd: "plugin:dialog|save" });
    expect(readFileSync(pdf).subarray(0, 5).toString("latin1")).toBe("%PDF-");
    expect(await byLabel(page, "qc-export-error").count()).toBe(0);
  });
});

describe("move files", () => {
  it("moves one of two files to a new layer, both layers keeping the rows between them", async () => {
    const { page } = ui;
    await openProject(page, site);
    const before = await harness.invoke<Layer[]>("layer_list");
    const source = before.find((layer) => layer.name === "flight")!;
    await byLabel(page, `expand-${source.id}`).click();
    await page.locator(`[aria-label^="select-file-${source.id}-"]`).first().click();
    await byLabel(page, `kebab-${source.id}`).click();
    expect(await byLabel(page, `move-files-${source.id}`).innerText()).toBe("Move 1 file to layer…");
    await byLabel(page, `move-files-${source.id}`).click();
    expect(await page.locator('[aria-label="move-files-dialog"] .modal-title').innerText()).toBe("Move 1 file to layer");
    expect(await byLabel(page, "move-new-layer-name").getAttribute("placeholder")).toBe("e.g. flight-archive");
    await byLabel(page, "move-new-layer-name").fill("flight-archive");
    await byLabel(page, "move-files-apply").click();
    await expect.poll(() => byLabel(page, "move-files-dialog").count(), { timeout: 60_000 }).toBe(0);

    const names = byLabel(page, "layer-group-sensor").locator(".layer-name");
    await expect.poll(() => names.allInnerTexts()).toStrictEqual(["flight", "flight-archive"]);
    const after = await harness.invoke<Layer[]>("layer_list");
    const counts = Object.fromEntries(after.map((layer) => [layer.name, layer.rowCount]));
    expect(counts.flight + counts["flight-archive"]).toBe(source.rowCount);
    expect(counts["flight-archive"]).toBeGreaterThan(0);
    expect(counts.flight).toBeGreaterThan(0);
    await page.screenshot({ path: artifactPath("move-files-done.png") });
  });
});
