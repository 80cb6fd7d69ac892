// The QC report and moving files in Chromium against the real back end: a
// QC run renders the back end's own result and exports it as a PDF, and a
// file moved to a new layer takes its rows along.
import { existsSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import { artifactPath } from "./harness";
import { labelled } from "./layers_panel";
import { freshInterface, openFromLanding, useSuite } from "./suite";
import { falconPlusCsv, ingestSurvey, surveyLayer } from "./survey";

interface Layer {
  id: number;
  name: string;
  rowCount: number;
}

// A TDLAS sensor layer "flight" of two files, 600 and 400 rows.
const suite = useSuite({
  folder: "korv-qc-move-",
  pastGates: true,
  project: "site",
  async setUp({ harness, folder }) {
    const layerId = await surveyLayer(harness, "flight", []);
    await harness.invoke("layer_set_sensor_type", { layerId, sensorType: "tdlas" });
    for (const [name, rows] of [["first.csv", 600], ["second.csv", 400]] as const) {
      await ingestSurvey(harness, layerId, join(folder, name), falconPlusCsv(rows));
    }
    await harness.invoke("project_close");
  },
  eachTest: freshInterface,
});

describe("QC", () => {
  it("renders the back end's report and exports it as a PDF", async () => {
    const { page, dialogs, dialogRequests } = suite.ui;
    await openFromLanding(suite.ui, suite.project, "workflow-qc");
    await labelled(page, "workflow-qc").click();
    expect(await labelled(page, "qc-source").locator("option:checked").innerText()).toBe("flight (1,000 rows)");
    await labelled(page, "qc-run").click();
    await expect.poll(() => labelled(page, "qc-report").count(), { timeout: 60_000 }).toBe(1);

    const result = await suite.harness.invoke<{ checks: { group: string }[]; overallOk: boolean }>("qc_sensor_layer", { layerId: 1 });
    const report = labelled(page, "qc-report");
    const pairs = await report.locator(".qc-header dt").allInnerTexts();
    expect(pairs.slice(0, 4)).toStrictEqual(["Generated", "Layer", "Sensor model", "Sensor type"]);
    expect(await report.locator(".qc-header dd").nth(1).innerText()).toBe("flight");
    expect(await report.locator(".qc-header dd").nth(3).innerText()).toBe("Column (TDLAS)");
    expect(await report.locator(".qc-stats tr").first().innerText()).toMatch(/^Records\s+1,000$/);
    expect(await labelled(page, "qc-overall").innerText()).toBe(result.overallOk ? "Good" : "Warnings detected. Please read report");
    const groups = [...new Set(result.checks.map((check) => check.group))];
    expect(await report.locator(".qc-group-title").allInnerTexts()).toStrictEqual(groups.map((group) => group.toUpperCase()));
    expect(await report.locator(".qc-check").count()).toBe(result.checks.length);
    await page.screenshot({ path: artifactPath("qc-report.png") });

    const pdf = join(suite.folder, "flight_qc.pdf");
    dialogs.push(pdf);
    await labelled(page, "qc-export-pdf").click();
    // The button reads "Export PDF" before the save dialog answers too, so
    // wait for the report itself, which is written whole or not at all.
    await expect.poll(() => existsSync(pdf), { timeout: 60_000 }).toBe(true);
    await expect.poll(() => labelled(page, "qc-export-pdf").innerText(), { timeout: 60_000 }).toBe("Export PDF");
    expect(dialogRequests.at(-1)).toMatchObject({ cmd: "plugin:dialog|save" });
    expect(readFileSync(pdf).subarray(0, 5).toString("latin1")).toBe("%PDF-");
    expect(await labelled(page, "qc-export-error").count()).toBe(0);
  });
});

describe("move files", () => {
  it("moves one of two files to a new layer, both layers keeping the rows between them", async () => {
    const { page } = suite.ui;
    await openFromLanding(suite.ui, suite.project, "workflow-qc");
    const before = await suite.harness.invoke<Layer[]>("layer_list");
    const source = before.find((layer) => layer.name === "flight")!;
    await labelled(page, `expand-${source.id}`).click();
    await page.locator(`[aria-label^="select-file-${source.id}-"]`).first().click();
    await labelled(page, `kebab-${source.id}`).click();
    expect(await labelled(page, `move-files-${source.id}`).innerText()).toBe("Move 1 file to layer…");
    await labelled(page, `move-files-${source.id}`).click();
    expect(await page.locator('[aria-label="move-files-dialog"] .modal-title').innerText()).toBe("Move 1 file to layer");
    expect(await labelled(page, "move-new-layer-name").getAttribute("placeholder")).toBe("e.g. flight-archive");
    await labelled(page, "move-new-layer-name").fill("flight-archive");
    await labelled(page, "move-files-apply").click();
    await expect.poll(() => labelled(page, "move-files-dialog").count(), { timeout: 60_000 }).toBe(0);

    const names = labelled(page, "layer-group-sensor").locator(".layer-name");
    await expect.poll(() => names.allInnerTexts()).toStrictEqual(["flight", "flight-archive"]);
    const after = await suite.harness.invoke<Layer[]>("layer_list");
    const counts = Object.fromEntries(after.map((layer) => [layer.name, layer.rowCount]));
    expect(counts.flight + counts["flight-archive"]).toBe(source.rowCount);
    expect(counts["flight-archive"]).toBeGreaterThan(0);
    expect(counts.flight).toBeGreaterThan(0);
    await page.screenshot({ path: artifactPath("move-files-done.png") });
  });
});
