// A survey CSV that no template knows, on the real entry page against the
// real back end: "+ New layer" for sensors opens the manual column mapping
// with its guesses, the mapping is ingested and saved as the user template
// "Survey B", and the next file of that shape goes into a new layer by
// that template without the wizard.
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import { artifactPath, shimCalls } from "./harness";
import { labelled, shownFiles } from "./layers_panel";
import { entryPage, useSuite } from "./suite";

// Readings every second along a short line; `shift` moves the line north.
function unknownSurveyCsv(rows: number, shift = 0): string {
  const lines = ["Lat,Lon,Timestamp,CH4 (ppm)"];
  for (let row = 0; row < rows; row += 1) {
    const clock = [8, Math.floor(row / 60), row % 60].map((part) => String(part).padStart(2, "0")).join(":");
    lines.push(`${(48.1 + shift).toFixed(6)},${(11 + row * 2e-5).toFixed(6)},2024-03-05 ${clock},${(2 + (row % 40)).toFixed(1)}`);
  }
  return lines.join("\n") + "\n";
}

const suite = useSuite({
  folder: "korv-manual-mapping-",
  pastGates: true,
  project: "site",
  async page(suite) {
    const ui = await entryPage(suite);
    await labelled(ui.page, "new-sensor-layer").waitFor();
    return ui;
  },
  timeout: 120_000,
});

const shot = (page: Page, name: string) => page.screenshot({ path: artifactPath(`manual-mapping-${name}.png`) });

interface LayerEntry {
  id: number;
  name: string;
  rowCount: number;
}

// "+ New layer" for sensors with the default name, the picker answering
// `path`, and the sensor-type window's OK: the new layer's id.
async function newSensorLayer(page: Page, path: string): Promise<number> {
  await labelled(page, "new-sensor-layer").click();
  const name = await labelled(page, "prompt-input").inputValue();
  suite.ui.dialogs.push([path]);
  await labelled(page, "prompt-ok").click();
  await labelled(page, "sensor-type-ok").click();
  const layer = (await suite.harness.invoke<LayerEntry[]>("layer_list")).find((entry) => entry.name === name);
  return layer!.id;
}

const chosen = (page: Page, label: string) => labelled(page, label).locator("option:checked").innerText();

describe("manual column mapping", () => {
  it("maps an unknown CSV, saves it as a template and reads the next file of its shape by that template", async () => {
    const page = suite.ui.page;
    const first = join(suite.folder, "survey-b-1.csv");
    writeFileSync(first, unknownSurveyCsv(120));
    const firstLayer = await newSensorLayer(page, first);

    const wizard = labelled(page, "manual-mapping-wizard");
    await wizard.waitFor();
    // The batch stopped at the file the wizard took over; its window lies
    // above the wizard until closed.
    await labelled(page, "progress-error").waitFor();
    expect(await labelled(page, "progress-modal").innerText()).toContain("Operation failed");
    expect(await wizard.locator("code").innerText()).toBe("survey-b-1.csv");
    expect({
      latitude: await chosen(page, "slot-latitude"),
      longitude: await chosen(page, "slot-longitude"),
      date: await chosen(page, "slot-date"),
      time: await chosen(page, "slot-time"),
      primary: await chosen(page, "slot-primaryvaluemethane"),
      dateFormat: await labelled(page, "slot-date-format").inputValue(),
      timeFormat: await labelled(page, "slot-time-format").inputValue(),
    }).toStrictEqual({
      latitude: "Lat",
      longitude: "Lon",
      date: "Timestamp",
      time: "Timestamp",
      primary: "CH4 (ppm)",
      dateFormat: "yyyy-MM-dd",
      timeFormat: "HH:mm:ss",
    });
    await labelled(page, "progress-modal").getByRole("button", { name: "Close" }).click();
    await shot(page, "1-wizard");

    // The stamp holds date and time in one cell.
    await labelled(page, "slot-date-format").fill("yyyy-MM-dd HH:mm:ss");
    await labelled(page, "save-as-template-name").fill("Survey B");
    await labelled(page, "run-manual-ingest").click();
    await expect.poll(() => wizard.count()).toBe(0);
    await expect.poll(() => shownFiles(page, firstLayer)).toStrictEqual(["survey-b-1.csv 120"]);
    const [sent] = (await shimCalls(page, "ingest_csv_manual")) as { args: Record<string, unknown> }[];
    expect(sent.args).toMatchObject({ layerId: firstLayer, path: first, saveAsTemplate: "Survey B" });
    await shot(page, "2-ingested");
    expect(await page.locator(".toast").count()).toBe(0);

    const second = join(suite.folder, "survey-b-2.csv");
    writeFileSync(second, unknownSurveyCsv(80, 0.001));
    const secondLayer = await newSensorLayer(page, second);
    await expect.poll(() => shownFiles(page, secondLayer)).toStrictEqual(["survey-b-2.csv 80"]);
    expect(await labelled(page, "manual-mapping-wizard").count()).toBe(0);
    expect(await shimCalls(page, "ingest_csv_manual")).toHaveLength(1);
    const ingested = (await shimCalls(page, "ingest_csv")) as { layerId: number; templateName: string }[];
    expect(ingested.filter((args) => args.layerId === secondLayer).map((args) => args.templateName)).toStrictEqual([
      "Survey B",
    ]);
    const matches = await suite.harness.invoke<{ name: string; source: string }[]>("ingest_match", { path: second });
    expect(matches.map(({ name, source }) => ({ name, source }))).toStrictEqual([{ name: "Survey B", source: "user" }]);
    await shot(page, "3-second-file");
    expect(await page.locator(".toast").count()).toBe(0);
  }, 120_000);
});
