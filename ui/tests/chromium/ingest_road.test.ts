// A new user's first survey, on the real entry page against the real back
// end: a new project, "Add Sensor Data…", the layer's name, the picked
// file, the sensor-type window, the batch in the progress window, and the
// points on the map.
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import { artifactPath, shimCalls } from "./harness";
import { labelled } from "./layers_panel";
import { type PicturedWindow, blankPage, loadPicture, recordProgressTexts, useSuite } from "./suite";
import { falconPlusCsv, falconPlusTemplate } from "./survey";

const suite = useSuite({ folder: "korv-ingest-road-", pastGates: true, page: blankPage });

function shot(page: Page, name: string): Promise<Buffer> {
  return page.screenshot({ path: artifactPath(`ingest-road-${name}.png`) });
}

type MapOf = { map?: import("maplibre-gl").Map };

// The map's pixels of the screenshot around the data, as hue sectors of
// 60 degrees that hold at least 20 strongly coloured pixels.
async function colouredHues(page: Page, picture: Buffer): Promise<number[]> {
  await loadPicture(page, picture);
  return page.evaluate(() => {
    const map = (document.querySelector('[aria-label="map-view"]') as unknown as MapOf).map!;
    const canvas = map.getCanvas().getBoundingClientRect();
    const context = (window as unknown as PicturedWindow).__picture;
    const scale = context.canvas.width / window.innerWidth;
    // The middle of the map pane, away from its controls.
    const left = Math.round((canvas.left + canvas.width * 0.2) * scale);
    const top = Math.round((canvas.top + canvas.height * 0.2) * scale);
    const width = Math.round(canvas.width * 0.6 * scale);
    const height = Math.round(canvas.height * 0.6 * scale);
    const { data } = context.getImageData(left, top, width, height);
    const sectors = new Array<number>(6).fill(0);
    for (let at = 0; at < data.length; at += 4) {
      const [r, g, b] = [data[at], data[at + 1], data[at + 2]];
      const max = Math.max(r, g, b);
      const min = Math.min(r, g, b);
      if (max - min < 90) continue;
      let hue = max === r ? (g - b) / (max - min) : max === g ? 2 + (b - r) / (max - min) : 4 + (r - g) / (max - min);
      hue = (hue * 60 + 360) % 360;
      sectors[Math.floor(hue / 60)] += 1;
    }
    return sectors.flatMap((count, sector) => (count >= 20 ? [sector] : []));
  });
}

describe("the first survey of a new project", () => {
  it("goes from New Project… to a sensor layer with its points", async () => {
    const page = suite.ui.page;
    const project = join(suite.folder, "site");
    const fixture = join(suite.folder, "flight-1.csv");
    writeFileSync(fixture, falconPlusCsv(2000));
    await page.goto(suite.harness.baseUrl + "/");
    await labelled(page, "landing-version").waitFor();

    await labelled(page, "landing-new-project").click();
    const confirm = labelled(page, "confirm-dialog");
    await expect.poll(() => confirm.innerText()).toContain("Create a new project");
    await shot(page, "1-new-project");
    suite.ui.dialogs.push(project);
    await labelled(page, "confirm-ok").click();

    await expect.poll(() => confirm.innerText()).toContain("Project created");
    expect(await labelled(page, "confirm-ok").innerText()).toBe("Add Sensor Data…");
    await expect.poll(() => labelled(page, "progress-modal").count(), { timeout: 10_000 }).toBe(0);
    await shot(page, "2-project-created");
    await labelled(page, "confirm-ok").click();

    const prompt = labelled(page, "prompt-dialog");
    await expect.poll(() => prompt.innerText()).toContain("Name for the new SENSOR layer:");
    expect(await labelled(page, "prompt-input").inputValue()).toBe("Sensor 1");
    expect(await labelled(page, "prompt-input").getAttribute("placeholder")).toBe("e.g. flight-1");
    await shot(page, "3-layer-name");
    suite.ui.dialogs.push(fixture);
    await labelled(page, "prompt-ok").click();

    const sensorType = labelled(page, "sensor-type-dialog");
    await sensorType.waitFor();
    expect(await labelled(page, "sensor-type-detected").innerText()).toBe(`Detected: ${falconPlusTemplate}`);
    expect(await sensorType.getAttribute("class")).toContain("sensor-type-window");
    const picture = sensorType.locator("img");
    expect(await picture.getAttribute("alt")).toBe(falconPlusTemplate);
    await page.waitForFunction(() => {
      const image = document.querySelector<HTMLImageElement>('[aria-label="sensor-type-dialog"] img');
      return image !== null && image.complete && image.naturalWidth > 0;
    });
    expect(await picture.evaluate((image: HTMLImageElement) => new URL(image.src).pathname)).toBe(
      "/onboarding/Falcon_Plus.webp",
    );
    expect(await labelled(page, "sensor-type-tdlas").isChecked()).toBe(true);
    expect(await labelled(page, "sensor-type-sniffer").isChecked()).toBe(false);
    await shot(page, "4-sensor-type");
    expect(suite.ui.dialogRequests.map((request) => request.args)).toStrictEqual([
      { options: { directory: true, multiple: false, filters: [] } },
      { options: { directory: false, multiple: true, filters: [{ name: "CSV", extensions: ["csv"] }] } },
    ]);

    const progressTexts = await recordProgressTexts(page);
    await labelled(page, "sensor-type-ok").click();
    await labelled(page, "progress-success").waitFor();
    await shot(page, "5-ingested");
    const texts = await progressTexts();
    expect(texts.some((text) => text.includes("Ingesting 1 file…"))).toBe(true);
    expect(texts.some((text) => text.includes("Ingesting flight-1.csv"))).toBe(true);
    expect(texts.at(-1)).toContain("Success");
    await expect.poll(() => labelled(page, "progress-modal").count(), { timeout: 10_000 }).toBe(0);

    const [layer] = await suite.harness.invoke<{ id: number; name: string; rowCount: number; sensorType: string }[]>(
      "layer_list",
    );
    expect(layer).toMatchObject({ name: "Sensor 1", rowCount: 2000, sensorType: "tdlas" });

    // The new layer's box is in view once its rows are in.
    const box = await suite.harness.invoke<{ minLat: number; maxLat: number; minLon: number; maxLon: number }>("layer_bbox", {
      layerId: layer.id,
    });
    await page.waitForFunction((b) => {
      const map = (document.querySelector('[aria-label="map-view"]') as unknown as MapOf)?.map;
      if (!map || map.getZoom() < 14) return false;
      const bounds = map.getBounds();
      return bounds.contains([b.minLon, b.minLat]) && bounds.contains([b.maxLon, b.maxLat]);
    }, box);
    expect(await labelled(page, `layer-${layer.id}`).innerText()).toContain("Sensor 1");
    expect(await labelled(page, `row-count-${layer.id}`).innerText()).toBe("2,000");
    // Raw points with their file at this zoom, in several colours of the rainbow.
    await page.waitForFunction((id) => {
      const map = (document.querySelector('[aria-label="map-view"]') as unknown as MapOf).map!;
      if (!map.getLayer(`layer-${id}-sensor`)) return false;
      const points = map.queryRenderedFeatures({ layers: [`layer-${id}-sensor`] });
      return points.length > 100 && points.every((point) => point.properties.file_idx === 1);
    }, layer.id);
    await page.evaluate(async () => {
      const map = (document.querySelector('[aria-label="map-view"]') as unknown as MapOf).map!;
      await Promise.race([new Promise((resolve) => map.once("idle", resolve)), new Promise((resolve) => setTimeout(resolve, 5000))]);
    });
    const hues = await colouredHues(page, await shot(page, "6-map"));
    expect(hues.length, `hue sectors ${hues.join(",")}`).toBeGreaterThanOrEqual(3);
    expect(await page.locator(".toast").count()).toBe(0);
  });

  it("refuses a second sensor's file in Add files… before any job starts", async () => {
    const page = suite.ui.page;
    const other = join(suite.folder, "sniffer.csv");
    writeFileSync(other, falconPlusCsv(50).replace("GAS:Methane", "GAS:Concentration 1"));
    const [layer] = await suite.harness.invoke<{ id: number }[]>("layer_list");
    await labelled(page, `kebab-${layer.id}`).click();
    suite.ui.dialogs.push([other]);
    await labelled(page, `add-files-${layer.id}`).click();
    const toast = page.locator(".toast");
    await toast.waitFor();
    expect(await toast.innerText()).toContain(
      "The selected files come from different sensors (Pergam Falcon Plus (position CSV), SensorX FluX Aero (position CSV)).",
    );
    await shot(page, "7-mismatch");
    expect(await labelled(page, "progress-modal").count()).toBe(0);
    expect((await shimCalls(page, "ingest_csv")).map((args) => (args as { path: string }).path)).not.toContain(other);
    expect((await suite.harness.invoke<{ rowCount: number }[]>("layer_list"))[0].rowCount).toBe(2000);
    await labelled(page, "dismiss-error").click();
  });

  it("draws the outline of a boundaries layer made with + New layer", async () => {
    const page = suite.ui.page;
    const kml = join(suite.folder, "site.kml");
    writeFileSync(
      kml,
      `<?xml version="1.0" encoding="UTF-8"?>
<kml xmlns="http://www.opengis.net/kml/2.2"><Document><Placemark><name>Site A</name><Polygon><outerBoundaryIs><LinearRing>
<coordinates>11.001,48.1001 11.005,48.1001 11.005,48.1004 11.001,48.1004 11.001,48.1001</coordinates>
</LinearRing></outerBoundaryIs></Polygon></Placemark></Document></kml>
`,
    );
    await labelled(page, "new-boundaries-layer").click();
    await expect.poll(() => labelled(page, "prompt-input").inputValue()).toBe("Boundary 1");
    await labelled(page, "prompt-ok").click();
    const confirm = labelled(page, "confirm-dialog");
    await expect.poll(() => confirm.innerText()).toContain("Import boundaries from a KML/KMZ file?");
    await shot(page, "8-boundary-question");
    suite.ui.dialogs.push(kml);
    await labelled(page, "confirm-ok").click();
    await labelled(page, "progress-success").waitFor();
    const boundaries = (await suite.harness.invoke<{ id: number; kind: string; rowCount: number }[]>("layer_list")).find(
      (entry) => entry.kind === "boundaries",
    )!;
    expect(boundaries.rowCount).toBe(1);
    expect(suite.ui.dialogRequests.at(-1)?.args).toStrictEqual({
      options: { directory: false, multiple: true, filters: [{ name: "KML/KMZ", extensions: ["kml", "kmz"] }] },
    });
    await page.waitForFunction((id) => {
      const map = (document.querySelector('[aria-label="map-view"]') as unknown as MapOf).map!;
      return map.getLayer(`layer-${id}-bound-line`) !== undefined &&
        map.queryRenderedFeatures({ layers: [`layer-${id}-bound-line`] }).length > 0;
    }, boundaries.id);
    await expect.poll(() => labelled(page, "progress-modal").count(), { timeout: 10_000 }).toBe(0);
    await shot(page, "9-boundary-outline");
    expect(await page.locator(".toast").count()).toBe(0);
  });
});
