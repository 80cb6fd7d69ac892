// Panning a 1 M-point sensor layer at z15: the project's map against a
// bare map page with one equal circle layer whose tiles, once fetched, are
// served from memory. Prints the median frame time of each, their ratio
// (target ≤ 1.2) and the tiles each fetched while panning (ours no more
// than the reference's).
import { execFileSync } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { Browser, Page } from "playwright-core";
import { afterAll, beforeAll, it } from "vitest";
import { type Harness, type KorvPage, launchBrowser, loadClient, newPage, startHarness } from "../tests/chromium/harness";
import { falconPlusTemplate } from "../tests/chromium/survey";

const FRAMES = 120;
const ZOOM = 15;
const ROWS = Number(process.env.KORV_BENCH_ROWS ?? 1_000_000);
const gen = process.env.KORV_GEN ?? join(import.meta.dirname, "..", "..", "build", "bin", "korv-gen");

let harness: Harness;
let browser: Browser;
let folder: string;
let layerId = 0;
let center: [number, number] = [0, 0];

beforeAll(async () => {
  harness = await startHarness();
  browser = await launchBrowser(harness);
  folder = mkdtempSync(join(tmpdir(), "korv-pan-"));
  const csv = join(folder, "survey.csv");
  execFileSync(gen, ["sensor", csv, "--rows", String(ROWS)]);
  await harness.invoke("project_new", { path: join(folder, "project") });
  layerId = (await harness.invoke<{ id: number }>("layer_create", { name: "Survey", kind: "sensor" })).id;
  await harness.invoke("ingest_csv", { layerId, path: csv, templateName: falconPlusTemplate, prewarm: false });
  const box = await harness.invoke<{ minLon: number; maxLon: number; minLat: number; maxLat: number }>("layer_bbox", { layerId });
  center = [(box.minLon + box.maxLon) / 2, (box.minLat + box.maxLat) / 2];
  await harness.invoke("project_close");
}, 600_000);

afterAll(async () => {
  await browser?.close();
  await harness?.stop();
  rmSync(folder, { recursive: true, force: true });
});

const barePage =
  '<!doctype html>\n<html lang="en"><head><meta charset="UTF-8"><title>Korvel</title></head><body style="margin:0"><div id="root" style="width:1000px;height:700px"></div></body></html>';

async function openBare(ui: KorvPage): Promise<Page> {
  const address = `${harness.baseUrl}/bare.html`;
  await ui.page.route(address, (route) => route.fulfill({ status: 200, contentType: "text/html", body: barePage }));
  await ui.page.goto(address);
  await loadClient(ui.page);
  return ui.page;
}

// Pans east one step a frame and answers the frame intervals in ms.
function pan(page: Page): Promise<number[]> {
  return page.evaluate(async (frames) => {
    const map = window.benchMap();
    const times: number[] = [];
    let last = performance.now();
    for (let frame = 0; frame < frames; frame += 1) {
      map.panBy([12, 0], { animate: false });
      await new Promise((resolve) => requestAnimationFrame(resolve));
      const now = performance.now();
      times.push(now - last);
      last = now;
    }
    return times;
  }, FRAMES);
}

function settle(page: Page, at: [number, number]): Promise<void> {
  return page.evaluate(
    async ({ at, zoom }) => {
      const map = window.benchMap();
      map.jumpTo({ center: at, zoom });
      await new Promise<void>((resolve) => {
        const check = () => (map.loaded() && map.areTilesLoaded() ? resolve() : map.once("idle", check));
        map.once("idle", check);
        map.triggerRepaint();
      });
    },
    { at, zoom: ZOOM },
  );
}

async function measure(page: Page): Promise<{ median: number; tiles: number }> {
  await settle(page, center);
  const tiles: string[] = [];
  page.on("request", (request) => {
    if (request.url().includes("/tile/")) tiles.push(request.url());
  });
  const times = (await pan(page)).sort((a, b) => a - b);
  return { median: times[Math.floor(times.length / 2)], tiles: new Set(tiles).size };
}

declare global {
  interface Window {
    benchMap(): import("maplibre-gl").Map;
  }
}

it("pans the project's map as fast as a bare map", async () => {
  const ours = await newPage(browser, harness);
  const page = await openBare(ours);
  await page.evaluate(async (dir) => {
    const store = window.korvClient.store.AppStore;
    await store.getState().openProject(dir);
    window.korvClient.mountMapView(document.getElementById("root")!);
    window.benchMap = () => (document.querySelector('[aria-label="map-view"]') as unknown as { map: import("maplibre-gl").Map }).map;
  }, join(folder, "project"));
  await page.waitForFunction(() => window.benchMap?.()?.isStyleLoaded() === true);
  const own = await measure(page);
  await ours.close();

  // The reference: the same tiles through a protocol that fetches each
  // once and then answers from memory, drawn by one equal circle layer.
  const bare = await newPage(browser, harness);
  const reference = await openBare(bare);
  await reference.evaluate(
    ({ layerId, base }) => {
      const { maplibre, mapStyle } = window.korvClient;
      const cache = new Map<string, ArrayBuffer>();
      maplibre.addProtocol("mem", async (params) => {
        const url = params.url.replace("mem://", `${base}/`);
        let data = cache.get(url);
        if (!data) {
          data = await (await fetch(url)).arrayBuffer();
          cache.set(url, data);
        }
        return { data };
      });
      const layer = { id: layerId, name: "Survey", kind: "sensor", visible: true, rowCount: 0 } as never;
      const options = {
        sensorPalette: "rainbow",
        sensorColorWindow: { minValue: 0, maxValue: 100 },
        opacity: 1,
        sensorStyle: { strokeColor: null, strokeWidth: 0, fillEnabled: true, radiusMode: "pixels", radiusMeters: 1 },
      } as never;
      const map = new maplibre.Map({
        container: document.getElementById("root")!,
        style: {
          version: 8,
          sources: { [`layer-${layerId}`]: { type: "vector", tiles: [`mem://tile/${layerId}/value/{z}/{x}/{y}.mvt`], minzoom: 0, maxzoom: 22 } },
          layers: [mapStyle.sensorCircleLayer(layer, options)],
        },
        center: [0, 0],
        zoom: 1,
      });
      window.benchMap = () => map;
    },
    { layerId, base: "http://korv.localhost" },
  );
  await reference.waitForFunction(() => window.benchMap().isStyleLoaded() === true);
  const bareRun = await measure(reference);
  await bare.close();

  const ratio = own.median / bareRun.median;
  console.log(`BENCH ui_map_pan median frame ${own.median.toFixed(1)} ms reference=${bareRun.median.toFixed(1)} ms ratio=${ratio.toFixed(2)} target=1.2 ${ratio <= 1.2 ? "ok" : "SHORT"}`);
  console.log(`BENCH ui_map_pan tiles fetched ${own.tiles} reference=${bareRun.tiles} target=<=reference ${own.tiles <= bareRun.tiles ? "ok" : "SHORT"}`);
}, 600_000);
