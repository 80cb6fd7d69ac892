// The 3D overlay and the hover hint on a 1 M-point sensor layer at z16, in
// the page, against the same tiles:
// - decoding the layer's tiles as the overlay does (GeoJSON-shaped features
//   on the main thread, binary: false) against loaders.gl's binary form, ms
//   per 10 k features, and the overlay's first full frame against one of a
//   binary: true tile layer (target ≤ 4× each);
// - the hint's work for one frame (the query on its style layers, the popup's
//   text and its update) against a bare query at the same point (≤ 1.5×).
// Prints BENCH lines and never fails on a short target.
import { join } from "node:path";
import type { Page } from "playwright-core";
import { afterAll, beforeAll, it } from "vitest";
import type { HintFeature } from "../src/map/hover/hint";
import { type Survey, median, openBare, openProjectMap, settle, startSurvey, verdict } from "./map_bench";

type BenchClient = typeof import("./bench_client");

const ZOOM = 16;
const PITCH = 55;
const ROUNDS = 3;
const QUERIES = 200;
const benchClient = join(import.meta.dirname, "bench_client.ts");

let survey: Survey;

beforeAll(async () => {
  survey = await startSurvey("korv-overlay-");
  await survey.harness.invoke("project_open", { path: survey.projectDir });
}, 900_000);

afterAll(async () => {
  await survey?.dispose();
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

interface Decoded {
  ms: number;
  features: number;
}

// Each shape decodes the tiles once to warm up, then ROUNDS times; the
// median round is kept. The options are the ones the overlay's tile layer
// gives the loader.
function decode(page: Page, layerId: number, tiles: { x: number; y: number; z: number }[]) {
  return page.evaluate(
    async ({ layerId, tiles, rounds }) => {
      const { parse, MVTLoader } = window.korvClient as unknown as BenchClient;
      const bytes = await Promise.all(
        tiles.map(async (index) => ({
          index,
          data: await (await fetch(`http://korv.localhost/tile/${layerId}/value/${index.z}/${index.x}/${index.y}.mvt`)).arrayBuffer(),
        })),
      );
      const run = async (shape: "geojson" | "binary") => {
        let features = 0;
        const started = performance.now();
        for (const tile of bytes) {
          const decoded = await parse(tile.data.slice(0), MVTLoader, {
            core: { worker: false, mimeType: "application/x-protobuf" },
            mvt: { shape, coordinates: "local", tileIndex: tile.index },
          } as never);
          features +=
            shape === "geojson"
              ? (decoded as unknown[]).length
              : ((decoded as { points?: { featureIds?: { value: ArrayLike<number> } } }).points?.featureIds?.value.length ?? 0);
        }
        return { ms: performance.now() - started, features };
      };
      const runs: Record<string, { ms: number; features: number }[]> = { geojson: [], binary: [] };
      for (const shape of ["geojson", "binary"] as const) await run(shape);
      for (let round = 0; round < rounds; round++) for (const shape of ["geojson", "binary"] as const) runs[shape].push(await run(shape));
      return runs as { geojson: Decoded[]; binary: Decoded[] };
    },
    { layerId, tiles, rounds: ROUNDS },
  );
}

// A fresh page with a blank map tilted as in 3D at the layer's middle; the
// overlay is added and the time taken until every tile of its layer is
// loaded and drawn. `pinned` is the application's own overlay layer.
async function firstFrame(kind: "pinned" | "binary"): Promise<number> {
  const ui = await openBare(survey, benchClient);
  try {
    return await ui.page.evaluate(
      async ({ kind, layerId, center, zoom, pitch }) => {
        const { maplibre, mapStyle, overlay, MapboxOverlay, MVTLayer, MVTLoader } = window.korvClient as unknown as BenchClient;
        const map = new maplibre.Map({
          container: document.getElementById("root")!,
          style: { version: 8, sources: {}, layers: [{ id: "blank", type: "background", paint: { "background-color": "#ffffff" } }] },
          center,
          zoom,
          pitch,
          maxPitch: 85,
        });
        await new Promise((resolve) => map.once("load", resolve));
        const layer = { id: layerId, name: "Survey", kind: "sensor", visible: true, rowCount: 0 } as never;
        const started = performance.now();
        const deckLayers =
          kind === "pinned"
            ? overlay.overlayLayers({
                layers: [layer],
                sensorColorAttr: "value",
                sensorPalette: "rainbow",
                colorWindow: { minValue: 0, maxValue: 100 },
                sensorDataRev: {},
                fileSelection: {},
                files: {},
                hoveredFile: null,
                baselines: new Map([[layerId, 0]]),
              })
            : [
                new MVTLayer({
                  id: `binary-${layerId}`,
                  data: mapStyle.sensorTileUrl(layerId, "value", mapStyle.sensorTileKey(undefined)),
                  minZoom: 0,
                  maxZoom: 22,
                  binary: true,
                  loaders: [MVTLoader],
                  loadOptions: { core: { worker: false } },
                  pointType: "circle",
                  pointRadiusUnits: "pixels",
                  getPointRadius: 3,
                  getFillColor: [220, 40, 40, 230],
                }),
              ];
        const control = new MapboxOverlay({ interleaved: false, layers: deckLayers });
        map.addControl(control);
        type Deck = { layerManager?: { getLayers(): { id: string; isLoaded: boolean }[] } };
        const ids = new Set(deckLayers.map((deckLayer) => deckLayer.id));
        for (;;) {
          await new Promise((resolve) => requestAnimationFrame(resolve));
          const layers = (control as unknown as { _deck?: Deck })._deck?.layerManager?.getLayers() ?? [];
          const top = layers.filter((each) => ids.has(each.id));
          if (top.length === ids.size && top.every((each) => each.isLoaded) && layers.length > top.length) break;
          if (performance.now() - started > 120_000) return Number.NaN;
        }
        await new Promise((resolve) => requestAnimationFrame(resolve));
        return performance.now() - started;
      },
      { kind, layerId: survey.layerId, center: survey.center, zoom: ZOOM, pitch: PITCH },
    );
  } finally {
    await ui.close();
  }
}

// On the application's map in 2D at z16: the hint's own work for one frame
// at a point over a sensor point (the query on its style layers, the popup's
// text and its update) against a bare query there, QUERIES times each in
// rounds after a warm-up.
async function hoverWork(page: Page) {
  return page.evaluate((queries) => {
    const { hint, hintPainter, maplibre, store } = window.korvClient as unknown as BenchClient;
    const map = window.benchMap();
    const targets = hint.hintTargets(store.AppStore.getState().layers);
    const listed = hint.targetLayerIds(targets).filter((id) => map.getLayer(id) !== undefined);
    // The drawn point nearest the middle of the map.
    const canvas = map.getCanvas();
    const middle = { x: canvas.clientWidth / 2, y: canvas.clientHeight / 2 };
    let point = middle;
    let nearest = Infinity;
    for (const feature of map.queryRenderedFeatures({ layers: listed })) {
      if (feature.geometry.type !== "Point") continue;
      const at = map.project(feature.geometry.coordinates as [number, number]);
      const distance = Math.hypot(at.x - middle.x, at.y - middle.y);
      if (distance < nearest) [nearest, point] = [distance, { x: at.x, y: at.y }];
    }
    const lngLat = map.unproject([point.x, point.y]);
    const at = { point: new maplibre.Point(point.x, point.y), lngLat };
    const painter = hintPainter(map, targets);
    // Its parts, to tell where the time goes.
    const features = map.queryRenderedFeatures(at.point, { layers: listed }) as unknown as HintFeature[];
    const runs = {
      hinted: () => painter.show(at),
      bare: () => map.queryRenderedFeatures(at.point),
      query: () => map.queryRenderedFeatures(at.point, { layers: listed }),
      text: () => hint.buildHintHtml(features, targets, at.point, (place) => map.project(place)),
    };
    // Rounds that take turns, so that neither side gets the warmer engine;
    // the median round of each is kept.
    const rounds = 10;
    const samples = Object.fromEntries(Object.keys(runs).map((key) => [key, [] as number[]])) as Record<keyof typeof runs, number[]>;
    for (const run of Object.values(runs)) run();
    for (let round = 0; round < rounds; round++) {
      for (const [key, run] of Object.entries(runs) as [keyof typeof runs, () => unknown][]) {
        const started = performance.now();
        for (let i = 0; i < queries / rounds; i++) run();
        samples[key].push((performance.now() - started) / (queries / rounds));
      }
    }
    const medianOf = (values: number[]) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
    const ms = Object.fromEntries(Object.entries(samples).map(([key, values]) => [key, medianOf(values)])) as Record<keyof typeof runs, number>;
    const result = { ms, features: features.length, bareFeatures: runs.bare().length, html: document.querySelector(".map-hint")?.textContent ?? "" };
    painter.hide();
    return result;
  }, QUERIES);
}

it("decodes the overlay's tiles, draws its first frame and hovers the map within their targets", async () => {
  const decoder = await openBare(survey, benchClient);
  const runs = await decode(decoder.page, survey.layerId, tilesAround(survey.center));
  await decoder.close();
  const per10k = (shape: Decoded[]) => median(shape.map((run) => (run.ms / Math.max(1, run.features)) * 10_000));
  const [pinned, binary] = [per10k(runs.geojson), per10k(runs.binary)];
  const decodeRatio = pinned / binary;
  console.log(
    `BENCH ui_overlay decode ${pinned.toFixed(2)} ms/10k features reference(binary)=${binary.toFixed(2)} ms ratio=${decodeRatio.toFixed(2)} target=4 ${verdict(decodeRatio <= 4)} (${runs.geojson[0].features} features in ${tilesAround(survey.center).length} tiles)`,
  );

  // The first run of each warms the back end's tiles; the rounds alternate.
  const frames = { pinned: [] as number[], binary: [] as number[] };
  await firstFrame("pinned");
  await firstFrame("binary");
  for (let round = 0; round < ROUNDS; round++) for (const kind of ["pinned", "binary"] as const) frames[kind].push(await firstFrame(kind));
  const [framePinned, frameBinary] = [median(frames.pinned), median(frames.binary)];
  const frameRatio = framePinned / frameBinary;
  console.log(
    `BENCH ui_overlay first full 3D frame at z${ZOOM} ${framePinned.toFixed(0)} ms (binary: false, worker off) reference(binary: true)=${frameBinary.toFixed(0)} ms ratio=${frameRatio.toFixed(2)} target=4 ${verdict(frameRatio <= 4)}`,
  );

  const ui = await openProjectMap(survey, benchClient);
  await ui.page.waitForFunction((id) => window.benchMap().getLayer(`layer-${id}-sensor`) !== undefined, survey.layerId);
  await settle(ui.page, survey.center, ZOOM);
  const hover = await hoverWork(ui.page);
  await ui.close();
  const hoverRatio = hover.ms.hinted / hover.ms.bare;
  console.log(
    `BENCH ui_overlay hover work per frame ${hover.ms.hinted.toFixed(3)} ms reference(bare query)=${hover.ms.bare.toFixed(3)} ms ratio=${hoverRatio.toFixed(2)} target=1.5 ${verdict(hoverRatio <= 1.5)} (${hover.features} features, ${hover.bareFeatures} in the bare query; query ${hover.ms.query.toFixed(3)} ms, text ${hover.ms.text.toFixed(3)} ms; hint "${hover.html.replace(/\s+/g, " ").trim()}")`,
  );
}, 1_800_000);
