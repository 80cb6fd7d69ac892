// The 3D overlay and the hover hint on a 1 M-point sensor layer at z16.
// - Decoding the layer's tiles as the overlay does (GeoJSON-shaped
//   features on the main thread) against the binary form, ms per 10 k
//   features (target ≤ 4×), and the overlay's time to its first full frame.
// - The hint's work for one frame (the query on its style layers and the
//   popup's text) against a bare query at the same point (target ≤ 1.5×).
// Prints BENCH lines and never fails on a short target.
import { execFileSync } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { parse } from "@loaders.gl/core";
import { MVTLoader } from "@loaders.gl/mvt";
import type { Browser, Page } from "playwright-core";
import { afterAll, beforeAll, it } from "vitest";
import { type HintFeature, buildHintHtml, hintTargets } from "../src/map/hover/hint";
import { type Harness, type KorvPage, launchBrowser, newPage, startHarness } from "../tests/chromium/harness";
import { falconPlusTemplate } from "../tests/chromium/survey";

const ZOOM = 16;
const ROWS = Number(process.env.KORV_BENCH_ROWS ?? 1_000_000);
const QUERIES = 200;
const gen = process.env.KORV_GEN ?? join(import.meta.dirname, "..", "..", "build", "bin", "korv-gen");

let harness: Harness;
let browser: Browser;
let ui: KorvPage;
let folder: string;
let layerId = 0;
let center: [number, number] = [0, 0];

beforeAll(async () => {
  harness = await startHarness();
  browser = await launchBrowser(harness);
  folder = mkdtempSync(join(tmpdir(), "korv-overlay-"));
  const csv = join(folder, "survey.csv");
  execFileSync(gen, ["sensor", csv, "--rows", String(ROWS)]);
  await harness.invoke("tos_accept");
  await harness.invoke("onboarding_mark_seen");
  await harness.invoke("project_new", { path: join(folder, "project") });
  layerId = (await harness.invoke<{ id: number }>("layer_create", { name: "Survey", kind: "sensor" })).id;
  await harness.invoke("ingest_csv", { layerId, path: csv, templateName: falconPlusTemplate, prewarm: false });
  const box = await harness.invoke<{ minLon: number; maxLon: number; minLat: number; maxLat: number }>("layer_bbox", { layerId });
  center = [(box.minLon + box.maxLon) / 2, (box.minLat + box.maxLat) / 2];
  ui = await newPage(browser, harness);
  await ui.page.goto(harness.baseUrl + "/");
  await ui.page.waitForFunction(
    (id) => (document.querySelector('[aria-label="map-view"]') as unknown as { map?: import("maplibre-gl").Map })?.map?.getLayer(`layer-${id}-sensor`) !== undefined,
    layerId,
  );
}, 900_000);

afterAll(async () => {
  await ui?.close();
  await browser?.close();
  await harness?.stop();
  if (folder) rmSync(folder, { recursive: true, force: true });
});

// The z16 tiles around the layer's middle, as the map names them.
function tilesAround([lon, lat]: [number, number], radius = 2): { x: number; y: number; z: number }[] {
  const n = 2 ** ZOOM;
  const x = Math.floor(((lon + 180) / 360) * n);
  const y = Math.floor(((1 - Math.asinh(Math.tan((lat * Math.PI) / 180)) / Math.PI) / 2) * n);
  const tiles = [];
  for (let dx = -radius; dx <= radius; dx++) for (let dy = -radius; dy <= radius; dy++) tiles.push({ x: x + dx, y: y + dy, z: ZOOM });
  return tiles;
}

async function decodeMs(tiles: { bytes: ArrayBuffer; index: { x: number; y: number; z: number } }[], shape: "geojson" | "binary") {
  let features = 0;
  const started = performance.now();
  for (const tile of tiles) {
    const decoded = await parse(tile.bytes.slice(0), MVTLoader, {
      core: { worker: false },
      mvt: { shape, coordinates: "local", tileIndex: tile.index },
    } as never);
    features += shape === "geojson" ? (decoded as unknown[]).length : ((decoded as { points?: { featureIds?: { value: ArrayLike<number> } } }).points?.featureIds?.value.length ?? 0);
  }
  return { ms: performance.now() - started, features };
}

function settle(page: Page, at: [number, number]): Promise<void> {
  return page.evaluate(
    async ({ at, zoom }) => {
      const map = (document.querySelector('[aria-label="map-view"]') as unknown as { map: import("maplibre-gl").Map }).map;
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

it("decodes the overlay's tiles and hovers the map within their targets", async () => {
  // Decoding, the same tiles both ways, each run twice and the second kept.
  const tiles = await Promise.all(
    tilesAround(center).map(async (index) => ({
      index,
      bytes: await (await fetch(`${harness.baseUrl}/tile/${layerId}/value/${index.z}/${index.x}/${index.y}.mvt`)).arrayBuffer(),
    })),
  );
  await decodeMs(tiles, "geojson");
  const pinned = await decodeMs(tiles, "geojson");
  await decodeMs(tiles, "binary");
  const binary = await decodeMs(tiles, "binary");
  const per10k = (run: { ms: number; features: number }) => (run.ms / Math.max(1, run.features)) * 10_000;
  const decodeRatio = per10k(pinned) / per10k(binary);
  console.log(
    `BENCH ui_overlay decode ${per10k(pinned).toFixed(2)} ms/10k features reference(binary)=${per10k(binary).toFixed(2)} ms ratio=${decodeRatio.toFixed(2)} target=4 ${decodeRatio <= 4 ? "ok" : "SHORT"} (${pinned.features} features)`,
  );

  // The overlay's first full frame at z16: from entering 3D until every
  // tile of its layer is loaded and drawn.
  await settle(ui.page, center);
  const firstFrame = await ui.page.evaluate(async () => {
    const map = (document.querySelector('[aria-label="map-view"]') as unknown as { map: import("maplibre-gl").Map & { _controls: unknown[] } }).map;
    const started = performance.now();
    (document.querySelector('[aria-label="view-3d"]') as HTMLButtonElement).click();
    type Deck = { layerManager?: { getLayers(): { id: string; isLoaded: boolean }[] } };
    for (;;) {
      await new Promise((resolve) => requestAnimationFrame(resolve));
      const overlay = map._controls.find((control) => typeof (control as { pickObject?: unknown }).pickObject === "function") as { _deck?: Deck } | undefined;
      const layers = overlay?._deck?.layerManager?.getLayers() ?? [];
      const top = layers.filter((layer) => layer.id.startsWith("deck3d-") && !layer.id.endsWith("-pts"));
      if (top.length > 0 && top.every((layer) => layer.isLoaded) && layers.some((layer) => layer.id.endsWith("-pts"))) break;
      if (performance.now() - started > 60_000) break;
    }
    await new Promise((resolve) => requestAnimationFrame(resolve));
    return performance.now() - started;
  });
  console.log(`BENCH ui_overlay first full 3D frame at z${ZOOM} ${firstFrame.toFixed(0)} ms (binary: false, worker off)`);
  await ui.page.getByLabel("view-2d").click();

  // Hover: the hint's query on its style layers at the map's middle, plus
  // the popup text from what it returns, against a bare query there.
  await settle(ui.page, center);
  const timings = await ui.page.evaluate(
    ({ queries, layers }) => {
      const map = (document.querySelector('[aria-label="map-view"]') as unknown as { map: import("maplibre-gl").Map }).map;
      const canvas = map.getCanvas();
      const point = { x: canvas.clientWidth / 2, y: canvas.clientHeight / 2 } as import("maplibre-gl").PointLike;
      const time = (run: () => unknown) => {
        run();
        const started = performance.now();
        for (let i = 0; i < queries; i++) run();
        return (performance.now() - started) / queries;
      };
      const present = layers.filter((id) => map.getLayer(id) !== undefined);
      const hinted = time(() => map.queryRenderedFeatures(point, { layers: present }));
      const bare = time(() => map.queryRenderedFeatures(point));
      const features = map.queryRenderedFeatures(point, { layers: present }).map((feature) => ({
        layer: { id: feature.layer.id },
        properties: feature.properties,
        geometry: feature.geometry,
      }));
      return { hinted, bare, features, point };
    },
    { queries: QUERIES, layers: [`layer-${layerId}-sensor`] },
  );
  const targets = hintTargets([{ id: layerId, name: "Survey", kind: "sensor", visible: true } as never]);
  const features = timings.features as unknown as HintFeature[];
  const started = performance.now();
  for (let i = 0; i < QUERIES; i++) buildHintHtml(features, targets, { x: 0, y: 0 }, () => ({ x: 1e9, y: 1e9 }));
  const building = (performance.now() - started) / QUERIES;
  const hoverRatio = (timings.hinted + building) / timings.bare;
  console.log(
    `BENCH ui_overlay hover work per frame ${(timings.hinted + building).toFixed(3)} ms reference(bare query)=${timings.bare.toFixed(3)} ms ratio=${hoverRatio.toFixed(2)} target=1.5 ${hoverRatio <= 1.5 ? "ok" : "SHORT"} (${features.length} features)`,
  );
}, 900_000);
