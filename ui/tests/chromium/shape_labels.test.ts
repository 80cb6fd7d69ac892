// The labels of plumes and boundaries on the real map: one label per shape
// at every zoom, also where the shape lies across the corner of four map
// tiles, and none while the layer or its labels are switched off.
import { execFileSync } from "node:child_process";
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import { artifactPath } from "./harness";
import { labelled } from "./layers_panel";
import { entryMap, useSuite } from "./suite";

type Position = [number, number];

// The north-west corner of map tile (x, y) at zoom 14, where four tiles
// meet at this zoom and every higher one.
function tileCorner(x: number, y: number): Position {
  const tiles = 2 ** 14;
  const lat = (Math.atan(Math.sinh(Math.PI * (1 - (2 * y) / tiles))) * 180) / Math.PI;
  return [(x / tiles) * 360 - 180, lat];
}

// The shapes are some hundred metres across, so that from zoom 16 on each
// tile holds a piece large enough to take a label of its own.
const plumeCorner = tileCorner(8693, 5688);
const siteCorner = tileCorner(8693, 5689);

const around = ([lon, lat]: Position, halfLon: number, halfLat: number): Position[] => [
  [lon - halfLon, lat - halfLat],
  [lon + halfLon, lat - halfLat],
  [lon + halfLon, lat + halfLat],
  [lon - halfLon, lat + halfLat],
  [lon - halfLon, lat - halfLat],
];

const siteKml = `<?xml version="1.0" encoding="UTF-8"?>
<kml xmlns="http://www.opengis.net/kml/2.2"><Document><Placemark><name>Site A</name>
<Polygon><outerBoundaryIs><LinearRing><coordinates>
${around(siteCorner, 0.0024, 0.0015)
  .map(([lon, lat]) => `${lon},${lat},0`)
  .join(" ")}
</coordinates></LinearRing></outerBoundaryIs></Polygon></Placemark></Document></kml>
`;

const ids = { sites: 0, plumes: 0 };

const suite = useSuite({
  folder: "korv-shape-labels-",
  pastGates: true,
  project: "labels",
  async setUp({ harness, project: dir }) {
    ids.sites = (await harness.invoke<{ id: number }>("layer_create", { name: "Sites", kind: "boundaries" })).id;
    writeFileSync(join(dir, "site.kml"), siteKml);
    await harness.invoke("kml_import", { layerId: ids.sites, path: join(dir, "site.kml") });
    ids.plumes = (await harness.invoke<{ id: number }>("layer_create", { name: "Plumes", kind: "plumes" })).id;
    await harness.invoke("plume_add", { layerId: ids.plumes, name: null, vertices: around(plumeCorner, 0.002, 0.0013) });
    // A flow rate as a run leaves it, written while the project is closed.
    await harness.invoke("project_close");
    execFileSync("sqlite3", [
      join(dir, "project.db"),
      "UPDATE plume SET flow_rate_kg_per_hour = 24.72, flow_rate_mean_kg_per_hour = 24.1, " +
        "flow_rate_min_kg_per_hour = 20.05, flow_rate_max_kg_per_hour = 30.4, flow_rate_spread_pct = 42",
    ]);
    await harness.invoke("project_open", { path: dir });
  },
  // The entry page opens the project left open.
  page: entryMap,
  timeout: 120_000,
});

// The labels the map draws of `styleLayer` around `center` at `zoom`, once
// it has settled: their texts, one entry per placed label.
function labelsAt(page: Page, styleLayer: string, center: Position, zoom: number): Promise<string[]> {
  return page.evaluate(
    async ({ styleLayer, center, zoom }) => {
      const map = (document.querySelector('[aria-label="map-view"]') as unknown as { map: import("maplibre-gl").Map }).map;
      map.jumpTo({ center, zoom });
      const idle = new Promise<void>((resolve) => {
        const check = () => (map.loaded() && map.areTilesLoaded() ? resolve() : map.once("idle", check));
        map.once("idle", check);
        map.triggerRepaint();
      });
      await Promise.race([idle, new Promise((resolve) => setTimeout(resolve, 15_000))]);
      if (!map.getLayer(styleLayer)) return [];
      return map.queryRenderedFeatures({ layers: [styleLayer] }).map((feature) => {
        const { name, flowRate } = feature.properties ?? {};
        return String(typeof name === "string" ? name : flowRate);
      });
    },
    { styleLayer, center, zoom },
  );
}

const zooms = [14, 15, 16, 17, 18];

async function labelsOn(page: Page, toggle: string): Promise<void> {
  const button = labelled(page, toggle);
  if ((await button.getAttribute("aria-pressed")) !== "true") await button.click();
  await expect.poll(() => button.getAttribute("aria-pressed")).toBe("true");
}

describe.each([
  { name: "a plume", layer: () => ids.plumes, styleLayer: () => `layer-${ids.plumes}-plume-label`, toggle: () => `plume-annotation-${ids.plumes}`, center: plumeCorner, text: "24.72" },
  { name: "a named boundary", layer: () => ids.sites, styleLayer: () => `layer-${ids.sites}-bound-label`, toggle: () => `boundary-annotation-${ids.sites}`, center: siteCorner, text: "Site A" },
])("the label of $name across four tiles", ({ layer, styleLayer, toggle, center, text }) => {
  it("is drawn once at each zoom from 14 to 18", async () => {
    const { page } = suite.ui;
    await labelsOn(page, toggle());
    for (const zoom of zooms) {
      await expect.poll(() => labelsAt(page, styleLayer(), center, zoom), { message: `labels at zoom ${zoom}` }).toStrictEqual([text]);
      if (zoom === 17) await page.screenshot({ path: artifactPath(`shape-labels-${text.replace(/\W+/g, "-")}-z17.png`) });
    }
  }, 120_000);

  it("goes with the layer's visibility and with its labels toggle", async () => {
    const { page } = suite.ui;
    await labelsOn(page, toggle());
    await labelled(page, `visibility-${layer()}`).click();
    await expect.poll(() => labelsAt(page, styleLayer(), center, 16)).toStrictEqual([]);
    await labelled(page, `visibility-${layer()}`).click();
    await expect.poll(() => labelsAt(page, styleLayer(), center, 16)).toStrictEqual([text]);
    await labelled(page, toggle()).click();
    await expect.poll(() => labelsAt(page, styleLayer(), center, 16)).toStrictEqual([]);
    await labelled(page, toggle()).click();
    await expect.poll(() => labelsAt(page, styleLayer(), center, 16)).toStrictEqual([text]);
  }, 120_000);
});
