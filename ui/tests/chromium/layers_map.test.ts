// The project's layers on the real map, as a new user meets them: two
// sensor layers, wind, a boundary with its label, and empty leaks and
// plumes layers, all made through the back end. The map controls drive
// the map.
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import { type Harness, artifactPath } from "./harness";
import { entryMap, useSuite } from "./suite";
import { editedSurvey, surveyLayer } from "./survey";
const ids = { low: 0, high: 0, wind: 0, leaks: 0, sites: 0, plumes: 0 };

// The survey's methane readings stretched to end at `max`, its rows moved
// north by `north` degrees.
const survey = (max: number, north = 0) =>
  editedSurvey(1000, (cells) => {
    cells[5] = (Number(cells[5]) + north).toFixed(8);
    cells[9] = (1 + ((Number(cells[9]) - 2) / 89) * (max - 1)).toFixed(2);
  });

const tripodCsv = [
  "tripod_id,latitude,longitude,height,UTC_timestamp,wind_speed,wind_direction",
  "char,deg,deg,m,utc,m/s,deg",
  ...Array.from({ length: 6 }, (_, minute) => `T1,48.1005,11.0015,10,2024-03-05 08:0${minute}:00,${4 + minute * 0.5},${200 + minute * 10}`),
].join("\n");

const siteKml = `<?xml version="1.0" encoding="UTF-8"?>
<kml xmlns="http://www.opengis.net/kml/2.2"><Document><Placemark><name>Site A</name>
<Polygon><outerBoundaryIs><LinearRing><coordinates>
10.9985,48.0995,0 11.0075,48.0995,0 11.0075,48.1025,0 10.9985,48.1025,0 10.9985,48.0995,0
</coordinates></LinearRing></outerBoundaryIs></Polygon></Placemark></Document></kml>
`;

async function layer(harness: Harness, kind: string, name: string): Promise<number> {
  return (await harness.invoke<{ id: number }>("layer_create", { name, kind })).id;
}

const suite = useSuite({
  folder: "korv-layers-",
  pastGates: true,
  project: "survey",
  async setUp({ harness, project: dir }) {
    ids.low = await surveyLayer(harness, "Low", [[join(dir, "low.csv"), survey(300)]]);
    ids.high = await surveyLayer(harness, "High", [
      [join(dir, "high-a.csv"), survey(900)],
      [join(dir, "high-b.csv"), survey(900, 0.0004)],
    ]);
    ids.wind = await layer(harness, "wind", "Tripod");
    writeFileSync(join(dir, "tripod.csv"), tripodCsv);
    await harness.invoke("ingest_csv_wind", {
      layerId: ids.wind,
      paths: [join(dir, "tripod.csv")],
      templateName: "E2 anemometer (tripod CSV)",
      options: { clipTsMinMs: null, clipTsMaxMs: null, averageSingle: false, moveToLat: null, moveToLon: null },
    });
    ids.sites = await layer(harness, "boundaries", "Sites");
    writeFileSync(join(dir, "site.kml"), siteKml);
    await harness.invoke("kml_import", { layerId: ids.sites, path: join(dir, "site.kml") });
    await harness.invoke("layer_set_annotation_visible", { layerId: ids.sites, visible: true });
    ids.leaks = await layer(harness, "leaks", "Leaks");
    ids.plumes = await layer(harness, "plumes", "Plumes");
  },
  // The embedded page itself, which opens the project left open at mount.
  page: entryMap,
  timeout: 120_000,
});

function styleLayerIds(page: Page): Promise<string[]> {
  return page.evaluate(() => {
    const map = (document.querySelector('[aria-label="map-view"]') as unknown as { map: import("maplibre-gl").Map }).map;
    return map.getStyle().layers.map((layer) => layer.id);
  });
}

// The distinct values of `property` among the rendered features of the
// layer's circles at `zoom`, once the map has settled.
async function renderedValues(page: Page, layerId: number, zoom: number, property: string): Promise<unknown[]> {
  return page.evaluate(
    async ({ layerId, zoom, property }) => {
      const map = (document.querySelector('[aria-label="map-view"]') as unknown as { map: import("maplibre-gl").Map }).map;
      map.jumpTo({ center: [11.0032, 48.1003], zoom });
      // Idle, or as settled as failing tiles let it get.
      const idle = new Promise<void>((resolve) => {
        const check = () => (map.loaded() && map.areTilesLoaded() ? resolve() : map.once("idle", check));
        map.once("idle", check);
        map.triggerRepaint();
      });
      await Promise.race([idle, new Promise((resolve) => setTimeout(resolve, 15_000))]);
      const features = map.queryRenderedFeatures({ layers: [`layer-${layerId}-sensor`] });
      return [...new Set(features.map((feature) => feature.properties?.[property] ?? null))].sort();
    },
    { layerId, zoom, property },
  );
}

describe("layers on the map", () => {
  it("draws the layers in their fixed order", async () => {
    const layer = (id: number, ...parts: string[]) => parts.map((part) => `layer-${id}-${part}`);
    // The order depends on both colour ranges, which arrive after the layers.
    await expect.poll(() => styleLayerIds(suite.ui.page), { timeout: 30_000 }).toStrictEqual([
      "osm",
      ...layer(ids.low, "sensor"),
      ...layer(ids.high, "sensor"),
      ...layer(ids.leaks, "sensor"),
      ...layer(ids.sites, "bound-fill", "bound-line", "bound-label"),
      ...layer(ids.plumes, "plume-fill", "flux-planes", "plume-line", "plume-label"),
      ...layer(ids.wind, "wind", "wind-label"),
    ]);
  });

  it("screenshots the survey with its arrows and the labelled site", async () => {
    await renderedValues(suite.ui.page, ids.high, 16, "file_idx");
    await suite.ui.page.screenshot({ path: artifactPath("layers-map.png") });
  });

  it("shows points with their file at z15 and cells with their count at z12, and filters points by the chosen files", async () => {
    expect(await renderedValues(suite.ui.page, ids.high, 15, "file_idx")).toStrictEqual([1, 2]);
    const counts = await renderedValues(suite.ui.page, ids.high, 12, "count");
    expect(counts.length).toBeGreaterThan(0);
    expect(counts.every((count) => typeof count === "number" && count > 0)).toBe(true);

    const fileBox = suite.ui.page.getByLabel(`select-file-${ids.high}-1`);
    await suite.ui.page.getByLabel(`expand-${ids.high}`).click();
    await fileBox.uncheck();
    await expect.poll(() => renderedValues(suite.ui.page, ids.high, 15, "file_idx"), { timeout: 60_000 }).toStrictEqual([2]);
    expect((await renderedValues(suite.ui.page, ids.high, 12, "count")).length).toBeGreaterThan(0);

    await fileBox.check();
    await expect.poll(() => renderedValues(suite.ui.page, ids.high, 15, "file_idx"), { timeout: 60_000 }).toStrictEqual([1, 2]);
    await suite.ui.page.getByLabel(`expand-${ids.high}`).click();
  });

  it("fetches new tiles for another attribute and none for another palette", async () => {
    const requested: string[] = [];
    suite.ui.page.on("request", (request) => requested.push(request.url()));
    const sources = () =>
      suite.ui.page.evaluate(() => {
        const map = (document.querySelector('[aria-label="map-view"]') as unknown as { map: import("maplibre-gl").Map }).map;
        return JSON.stringify(map.getStyle().sources);
      });
    await suite.ui.page.getByLabel("sensor-color-attr").selectOption({ label: "ALT:Altitude (TTF)" });
    await renderedValues(suite.ui.page, ids.high, 15, "file_idx");
    expect(requested.some((url) => url.includes(`/${ids.high}/alt_ttf/`))).toBe(true);

    const before = await sources();
    await suite.ui.page.getByLabel("sensor-palette").selectOption("blackhot");
    await renderedValues(suite.ui.page, ids.high, 15, "file_idx");
    expect(await sources()).toBe(before);
  });
});
