// Tripod CSV files going into wind layers through "+ New layer" and "Add
// files…", on the real entry page against the real back end. The project holds one sensor
// layer, so the options window opens with clipping to its flight window
// ticked: a run that loads the rows, one whose rows all fall outside that
// window and so records its file with none, and one whose second file
// fails halfway and, once mended, goes in again without the file saved
// before it.
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import { artifactPath, shimCalls } from "./harness";
import { labelled, shownFiles } from "./layers_panel";
import { entryMap, recordProgressTexts, useSuite } from "./suite";
import { falconPlusCsv, surveyLayer } from "./survey";

// The survey's 2,000 rows run from 08:00:00 to 08:03:19.9 on 2024-03-05.
const surveyRows = 2000;

// A tripod log of the built-in "E2 anemometer (tripod CSV)" template: a
// header, a units line, then one reading every ten seconds from `start`
// (seconds after 08:00:00) near the survey's middle.
function tripodCsv(rows: number, start = 0, speed: (row: number) => string = (row) => (4 + row * 0.5).toFixed(1)): string {
  const lines = ["tripod_id,latitude,longitude,height,UTC_timestamp,wind_speed,wind_direction", "char,deg,deg,m,utc,m/s,deg"];
  for (let row = 0; row < rows; row += 1) {
    const at = start + row * 10;
    const clock = [8 + Math.floor(at / 3600), Math.floor(at / 60) % 60, at % 60].map((part) => String(part).padStart(2, "0"));
    lines.push(`T1,48.1005,11.0030,10,2024-03-05 ${clock.join(":")},${speed(row)},${200 + row * 10}`);
  }
  return lines.join("\n") + "\n";
}

function fixture(name: string, text: string): string {
  const path = join(suite.folder, name);
  writeFileSync(path, text);
  return path;
}

const suite = useSuite({
  folder: "korv-wind-ingest-",
  pastGates: true,
  project: "site",
  async setUp({ harness, folder }) {
    await surveyLayer(harness, "flight", [[join(folder, "flight.csv"), falconPlusCsv(surveyRows)]]);
  },
  // The entry page opens the project left open.
  page: entryMap,
  timeout: 120_000,
});

const shot = (page: Page, name: string) => page.screenshot({ path: artifactPath(`wind-ingest-${name}.png`) });

interface LayerEntry {
  id: number;
  name: string;
  kind: string;
  rowCount: number;
}

// "+ New layer" for wind with its default name, the picker answering
// `paths`: the new layer's id once its options window shows.
async function newWindLayer(page: Page, paths: string[]): Promise<number> {
  await labelled(page, "new-wind-layer").click();
  await labelled(page, "prompt-input").waitFor();
  const name = await labelled(page, "prompt-input").inputValue();
  suite.ui.dialogs.push(paths);
  await labelled(page, "prompt-ok").click();
  await labelled(page, "wind-ingest-dialog").waitFor();
  const layer = (await suite.harness.invoke<LayerEntry[]>("layer_list")).find((entry) => entry.name === name);
  expect(layer?.kind).toBe("wind");
  return layer!.id;
}

// A wind layer made by the back end, found with the panel's refresh and
// opened to its file list, then its "Add files…" with the picker
// answering `paths`: the layer's id once the options window shows.
async function addWindFiles(page: Page, name: string, paths: string[]): Promise<number> {
  const { id } = await suite.harness.invoke<{ id: number }>("layer_create", { name, kind: "wind" });
  await labelled(page, "layers-refresh").click();
  await labelled(page, `expand-${id}`).click();
  await labelled(page, `files-${id}`).waitFor();
  await labelled(page, `kebab-${id}`).click();
  suite.ui.dialogs.push(paths);
  await labelled(page, `add-files-${id}`).click();
  await labelled(page, "wind-ingest-dialog").waitFor();
  return id;
}

async function windRequests(page: Page, layerId: number): Promise<number> {
  return (await shimCalls(page, "layer_wind_geojson")).filter((args) => (args as { layerId: number }).layerId === layerId)
    .length;
}

// Wind arrows of the layer drawn over the tripod's place.
function arrowsDrawn(page: Page, layerId: number): Promise<number> {
  return page.evaluate(async (id) => {
    const map = (document.querySelector('[aria-label="map-view"]') as unknown as { map: import("maplibre-gl").Map }).map;
    map.jumpTo({ center: [11.003, 48.1005], zoom: 15 });
    await Promise.race([new Promise((resolve) => map.once("idle", resolve)), new Promise((resolve) => setTimeout(resolve, 5000))]);
    if (!map.getLayer(`layer-${id}-wind`)) return 0;
    return map.queryRenderedFeatures({ layers: [`layer-${id}-wind`] }).length;
  }, layerId);
}

const clipBox = (page: Page) => labelled(page, "wind-ingest-dialog").getByLabel("Clip to flight time window");

describe("wind ingest options", () => {
  it("loads a tripod file into a new wind layer and draws it again", async () => {
    const page = suite.ui.page;
    const tripod = fixture("tripod-a.csv", tripodCsv(6, 30));
    const layerId = await newWindLayer(page, [tripod]);
    expect(await clipBox(page).isChecked()).toBe(true);
    expect(await labelled(page, "wind-ingest-sensor-layer").locator("option:checked").innerText()).toBe(
      `flight (${surveyRows.toLocaleString("en-US")} rows)`,
    );
    await shot(page, "1-options");
    await expect.poll(() => windRequests(page, layerId)).toBeGreaterThan(0);
    const before = await windRequests(page, layerId);

    const progressTexts = await recordProgressTexts(page);
    await labelled(page, "wind-ingest-run").click();
    await expect.poll(() => labelled(page, "wind-ingest-dialog").count()).toBe(0);
    expect((await progressTexts()).some((text) => text.includes("Ingesting wind (1 files)"))).toBe(true);
    expect(await shownFiles(page, layerId)).toStrictEqual(["tripod-a.csv 6"]);
    // The wind revision rose once: the map asks for the layer's arrows once more.
    await expect.poll(() => windRequests(page, layerId)).toBe(before + 1);
    await expect.poll(() => arrowsDrawn(page, layerId)).toBeGreaterThan(0);
    await shot(page, "2-loaded");
    expect(await page.locator(".toast").count()).toBe(0);
  }, 120_000);

  it("closes the window when every row lies outside the flight, and says the file was recorded once", async () => {
    const page = suite.ui.page;
    // From 09:00:00, long after the survey ended.
    const late = fixture("tripod3.csv", tripodCsv(12, 3600));
    const layerId = await addWindFiles(page, "Late tripod", [late]);
    expect(await clipBox(page).isChecked()).toBe(true);
    await labelled(page, "wind-ingest-run").click();
    await expect.poll(() => labelled(page, "wind-ingest-dialog").count()).toBe(0);
    await expect
      .poll(() => page.locator(".toast-message").textContent())
      .toBe(
        "No wind rows were ingested: all 12 rows lie outside the sensor layer's flight time window. " +
          "Recorded with no rows: tripod3.csv.",
      );
    await expect.poll(() => shownFiles(page, layerId)).toStrictEqual(["tripod3.csv 0"]);
    const files = await suite.harness.invoke<{ displayName: string; rowCount: number }[]>("layer_files", { layerId });
    expect(files.map((file) => `${file.displayName} ${file.rowCount}`)).toStrictEqual(["tripod3.csv 0"]);
    await shot(page, "3-all-clipped");
    await labelled(page, "dismiss-error").click();
  }, 120_000);

  it("names the file saved before a failing one, drops it from the list, and a retry saves each file once", async () => {
    const page = suite.ui.page;
    // The header is line 1 and the units line 2, so the third reading is on line 5.
    const first = fixture("tripod1.csv", tripodCsv(5, 0));
    const bad = fixture("tripod-bad.csv", tripodCsv(5, 60, (row) => (row === 2 ? "x" : "5.0")));
    const last = fixture("tripod2.csv", tripodCsv(5, 120));
    const layerId = await addWindFiles(page, "Three tripods", [first, bad, last]);
    await labelled(page, "wind-ingest-run").click();
    await expect
      .poll(() => labelled(page, "wind-ingest-error").textContent())
      .toBe(
        "Saved before the error: tripod1.csv. " +
          `core: storage error: ingest error at ${bad}:5: wind-speed not a number: x (invalid float literal)`,
      );
    expect(await clipBox(page).isChecked()).toBe(true);
    expect(await labelled(page, "wind-ingest-sensor-layer").locator("option:checked").innerText()).toBe(
      `flight (${surveyRows.toLocaleString("en-US")} rows)`,
    );
    expect(await labelled(page, "wind-ingest-files").locator("li").allInnerTexts()).toStrictEqual([
      "tripod-bad.csv",
      "tripod2.csv",
    ]);
    expect(await labelled(page, "wind-ingest-run").isEnabled()).toBe(true);
    await expect.poll(() => shownFiles(page, layerId)).toStrictEqual(["tripod1.csv 5"]);
    await expect.poll(() => arrowsDrawn(page, layerId)).toBeGreaterThan(0);
    await shot(page, "4-partial-failure");
    // The back end's job failed with the same text; its window lies above.
    await labelled(page, "progress-modal").getByRole("button", { name: "Close" }).click();

    writeFileSync(bad, tripodCsv(5, 60));
    await labelled(page, "wind-ingest-run").click();
    await expect.poll(() => labelled(page, "wind-ingest-dialog").count()).toBe(0);
    const files = await suite.harness.invoke<{ displayName: string; rowCount: number }[]>("layer_files", { layerId });
    expect(files.map((file) => `${file.displayName} ${file.rowCount}`).sort()).toStrictEqual([
      "tripod-bad.csv 5",
      "tripod1.csv 5",
      "tripod2.csv 5",
    ]);
  }, 120_000);
});
