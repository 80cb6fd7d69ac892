// Panning a 1 M-point sensor layer at z15: the project's map against a
// bare map page with one equal circle layer whose tiles, once fetched, are
// served from memory. Prints the median frame time of each, their ratio
// (target ≤ 1.2) and the tiles each fetched while panning (ours no more
// than the reference's).
import type { Page } from "playwright-core";
import { afterAll, beforeAll, it } from "vitest";
import { type Survey, median, openBare, openProjectMap, settle, startSurvey, verdict } from "./map_bench";

const FRAMES = 120;
const ZOOM = 15;

let survey: Survey;

beforeAll(async () => {
  survey = await startSurvey("korv-pan-");
}, 600_000);

afterAll(async () => {
  await survey?.dispose();
});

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

async function measure(page: Page): Promise<{ median: number; tiles: number }> {
  await settle(page, survey.center, ZOOM);
  const tiles: string[] = [];
  page.on("request", (request) => {
    if (request.url().includes("/tile/")) tiles.push(request.url());
  });
  return { median: median(await pan(page)), tiles: new Set(tiles).size };
}

it("pans the project's map as fast as a bare map", async () => {
  const ours = await openProjectMap(survey);
  const own = await measure(ours.page);
  await ours.close();

  // The reference: the same tiles through a protocol that fetches each
  // once and then answers from memory, drawn by one equal circle layer.
  const bare = await openBare(survey);
  await bare.page.evaluate(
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
    { layerId: survey.layerId, base: "http://korv.localhost" },
  );
  await bare.page.waitForFunction(() => window.benchMap().isStyleLoaded() === true);
  const bareRun = await measure(bare.page);
  await bare.close();

  const ratio = own.median / bareRun.median;
  console.log(`BENCH ui_map_pan median frame ${own.median.toFixed(1)} ms reference=${bareRun.median.toFixed(1)} ms ratio=${ratio.toFixed(2)} target=1.2 ${verdict(ratio <= 1.2)}`);
  console.log(`BENCH ui_map_pan tiles fetched ${own.tiles} reference=${bareRun.tiles} target=<=reference ${verdict(own.tiles <= bareRun.tiles)}`);
}, 600_000);
