// The map pane in Chromium against the real back end: its creation, the
// basemaps and their failures, wheel zoom, fitting, the controls, glyphs
// and the wind arrow image.
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { Browser, Page, Route } from "playwright-core";
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { BASEMAPS } from "../../src/map/basemaps";
import { type Harness, type KorvPage, launchBrowser, loadClient, newPage, shimCalls, startHarness } from "./harness";
import { falconPlusCsv, falconPlusTemplate } from "./survey";

let harness: Harness;
let browser: Browser;
let ui: KorvPage;
let projects: string;
const dirs = { empty: "", survey: "", two: "", kinds: "" };
const ids = { empty: 0, surveyLayer: 0, twoNorth: 0, twoSouth: 0, kindsSensor: 0 };

async function layer(kind: string, name: string): Promise<number> {
  return (await harness.invoke<{ id: number }>("layer_create", { name, kind })).id;
}

async function ingest(layerId: number, dir: string, csv: string, name = "survey.csv"): Promise<void> {
  const path = join(dir, name);
  writeFileSync(path, csv);
  await harness.invoke("ingest_csv", { layerId, path, templateName: falconPlusTemplate, prewarm: false });
}

beforeAll(async () => {
  harness = await startHarness();
  browser = await launchBrowser(harness);
  projects = mkdtempSync(join(tmpdir(), "korv-map-"));
  for (const name of Object.keys(dirs) as (keyof typeof dirs)[]) dirs[name] = join(projects, name);

  await harness.invoke("project_new", { path: dirs.empty });
  ids.empty = await layer("sensor", "Empty");
  await harness.invoke("project_close");

  await harness.invoke("project_new", { path: dirs.survey });
  ids.surveyLayer = await layer("sensor", "Survey");
  await ingest(ids.surveyLayer, dirs.survey, falconPlusCsv(1000));
  await harness.invoke("project_close");

  // Two layers two degrees apart.
  await harness.invoke("project_new", { path: dirs.two });
  ids.twoNorth = await layer("sensor", "North");
  await ingest(ids.twoNorth, dirs.two, falconPlusCsv(200), "north.csv");
  ids.twoSouth = await layer("sensor", "South");
  await ingest(ids.twoSouth, dirs.two, falconPlusCsv(200).replaceAll(",48.", ",46."), "south.csv");
  await harness.invoke("project_close");

  await harness.invoke("project_new", { path: dirs.kinds });
  await layer("wind", "Wind");
  await layer("boundaries", "Sites");
  await layer("plumes", "Plumes");
  await harness.invoke("project_close");
});

afterAll(async () => {
  await browser?.close();
  await harness?.stop();
  rmSync(projects, { recursive: true, force: true });
});

const barePage =
  '<!doctype html>\n<html lang="en"><head><meta charset="UTF-8"><title>Korvel</title></head><body style="margin:0"><div id="root"></div></body></html>';

// The pane alone on an empty page of the harness's origin, with the log
// bridge in, as the entry script puts it.
async function openMapPage(page: Page): Promise<void> {
  const address = `${harness.baseUrl}/bare.html`;
  await page.unroute(address);
  await page.route(address, (route) => route.fulfill({ status: 200, contentType: "text/html", body: barePage }));
  await page.goto(address);
  await loadClient(page);
  await page.evaluate(async () => {
    window.korvClient.log.installLogBridge();
    window.korvClient.mountMapView(document.getElementById("root")!);
    await window.korvClient.store.AppStore.getState().hydrateFromBackend();
  });
}

async function openProject(page: Page, dir: string): Promise<void> {
  await page.evaluate((path) => window.korvClient.store.AppStore.getState().openProject(path), dir);
  await page.waitForFunction((path) => document.querySelector('[aria-label="map-view"]')?.getAttribute("data-active") === path, dir);
  await waitForMapLoad(page);
}

async function waitForMapLoad(page: Page): Promise<void> {
  await page.waitForFunction(() => {
    const map = (document.querySelector('[aria-label="map-view"]') as unknown as { map?: { isStyleLoaded(): boolean } })?.map;
    return map?.isStyleLoaded() === true;
  });
}

interface View {
  zoom: number;
  center: [number, number];
  bearing: number;
  pitch: number;
}

// A press on a control over the map. Until the style sheet places the
// controls above the canvas, the canvas would take a pointer's click.
function press(page: Page, label: string): Promise<void> {
  return page.getByLabel(label).dispatchEvent("click");
}

function view(page: Page): Promise<View> {
  return page.evaluate(() => {
    const map = window.mapOf();
    const center = map.getCenter();
    return { zoom: map.getZoom(), center: [center.lng, center.lat], bearing: map.getBearing(), pitch: map.getPitch() };
  });
}

// A page function that finds the live map.
async function defineMapOf(page: Page): Promise<void> {
  await page.evaluate(() => {
    window.mapOf = () =>
      (document.querySelector('[aria-label="map-view"]') as unknown as { map: import("maplibre-gl").Map }).map;
  });
}

declare global {
  interface Window {
    mapOf(): import("maplibre-gl").Map;
  }
}

beforeEach(async () => {
  ui = await newPage(browser, harness);
  await openMapPage(ui.page);
  await defineMapOf(ui.page);
});

afterEach(async () => {
  await ui.close();
  await harness.invoke("project_close").catch(() => {});
});

describe("map creation", () => {
  it("makes the map with its basemap, controls and handlers, and a new one per project", async () => {
    await openProject(ui.page, dirs.empty);
    const created = await ui.page.evaluate(() => {
      const map = window.mapOf();
      const style = map.getStyle();
      const navigation = (map as unknown as { _controls: { options?: { visualizePitch?: boolean }; _compass?: unknown }[] })
        ._controls.find((control) => control._compass !== undefined);
      return {
        version: style.version,
        glyphs: style.glyphs,
        osm: style.sources.osm,
        // The project's own layers are the layer sync's.
        layers: style.layers.filter((layer) => !layer.id.startsWith("layer-")),
        visualizePitch: navigation?.options?.visualizePitch,
        zoomButtons: document.querySelectorAll(".maplibregl-ctrl-zoom-in, .maplibregl-ctrl-zoom-out").length,
        attribution: document.querySelectorAll(".maplibregl-ctrl-attrib").length,
        dragRotate: map.dragRotate.isEnabled(),
        twoFingerRotate: !(map.touchZoomRotate as unknown as { _rotationDisabled: boolean })._rotationDisabled,
        touchPitch: map.touchPitch.isEnabled(),
        scrollZoom: map.scrollZoom.isEnabled(),
      };
    });
    expect(created).toStrictEqual({
      version: 8,
      glyphs: "/glyphs/{fontstack}/{range}.pbf",
      osm: {
        type: "raster",
        tiles: BASEMAPS[0].tiles,
        tileSize: 256,
        attribution: BASEMAPS[0].attribution,
        maxzoom: BASEMAPS[0].maxzoom,
      },
      layers: [{ id: "osm", type: "raster", source: "osm" }],
      visualizePitch: false,
      zoomButtons: 2,
      attribution: 0,
      dragRotate: false,
      twoFingerRotate: false,
      touchPitch: false,
      scrollZoom: false,
    });
    expect(await view(ui.page)).toStrictEqual({ zoom: 1, center: [0, 0], bearing: 0, pitch: 0 });
    expect(await shimCalls(ui.page, "layer_bbox")).toStrictEqual([]);

    // Strict mode's second effects left one map in the pane.
    expect(await ui.page.locator(".maplibregl-canvas").count()).toBe(1);

    await ui.page.evaluate(() => {
      (window as unknown as { first: unknown }).first = window.mapOf();
    });
    await openProject(ui.page, dirs.survey);
    await ui.page.waitForFunction(() => window.mapOf().getZoom() > 10);
    await openProject(ui.page, dirs.empty);
    const again = await ui.page.evaluate(() => window.mapOf() !== (window as unknown as { first: unknown }).first);
    expect(again).toBe(true);
    expect(await view(ui.page)).toStrictEqual({ zoom: 1, center: [0, 0], bearing: 0, pitch: 0 });
    expect(await ui.page.locator(".maplibregl-canvas").count()).toBe(1);
  });
});

describe("basemaps", () => {
  it("swaps the basemap under the project layers and leaves the current one alone", async () => {
    await openProject(ui.page, dirs.empty);
    const basemapTiles: { host: string; status: number; type: string }[] = [];
    ui.page.on("response", (response) => {
      const url = new URL(response.url());
      if (!url.protocol.startsWith("http") || url.host === new URL(harness.baseUrl).host) return;
      basemapTiles.push({ host: url.hostname, status: response.status(), type: response.headers()["content-type"] });
    });
    const osmSource = () => ui.page.evaluate(() => (window.mapOf().getStyle().sources.osm as { tiles: string[] }).tiles);
    const layerIds = () => ui.page.evaluate(() => window.mapOf().getStyle().layers.map((layer) => layer.id));

    await press(ui.page, "basemap-gmaps");
    await expect.poll(osmSource).toStrictEqual(BASEMAPS[1].tiles);
    await expect.poll(() => ui.page.getByLabel("basemap-gmaps").getAttribute("class")).toBe("is-active");

    // A layer beneath the project's one, so the basemap must go under
    // whatever is at the bottom. The layer sync may run again at any time
    // (the map's "load", a store update): it removes "layer-N" layers the
    // store does not list and lifts the project's layers to the top, so the
    // probe has an id the sync does not own and sits where it leaves it.
    const sensor = `layer-${ids.empty}-sensor`;
    await expect.poll(layerIds).toContain(sensor);
    await ui.page.evaluate((beneath) => {
      const map = window.mapOf();
      map.addSource("probe", { type: "geojson", data: { type: "FeatureCollection", features: [] } });
      map.addLayer({ id: "probe-circle", type: "circle", source: "probe" }, beneath);
    }, sensor);
    await press(ui.page, "basemap-osm");
    await expect.poll(osmSource).toStrictEqual(BASEMAPS[0].tiles);
    expect(await layerIds()).toStrictEqual(["osm", "probe-circle", sensor]);

    const before = await ui.page.evaluate(() => window.mapOf().getStyle());
    const saves = (await shimCalls(ui.page, "ui_prefs_set")).length;
    await press(ui.page, "basemap-osm");
    await ui.page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 200)));
    expect(await ui.page.evaluate(() => window.mapOf().getStyle())).toStrictEqual(before);
    expect((await shimCalls(ui.page, "ui_prefs_set")).length).toBe(saves);

    await ui.page.evaluate(() => window.mapOf().jumpTo({ zoom: 3 }));
    await expect.poll(() => basemapTiles.length).toBeGreaterThan(0);
    for (const tile of basemapTiles) {
      expect(tile).toStrictEqual({ host: expect.stringMatching(/^(tile\.openstreetmap\.org|mt1\.google\.com)$/), status: 200, type: "image/png" });
    }
    // ui.close() fails the test should any other host have been asked.
  });

  it("logs the first five failed basemap tiles and then one line", async () => {
    let refused = 0;
    const refuse = (route: Route) => {
      refused += 1;
      return route.abort("connectionrefused");
    };
    const logged = (text: string) => harness.logLines().filter((line) => line.includes(text)).length;
    const earlier = { failed: logged("basemap tile failed to load"), suppressed: logged("basemap tile failures after") };
    await ui.page.route("https://tile.openstreetmap.org/**", refuse);
    await openProject(ui.page, dirs.empty);
    for (const zoom of [2, 3, 4]) {
      await ui.page.evaluate((z) => window.mapOf().jumpTo({ zoom: z }), zoom);
      await ui.page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 300)));
    }
    await expect.poll(() => refused, { timeout: 20_000 }).toBeGreaterThanOrEqual(30);
    await ui.page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 500)));
    await expect.poll(() => logged("basemap tile failures after") - earlier.suppressed).toBe(1);
    expect(logged("basemap tile failed to load") - earlier.failed).toBe(5);
  });
});

describe("wheel zoom", () => {
  // One zoom change per event, about the centre; at zoom 0 the map holds
  // the lowest zoom at which the world fills the pane's height.
  it("zooms by the wheel within 0..22 about the centre, cancelling the event", async () => {
    await openProject(ui.page, dirs.empty);
    const table = [
      { from: 22, deltaY: -100, to: 22 },
      { from: 0, deltaY: 100, to: 0 },
      { from: 10, deltaY: 100, to: 9.5 },
      { from: 10, deltaY: -40, to: 10.2 },
    ];
    for (const { from, deltaY, to } of table) {
      const result = await ui.page.evaluate(
        ({ from, deltaY }) => {
          const map = window.mapOf();
          map.jumpTo({ center: [11, 48], zoom: from, bearing: 0, pitch: 0 });
          const before = map.getCenter();
          const start = map.getZoom();
          const canvas = map.getCanvas();
          const box = canvas.getBoundingClientRect();
          // Off the centre: the zoom must keep the centre, not the pointer.
          const event = new WheelEvent("wheel", {
            deltaY,
            clientX: box.left + 50,
            clientY: box.top + 50,
            bubbles: true,
            cancelable: true,
          });
          const notCancelled = canvas.dispatchEvent(event);
          const center = map.getCenter();
          return {
            notCancelled,
            start,
            zoom: map.getZoom(),
            moved: [center.lng - before.lng, center.lat - before.lat],
            bearing: map.getBearing(),
            pitch: map.getPitch(),
          };
        },
        { from, deltaY },
      );
      const row = `deltaY ${deltaY} at z${from}`;
      expect(result.notCancelled, row).toBe(false);
      if (from === 0) expect(result.start, row).toBeLessThan(1);
      expect(result.zoom, row).toBeCloseTo(from === 0 ? result.start : to, 9);
      expect(result.moved[0], row).toBeCloseTo(0, 9);
      expect(result.moved[1], row).toBeCloseTo(0, 9);
      expect([result.bearing, result.pitch], row).toStrictEqual([0, 0]);
    }
  });
});

describe("fitting", () => {
  it("jumps to a one-point box at zoom 16 and fits a box within 40 px at zoom 18 or less", async () => {
    await openProject(ui.page, dirs.empty);
    const fitted = await ui.page.evaluate(() => {
      const map = window.mapOf();
      const { fitLayerBounds } = window.korvClient.map;
      fitLayerBounds(map, { minLat: 48.2, maxLat: 48.2, minLon: 11.5, maxLon: 11.5 });
      const point = { zoom: map.getZoom(), center: map.getCenter().toArray() };
      fitLayerBounds(map, { minLat: 48, maxLat: 48.3, minLon: 11, maxLon: 11.2 });
      const sw = map.project([11, 48]);
      const ne = map.project([11.2, 48.3]);
      const canvas = map.getCanvas();
      const box = { x0: sw.x, y0: ne.y, x1: ne.x, y1: sw.y, width: canvas.clientWidth, height: canvas.clientHeight };
      const zoomBox = map.getZoom();
      fitLayerBounds(map, { minLat: 48, maxLat: 48 + 1e-7, minLon: 11, maxLon: 11 + 1e-7 });
      return { point, box, zoomBox, tinyZoom: map.getZoom() };
    });
    expect(fitted.point.zoom).toBe(16);
    expect(fitted.point.center[0]).toBeCloseTo(11.5, 9);
    expect(fitted.point.center[1]).toBeCloseTo(48.2, 9);
    const { box } = fitted;
    const margins = [box.x0, box.y0, box.width - box.x1, box.height - box.y1];
    for (const margin of margins) expect(margin).toBeGreaterThanOrEqual(39.5);
    // The tighter direction touches its margins.
    expect(Math.min(...margins)).toBeLessThan(41);
    expect(fitted.zoomBox).toBeLessThanOrEqual(18);
    expect(fitted.tinyZoom).toBe(18);
  });

  it("fits each layer with rows once per opening, not again after a second ingest", async () => {
    await openProject(ui.page, dirs.survey);
    await expect.poll(() => shimCalls(ui.page, "layer_bbox")).toStrictEqual([{ layerId: ids.surveyLayer }]);
    await ui.page.waitForFunction(() => window.mapOf().getZoom() > 10);
    const box = await harness.invoke<{ minLat: number; maxLat: number; minLon: number; maxLon: number }>("layer_bbox", {
      layerId: ids.surveyLayer,
    });
    const inView = await ui.page.evaluate(
      (b) => {
        const bounds = window.mapOf().getBounds();
        return bounds.contains([b.minLon, b.minLat]) && bounds.contains([b.maxLon, b.maxLat]);
      },
      box,
    );
    expect(inView).toBe(true);

    await ui.page.evaluate(() => window.mapOf().jumpTo({ center: [0, 0], zoom: 3 }));
    await ingest(ids.surveyLayer, dirs.survey, falconPlusCsv(50).replaceAll(",48.", ",47."), "more.csv");
    await ui.page.evaluate(() => window.korvClient.store.AppStore.getState().refreshLayers());
    await ui.page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 300)));
    expect(await shimCalls(ui.page, "layer_bbox")).toHaveLength(1);
    expect((await view(ui.page)).zoom).toBe(3);

    // Opened again after another project, the layer is fitted again.
    await openProject(ui.page, dirs.empty);
    await openProject(ui.page, dirs.survey);
    await expect.poll(async () => (await shimCalls(ui.page, "layer_bbox")).length).toBe(2);
  });

  it("lets a newer zoom request supersede an older one, and clears each request", async () => {
    await openProject(ui.page, dirs.two);
    await expect.poll(async () => (await shimCalls(ui.page, "layer_bbox")).length).toBe(2);
    await ui.page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 300)));

    // The first request's answer is held back until the second one landed.
    const held: Route[] = [];
    await ui.page.route(`${harness.baseUrl}/invoke`, (route) => {
      const body = JSON.parse(route.request().postData() ?? "{}") as { cmd: string };
      if (body.cmd === "layer_bbox" && held.length === 0) {
        held.push(route);
        return;
      }
      return route.fallback();
    });
    const zoomTo = (layerId: number) =>
      ui.page.evaluate((id) => window.korvClient.store.AppStore.getState().zoomToLayer(id), layerId);
    const latitude = async () => (await view(ui.page)).center[1];
    const request = () => ui.page.evaluate(() => window.korvClient.store.AppStore.getState().zoomRequest);

    await ui.page.evaluate(() => window.mapOf().jumpTo({ center: [0, 0], zoom: 2 }));
    await zoomTo(ids.twoSouth);
    await expect.poll(() => held.length).toBe(1);
    await zoomTo(ids.twoNorth);
    await expect.poll(latitude).toBeGreaterThan(48);
    await expect.poll(request).toBeNull();
    await held[0].fallback();
    await ui.page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 500)));
    expect(await latitude()).toBeGreaterThan(48);
    expect(await request()).toBeNull();

    // A failed request is cleared too and leaves the view.
    const before = await view(ui.page);
    await zoomTo(9999);
    await expect.poll(request).toBeNull();
    expect(await view(ui.page)).toStrictEqual(before);
  });
});

describe("controls", () => {
  const palette = () => ui.page.locator(".map-palette-control");
  const viewMode = () => ui.page.locator(".view-mode-switcher");

  it("shows the palette control and the 2D/3D switcher only with a point layer", async () => {
    await openProject(ui.page, dirs.kinds);
    await expect.poll(() => ui.page.locator(".basemap-switcher button").allTextContents()).toStrictEqual(["Topo", "Satellite"]);
    expect([await palette().count(), await viewMode().count()]).toStrictEqual([0, 0]);

    const hidden = await layer("sensor", "Hidden");
    await harness.invoke("layer_set_visibility", { layerId: hidden, visible: false });
    await ui.page.evaluate(() => window.korvClient.store.AppStore.getState().refreshLayers());
    await expect.poll(() => palette().count()).toBe(1);
    expect(await viewMode().locator("button").allTextContents()).toStrictEqual(["2D", "3D"]);
    await harness.invoke("layer_delete", { layerId: hidden });

    const options = await ui.page.getByLabel("sensor-color-attr").locator("option").allTextContents();
    expect(options).toStrictEqual(["Methane", "ALT:Altitude (TTF)", "Altitude (barometric)"]);
    await ui.page.getByLabel("sensor-color-attr").selectOption({ label: "ALT:Altitude (TTF)" });
    expect(await ui.page.evaluate(() => window.korvClient.store.AppStore.getState().sensorColorAttr)).toBe("alt_ttf");
  });

  it("keeps basemap and 3D mode over a reload, but not the palette or the attribute", async () => {
    await openProject(ui.page, dirs.survey);
    await ui.page.getByLabel("sensor-palette").selectOption("blackhot");
    await ui.page.getByLabel("sensor-color-attr").selectOption("altitude");
    await press(ui.page, "basemap-gmaps");
    await press(ui.page, "view-3d");
    // Stored, not only sent, before the page goes.
    await expect
      .poll(() => harness.invoke<string | null>("ui_prefs_get"))
      .toBe(JSON.stringify({ basemapId: "gmaps", is3D: true }));
    await expect.poll(() => ui.page.getByLabel("view-3d").getAttribute("aria-pressed")).toBe("true");

    await ui.page.reload();
    await openMapPage(ui.page);
    await defineMapOf(ui.page);
    await waitForMapLoad(ui.page);
    const state = await ui.page.evaluate(() => {
      const { sensorPalette, sensorColorAttr, basemapId, is3D } = window.korvClient.store.AppStore.getState();
      return { sensorPalette, sensorColorAttr, basemapId, is3D };
    });
    expect(state).toStrictEqual({ sensorPalette: "rainbow", sensorColorAttr: "value", basemapId: "gmaps", is3D: true });
    await expect
      .poll(() => ui.page.evaluate(() => (window.mapOf().getStyle().sources.osm as { tiles: string[] }).tiles))
      .toStrictEqual(BASEMAPS[1].tiles);
    await harness.invoke("ui_prefs_set", { value: JSON.stringify({ basemapId: "osm", is3D: false }) });
  });
});

describe("glyphs and images", () => {
  it("draws a label whose characters are partly outside the embedded ranges", async () => {
    const glyphRequests: string[] = [];
    ui.page.on("request", (request) => {
      const url = new URL(request.url());
      if (url.pathname.startsWith("/glyphs/")) glyphRequests.push(url.pathname);
    });
    // A project without point layers, whose tiles would keep the map from
    // idling; the probe's ids are outside those the layer sync owns.
    await openProject(ui.page, dirs.kinds);
    const found = await ui.page.evaluate(async () => {
      const map = window.mapOf();
      const errors: unknown[] = [];
      map.on("error", (event) => errors.push(String(event.error)));
      map.jumpTo({ center: [18.5, 54.7], zoom: 8 });
      map.addSource("glyph-probe", {
        type: "geojson",
        data: { type: "Feature", properties: { name: "Łeba – Hel" }, geometry: { type: "Point", coordinates: [18.5, 54.7] } },
      });
      map.addLayer({
        id: "glyph-probe-label",
        type: "symbol",
        source: "glyph-probe",
        layout: { "text-field": ["get", "name"], "text-font": ["Open Sans Bold"], "text-size": 13 },
      });
      await new Promise((resolve) => map.once("idle", resolve));
      return { rendered: map.queryRenderedFeatures({ layers: ["glyph-probe-label"] }).length, errors };
    });
    expect(found).toStrictEqual({ rendered: 1, errors: [] });
    expect(glyphRequests.filter((path) => path === "/glyphs/Open%20Sans%20Bold/256-511.pbf")).toHaveLength(1);
    await expect
      .poll(() => harness.logLines().filter((line) => line.includes("Unable to load glyph range")))
      .toHaveLength(1);
    const [warning] = harness.logLines().filter((line) => line.includes("Unable to load glyph range"));
    expect(warning).toContain("WARN");
    expect(warning).toContain("Unable to load glyph range 1, 256-511. Rendering codepoint U+0141 locally instead.");
  });

  it("draws the wind arrow stroked, pointing south, and adds it at pixel ratio 4", async () => {
    await openProject(ui.page, dirs.empty);
    const drawn = await ui.page.evaluate(() => {
      const style = window.korvClient.mapStyle;
      const image = style.windArrowImage("#dc2626")!;
      const pixel = (x: number, y: number) => Array.from(image.data.slice((y * 100 + x) * 4, (y * 100 + x) * 4 + 4));
      const map = window.mapOf();
      style.addWindArrowImage(map, "#dc2626");
      style.addWindArrowImage(map, "#dc2626");
      const added = map.style.getImage("wind-arrow-#dc2626");
      return {
        size: [image.width, image.height],
        shaftEdge: pixel(44, 40),
        between: pixel(50, 40),
        outside: pixel(36, 40)[3],
        corner: pixel(5, 5)[3],
        tip: pixel(50, 88),
        pixelRatio: added?.pixelRatio,
        addedSize: [added?.data.width, added?.data.height],
      };
    });
    expect(drawn.size).toStrictEqual([100, 100]);
    expect(drawn.shaftEdge).toStrictEqual([220, 38, 38, 255]);
    expect(drawn.between).toStrictEqual([255, 255, 255, 255]);
    expect([drawn.outside, drawn.corner]).toStrictEqual([0, 0]);
    expect(drawn.tip[3]).toBeGreaterThan(0);
    expect(drawn.tip.slice(0, 3)).not.toStrictEqual([255, 255, 255]);
    expect(drawn.pixelRatio).toBe(4);
    expect(drawn.addedSize).toStrictEqual([100, 100]);
  });
});
