// A new user's first survey, on the real entry page against the real back
// end: a new project, "Add Sensor Data…", the layer's name, the picked
// file, the sensor-type window, the batch in the progress window, and the
// points on the map.
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { Browser, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { type Harness, type KorvPage, artifactPath, launchBrowser, newPage, startHarness } from "./harness";
import { falconPlusCsv, falconPlusTemplate } from "./survey";

let harness: Harness;
let browser: Browser;
let ui: KorvPage;
let folders: string;

beforeAll(async () => {
  harness = await startHarness();
  browser = await launchBrowser(harness);
  folders = mkdtempSync(join(tmpdir(), "korv-ingest-road-"));
  await harness.invoke("tos_accept");
  await harness.invoke("onboarding_mark_seen");
  ui = await newPage(browser, harness);
});

afterAll(async () => {
  await ui?.close();
  await browser?.close();
  await harness?.stop();
  rmSync(folders, { recursive: true, force: true });
});

const labelled = (page: Page, label: string) => page.locator(`[aria-label="${label}"]`);

function shot(page: Page, name: string): Promise<Buffer> {
  return page.screenshot({ path: artifactPath(`ingest-road-${name}.png`) });
}

// Every text the progress window showed from now on, in order.
async function recordProgressTexts(page: Page): Promise<() => Promise<string[]>> {
  await page.evaluate(() => {
    const seen: string[] = [];
    (window as unknown as { progressTexts: string[] }).progressTexts = seen;
    const note = () => {
      const text = document.querySelector<HTMLElement>('[aria-label="progress-modal"]')?.innerText;
      if (text && seen.at(-1) !== text) seen.push(text);
    };
    new MutationObserver(note).observe(document.body, { subtree: true, childList: true, characterData: true });
  });
  return () => page.evaluate(() => (window as unknown as { progressTexts: string[] }).progressTexts);
}

describe("the first survey of a new project", () => {
  it("goes from New Project… to a sensor layer with its points", async () => {
    const page = ui.page;
    const project = join(folders, "site");
    const fixture = join(folders, "flight-1.csv");
    writeFileSync(fixture, falconPlusCsv(2000));
    await page.goto(harness.baseUrl + "/");
    await labelled(page, "landing-version").waitFor();

    await labelled(page, "landing-new-project").click();
    const confirm = labelled(page, "confirm-dialog");
    await expect.poll(() => confirm.innerText()).toContain("Create a new project");
    await shot(page, "1-new-project");
    ui.dialogs.push(project);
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
    ui.dialogs.push(fixture);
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
    expect(ui.dialogRequests.map((request) => request.args)).toStrictEqual([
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

    const [layer] = await harness.invoke<{ id: number; name: string; rowCount: number; sensorType: string }[]>(
      "layer_list",
    );
    expect(layer).toMatchObject({ name: "Sensor 1", rowCount: 2000, sensorType: "tdlas" });

    // The new layer's box is in view once its rows are in.
    const box = await harness.invoke<{ minLat: number; maxLat: number; minLon: number; maxLon: number }>("layer_bbox", {
      layerId: layer.id,
    });
    await page.waitForFunction((b) => {
      const map = (document.querySelector('[aria-label="map-view"]') as unknown as { map?: import("maplibre-gl").Map })
        ?.map;
      if (!map || map.getZoom() < 14) return false;
      const bounds = map.getBounds();
      return bounds.contains([b.minLon, b.minLat]) && bounds.contains([b.maxLon, b.maxLat]);
    }, box);
    await shot(page, "6-map");
    expect(await page.locator(".toast").count()).toBe(0);
  });
});
