// Shapes and leaks edited on the real map against the real back end: the
// editor's loading, each kind of save, a multi-part site outline, leak
// placement, double-click editing and the drawing library's lazy chunks.
// The pointer is playwright's mouse on the map's canvas. Each case starts
// from fresh shape layers on a fresh page; a skipped case says what still
// fails there.
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { Browser, Page, Route } from "playwright-core";
import { afterAll, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { type Harness, type KorvPage, artifactPath, launchBrowser, newPage, shimAnswered, shimCalls, startHarness } from "./harness";
import { falconPlusCsv, falconPlusTemplate } from "./survey";

type Position = [number, number];

let harness: Harness;
let browser: Browser;
let ui: KorvPage;
let page: Page;
let dir: string;
const ids = { survey: 0, sites: 0, plumes: 0, multi: 0, empty: 0, leaks: 0 };
const warnings: string[] = [];

const box = (west: number, south: number, east: number, north: number): Position[] => [
  [west, south],
  [east, south],
  [east, north],
  [west, north],
  [west, south],
];
const siteOuter = box(11.0, 48.1012, 11.004, 48.103);
const siteHole = box(11.0015, 48.1018, 11.0025, 48.1024);
const plumeBoxes = [box(11.0004, 48.1022, 11.0011, 48.1027), box(11.006, 48.1012, 11.007, 48.1018), box(11.008, 48.1012, 11.009, 48.1018)];
const partOne = box(11.01, 48.1012, 11.012, 48.102);
const partTwo = box(11.013, 48.1012, 11.014, 48.102);
// West of the shapes, so that none lies under the layers panel.
const CENTER: Position = [11.003, 48.1012];
const ZOOM = 16;

const coordinates = (ring: Position[]) => ring.map(([lon, lat]) => `${lon},${lat},0`).join(" ");
const multiKml = `<?xml version="1.0" encoding="UTF-8"?>
<kml xmlns="http://www.opengis.net/kml/2.2"><Document><Placemark><name>Two fields</name><MultiGeometry>
<Polygon><outerBoundaryIs><LinearRing><coordinates>${coordinates(partOne)}</coordinates></LinearRing></outerBoundaryIs></Polygon>
<Polygon><outerBoundaryIs><LinearRing><coordinates>${coordinates(partTwo)}</coordinates></LinearRing></outerBoundaryIs></Polygon>
</MultiGeometry></Placemark></Document></kml>
`;

async function layer(kind: string, name: string): Promise<number> {
  return (await harness.invoke<{ id: number }>("layer_create", { name, kind })).id;
}

beforeAll(async () => {
  harness = await startHarness();
  browser = await launchBrowser(harness);
  dir = join(mkdtempSync(join(tmpdir(), "korv-shapes-")), "survey");
  await harness.invoke("tos_accept");
  await harness.invoke("onboarding_mark_seen");
  await harness.invoke("project_new", { path: dir });
  ids.survey = await layer("sensor", "Survey");
  writeFileSync(join(dir, "survey.csv"), falconPlusCsv(1000));
  await harness.invoke("ingest_csv", { layerId: ids.survey, path: join(dir, "survey.csv"), templateName: falconPlusTemplate, prewarm: false });
  writeFileSync(join(dir, "fields.kml"), multiKml);
}, 120_000);

// Each case starts from the same shapes in fresh layers, on a fresh page
// whose map shows them at CENTER: no case sees what another one changed.
async function freshShapeLayers(): Promise<void> {
  for (const id of [ids.sites, ids.plumes, ids.multi, ids.empty, ids.leaks]) {
    if (id !== 0) await harness.invoke("layer_delete", { layerId: id });
  }
  ids.sites = await layer("boundaries", "Sites");
  await harness.invoke("boundary_add", { layerId: ids.sites, name: "Site A", rings: [siteOuter, siteHole] });
  ids.plumes = await layer("plumes", "Plumes");
  for (const vertices of plumeBoxes) await harness.invoke("plume_add", { layerId: ids.plumes, name: null, vertices });
  ids.multi = await layer("boundaries", "Fields");
  await harness.invoke("kml_import", { layerId: ids.multi, path: join(dir, "fields.kml") });
  ids.empty = await layer("boundaries", "Drawn");
  ids.leaks = await layer("leaks", "Leaks");
}

async function openPage(): Promise<void> {
  await ui?.close();
  ui = await newPage(browser, harness);
  page = ui.page;
  warnings.length = 0;
  page.on("console", (message) => {
    if (message.type() === "warning" && message.text().startsWith("[edit-shapes]")) warnings.push(message.text());
  });
  await page.goto(harness.baseUrl + "/");
  await page.waitForFunction(() => {
    const map = (document.querySelector('[aria-label="map-view"]') as unknown as { map?: import("maplibre-gl").Map })?.map;
    return map !== undefined && map.getZoom() > 10;
  });
  // Every layer with rows is fitted once, as its box arrives; the view is
  // set after that, or a late fit moves the map under the pointer.
  const withRows = (await harness.invoke<{ rowCount: number }[]>("layer_list")).filter((layer) => layer.rowCount > 0).length;
  await expect
    .poll(() => shimAnswered(page, "layer_bbox"), { message: `the boxes of the ${withRows} layers with rows`, timeout: 30_000 })
    .toBeGreaterThanOrEqual(withRows);
  await view();
  await page.waitForFunction(() => {
    const map = (document.querySelector('[aria-label="map-view"]') as unknown as { map: import("maplibre-gl").Map }).map;
    return map.isStyleLoaded() && map.loaded();
  });
}

beforeEach(async () => {
  await freshShapeLayers();
  await openPage();
}, 120_000);

afterAll(async () => {
  await ui?.close();
  await browser?.close();
  await harness?.stop();
  if (dir) rmSync(join(dir, ".."), { recursive: true, force: true });
});

// --- the map, seen from the page ------------------------------------------

function view(center: Position = CENTER, zoom = ZOOM): Promise<void> {
  return page.evaluate(
    ({ center, zoom }) => {
      const map = (document.querySelector('[aria-label="map-view"]') as unknown as { map: import("maplibre-gl").Map }).map;
      map.jumpTo({ center, zoom });
    },
    { center, zoom },
  );
}

// Where a position is on the page, in CSS pixels.
async function screen(position: Position): Promise<{ x: number; y: number }> {
  return page.evaluate((position) => {
    const map = (document.querySelector('[aria-label="map-view"]') as unknown as { map: import("maplibre-gl").Map }).map;
    const rect = map.getCanvas().getBoundingClientRect();
    const point = map.project(position);
    return { x: rect.left + point.x, y: rect.top + point.y };
  }, position);
}

interface EditorShape {
  id: string;
  rings: Position[][];
  selected: boolean;
}

// The polygons the drawing library holds, from its own source.
function editorShapes(): Promise<EditorShape[]> {
  return page.evaluate(async () => {
    const map = (document.querySelector('[aria-label="map-view"]') as unknown as { map: import("maplibre-gl").Map }).map;
    const source = map.getSource("td-polygon") as import("maplibre-gl").GeoJSONSource | undefined;
    if (!source) return [];
    const data = (await source.getData()) as GeoJSON.FeatureCollection;
    return data.features.map((feature) => ({
      id: String(feature.id),
      rings: (feature.geometry as GeoJSON.Polygon).coordinates as [number, number][][],
      selected: feature.properties?.selected === true,
    }));
  });
}

async function shapeIds(): Promise<string[]> {
  return (await editorShapes()).map((shape) => shape.id).sort();
}

function zoom(): Promise<number> {
  return page.evaluate(() => (document.querySelector('[aria-label="map-view"]') as unknown as { map: import("maplibre-gl").Map }).map.getZoom());
}

// Waits until the map stands still: a layer that gets its first rows is
// fitted with an eased move, and a click during it lands elsewhere.
async function still(): Promise<void> {
  await page.waitForFunction(() => !(document.querySelector('[aria-label="map-view"]') as unknown as { map: import("maplibre-gl").Map }).map.isMoving());
}

// A layer's first rows fit the map to them, once: waits for that jump, away
// from the zoom every case starts at, and puts the view back.
async function afterFirstFit(layerId: number, center: Position): Promise<void> {
  await expect.poll(() => shimCalls(page, "layer_bbox")).toContainEqual({ layerId });
  await expect.poll(zoom).not.toBe(ZOOM);
  await still();
  await view(center);
}

async function clickAt(position: Position): Promise<void> {
  await still();
  const { x, y } = await screen(position);
  await page.mouse.move(x, y);
  await page.mouse.click(x, y);
}

async function drag(from: Position, to: Position): Promise<void> {
  const start = await screen(from);
  const end = await screen(to);
  await page.mouse.move(start.x, start.y);
  await page.mouse.down();
  await page.mouse.move(end.x, end.y, { steps: 10 });
  await page.mouse.up();
}

// Draws a polygon through the positions, closed on the first one. The add
// button does nothing until the drawing library has started, which an empty
// layer does not show otherwise: it is pressed until it reads as pressed.
async function drawPolygon(positions: Position[]): Promise<void> {
  const add = page.getByLabel("edit-shapes-add-polygon");
  await expect
    .poll(async () => {
      if ((await add.getAttribute("aria-pressed")) !== "true") await add.click();
      return add.getAttribute("aria-pressed");
    })
    .toBe("true");
  for (const position of [...positions, positions[0]]) {
    await clickAt(position);
    await page.waitForTimeout(120);
  }
}

// --- editing ---------------------------------------------------------------

async function sentCount(cmd: string): Promise<number> {
  return (await shimCalls(page, cmd)).length;
}

// The calls of `cmd` sent since `before` of them were.
async function sentSince(cmd: string, before: number): Promise<unknown[]> {
  return (await shimCalls(page, cmd)).slice(before);
}

async function startEditing(layerId: number): Promise<void> {
  await page.getByLabel(`kebab-${layerId}`).click();
  await page.getByLabel(`edit-shapes-${layerId}`).click();
  await expect.poll(() => page.getByLabel("edit-shapes-toolbar").count()).toBe(1);
}

async function stopEditing(): Promise<void> {
  await page.getByLabel("edit-shapes-done").click();
  await expect.poll(() => page.getByLabel("edit-shapes-toolbar").count()).toBe(0);
  await expect.poll(() => page.evaluate(() => Boolean(document.querySelector('[aria-label="map-view"]') && (document.querySelector('[aria-label="map-view"]') as unknown as { map: import("maplibre-gl").Map }).map.getLayer("td-polygon")))).toBe(false);
}

async function editing(layerId: number, loaded: string[], center: Position = CENTER): Promise<void> {
  await view(center);
  await startEditing(layerId);
  await expect.poll(shapeIds, { timeout: 15_000 }).toStrictEqual([...loaded].sort());
}

// Answers `cmd` with `value` instead of the back end, once: the page's
// next request for it never reaches the harness.
async function answerOnce(cmd: string, value: unknown): Promise<void> {
  await page.evaluate(
    ({ cmd, value }) => {
      const original = window.fetch;
      window.fetch = (input, init) => {
        const body = typeof init?.body === "string" ? (JSON.parse(init.body) as { cmd?: string }) : null;
        if (String(input).endsWith("/invoke") && body?.cmd === cmd) {
          window.fetch = original;
          return Promise.resolve(new Response(JSON.stringify({ ok: true, value }), { headers: { "Content-Type": "application/json" } }));
        }
        return original(input, init);
      };
    },
    { cmd, value },
  );
}

// Holds the back end's answer to the next `cmd` until `release` is called.
// The route stays until the held request has gone on: without a route of
// the page's own, playwright lets a paused request through at once.
async function holdNext(cmd: string): Promise<() => void> {
  let release!: () => void;
  const released = new Promise<void>((resolve) => {
    release = resolve;
  });
  let held = false;
  const handler = async (route: Route) => {
    const body = route.request().postDataJSON() as { cmd?: string } | null;
    if (held || body?.cmd !== cmd) return route.fallback();
    held = true;
    await released;
    await route.fallback();
    await page.unroute("**/invoke", handler);
  };
  await page.route("**/invoke", handler);
  return release;
}

const ringsOf = (id: string) => editorShapes().then((shapes) => shapes.find((shape) => shape.id === id)?.rings ?? null);

describe("loading the editor", () => {
  it("loads a boundary with its hole, both rings closed", async () => {
    await editing(ids.sites, [`boundary-${ids.sites}-0`]);
    expect(await ringsOf(`boundary-${ids.sites}-0`)).toStrictEqual([siteOuter, siteHole]);
    await stopEditing();
  });

  it.each([
    {
      what: "a 2-point ring",
      layer: () => ids.sites,
      cmd: "layer_boundaries_indexed",
      answer: [
        { idx: 1, name: null, rings: [siteOuter.slice(0, 2)] },
        { idx: 0, name: "Site A", rings: [siteOuter.slice(0, 4)] },
      ],
      loaded: () => [`boundary-${ids.sites}-0`],
      warning: "[edit-shapes] skipping boundary idx=1: ring with fewer than 3 vertices",
    },
    {
      what: "a 2-vertex plume",
      layer: () => ids.plumes,
      cmd: "layer_plumes_indexed",
      answer: [
        { idx: 2, name: null, vertices: plumeBoxes[2].slice(0, 2) },
        { idx: 1, name: null, vertices: plumeBoxes[1] },
      ],
      loaded: () => [`plume-${ids.plumes}-1`],
      warning: "[edit-shapes] skipping plume idx=2: <3 vertices",
    },
  ])("skips $what with its warning", async ({ layer, cmd, answer, loaded, warning }) => {
    warnings.length = 0;
    await answerOnce(cmd, answer);
    await view();
    await startEditing(layer());
    await expect.poll(() => warnings).toContain(warning);
    await expect.poll(shapeIds).toStrictEqual(loaded());
    await stopEditing();
  });
});

describe("saving each change", () => {
  it("adds a drawn boundary without a name, then updates it by its idx", async () => {
    const center: Position = [11.0065, 48.1022];
    await editing(ids.empty, [], center);
    const adds = await sentCount("boundary_add");
    const corners: Position[] = [
      [11.005, 48.1022],
      [11.008, 48.1022],
      [11.008, 48.1028],
      [11.005, 48.1028],
    ];
    await drawPolygon(corners);
    await expect.poll(() => sentSince("boundary_add", adds)).toHaveLength(1);
    const [add] = (await sentSince("boundary_add", adds)) as { layerId: number; name: null; rings: Position[][] }[];
    expect([add.layerId, add.name, add.rings.length]).toStrictEqual([ids.empty, null, 1]);
    const ring = add.rings[0];
    expect(ring).toHaveLength(5);
    expect(ring[4]).toStrictEqual(ring[0]);
    for (const [index, corner] of corners.entries()) {
      const found = ring.find((position) => Math.abs(position[0] - corner[0]) < 2e-5 && Math.abs(position[1] - corner[1]) < 2e-5);
      expect(found, `corner ${index}`).toBeDefined();
    }
    await expect.poll(() => page.getByLabel("edit-shapes-add-polygon").getAttribute("aria-pressed")).toBe("false");

    // The same shape again: an update of the idx the addition answered.
    await afterFirstFit(ids.empty, center);
    const updates = await sentCount("boundary_update");
    await clickAt([11.0065, 48.1025]);
    await drag(corners[1], [11.0085, 48.102]);
    await expect.poll(() => sentSince("boundary_update", updates)).toHaveLength(1);
    const [update] = (await sentSince("boundary_update", updates)) as { idx: number; name: null }[];
    expect([update.idx, update.name]).toStrictEqual([0, null]);
    expect(await sentSince("boundary_add", adds)).toHaveLength(1);
    await stopEditing();
  });

  it("updates a dragged boundary with its name and all its rings", async () => {
    await editing(ids.sites, [`boundary-${ids.sites}-0`]);
    const updates = await sentCount("boundary_update");
    await clickAt([11.0005, 48.1014]);
    await drag(siteOuter[2], [11.0045, 48.1032]);
    await expect.poll(() => sentSince("boundary_update", updates)).toHaveLength(1);
    const [update] = (await sentSince("boundary_update", updates)) as { layerId: number; idx: number; name: string; rings: Position[][] }[];
    expect([update.layerId, update.idx, update.name, update.rings.length]).toStrictEqual([ids.sites, 0, "Site A", 2]);
    expect(update.rings[1]).toStrictEqual(siteHole);
    await stopEditing();
  });

  it("updates reshaped plumes with their first ring and resets what was reshaped and kept", async () => {
    // All three plumes on the map, west and east of the centre.
    await editing(ids.plumes, [0, 1, 2].map((idx) => `plume-${ids.plumes}-${idx}`), [11.0048, 48.102]);
    const updates = await sentCount("plume_update");
    const resets = await sentCount("plume_reset_derived");
    // Plumes 0, 1 and 2 reshaped, 1 then deleted with the toolbar.
    for (const idx of [0, 1, 2]) {
      const ring = plumeBoxes[idx];
      await clickAt([(ring[0][0] + ring[1][0]) / 2, (ring[0][1] + ring[2][1]) / 2]);
      await drag(ring[2], [ring[2][0] + 0.0002, ring[2][1] + 0.0001]);
      await expect.poll(() => sentSince("plume_update", updates)).toHaveLength(idx + 1);
    }
    const sent = (await sentSince("plume_update", updates)) as { idx: number; vertices: Position[] }[];
    expect(sent.map((update) => update.idx)).toStrictEqual([0, 1, 2]);
    expect(sent[0].vertices[0]).toStrictEqual(plumeBoxes[0][0]);
    expect(sent[0].vertices).toHaveLength(5);

    const ring = plumeBoxes[1];
    await clickAt([(ring[0][0] + ring[1][0]) / 2, (ring[0][1] + ring[2][1]) / 2]);
    await page.getByLabel("edit-shapes-delete").click();
    await expect.poll(() => shimCalls(page, "plume_delete")).toStrictEqual([{ layerId: ids.plumes, idx: 1 }]);
    expect(await sentSince("plume_reset_derived", resets)).toStrictEqual([]);
    await stopEditing();
    await expect.poll(() => sentSince("plume_reset_derived", resets)).toStrictEqual([{ layerId: ids.plumes, idxs: [0, 2] }]);
  });

  it("sends no reset for a run that only added a plume", async () => {
    await editing(ids.plumes, [0, 1, 2].map((idx) => `plume-${ids.plumes}-${idx}`));
    const resets = await sentCount("plume_reset_derived");
    const adds = await sentCount("plume_add");
    await page.getByLabel("edit-shapes-add-plume").click();
    // North of the stored plumes, so that no click lands on one of them.
    const drawn = box(11.006, 48.1022, 11.007, 48.1027);
    for (const position of [...drawn.slice(0, 4), drawn[0]]) {
      await clickAt(position);
      await page.waitForTimeout(120);
    }
    await expect.poll(() => sentSince("plume_add", adds)).toHaveLength(1);
    await stopEditing();
    await page.waitForTimeout(500);
    expect(await sentSince("plume_reset_derived", resets)).toStrictEqual([]);
  });

  it.each([
    { how: "the Delete key", press: () => page.keyboard.press("Delete") },
    { how: "the toolbar's Delete", press: () => page.getByLabel("edit-shapes-delete").click() },
  ])("deletes the selected boundary from the layer with $how", async ({ press }) => {
    const idx = await harness.invoke<number>("boundary_add", { layerId: ids.empty, name: "Spare", rings: [box(11.0055, 48.1013, 11.0065, 48.1018)] });
    await page.evaluate(() => undefined);
    await editing(ids.empty, await harness.invoke<{ idx: number }[]>("layer_boundaries_indexed", { layerId: ids.empty }).then((list) => list.map((entry) => `boundary-${ids.empty}-${entry.idx}`)));
    await clickAt([11.006, 48.10155]);
    await expect.poll(() => page.getByLabel("edit-shapes-delete").count()).toBe(1);
    await press();
    await expect.poll(() => shimCalls(page, "boundary_delete")).toContainEqual({ layerId: ids.empty, idx });
    await expect.poll(shapeIds).not.toContain(`boundary-${ids.empty}-${idx}`);
    // The call is seen as it is sent, before the back end has answered it.
    const left = () => harness.invoke<{ idx: number }[]>("layer_boundaries_indexed", { layerId: ids.empty });
    await expect.poll(() => left().then((list) => list.map((entry) => entry.idx))).not.toContain(idx);
    await stopEditing();
  });

  it("adds a shape reshaped before its addition answered once, then updates it", async () => {
    await editing(ids.empty, (await harness.invoke<{ idx: number }[]>("layer_boundaries_indexed", { layerId: ids.empty })).map((entry) => `boundary-${ids.empty}-${entry.idx}`));
    const adds = await sentCount("boundary_add");
    const updates = await sentCount("boundary_update");
    const release = await holdNext("boundary_add");
    const corners: Position[] = [
      [11.0005, 48.1001],
      [11.003, 48.1001],
      [11.003, 48.1008],
      [11.0005, 48.1008],
    ];
    await drawPolygon(corners);
    await expect.poll(() => sentSince("boundary_add", adds)).toHaveLength(1);
    await clickAt([11.0015, 48.1005]);
    await drag(corners[2], [11.0035, 48.101]);
    await page.waitForTimeout(300);
    expect(await sentSince("boundary_update", updates)).toStrictEqual([]);
    release();
    await expect.poll(() => sentSince("boundary_update", updates)).toHaveLength(1);
    const stored = await harness.invoke<{ idx: number }[]>("layer_boundaries_indexed", { layerId: ids.empty });
    const [update] = (await sentSince("boundary_update", updates)) as { idx: number }[];
    expect(stored.map((entry) => entry.idx)).toContain(update.idx);
    expect(await sentSince("boundary_add", adds)).toHaveLength(1);
    await stopEditing();
  });
});

describe("a multi-part boundary", () => {
  const outlines = () =>
    harness
      .invoke<string>("layer_boundaries_geojson", { layerId: ids.multi })
      .then((text) => (JSON.parse(text) as GeoJSON.FeatureCollection).features.map((feature) => feature.geometry));

  // Both polygons on the map.
  const fields: Position = [11.012, 48.1016];

  it("edits the first polygon only and keeps the second", async () => {
    await editing(ids.multi, [`boundary-${ids.multi}-0`], fields);
    expect(await ringsOf(`boundary-${ids.multi}-0`)).toStrictEqual([partOne]);
    const partTwoDrawn = await page.evaluate(
      ({ layerId, at }) => {
        const map = (document.querySelector('[aria-label="map-view"]') as unknown as { map: import("maplibre-gl").Map }).map;
        return map.queryRenderedFeatures(map.project(at), { layers: [`layer-${layerId}-bound-fill`] }).length;
      },
      { layerId: ids.multi, at: [11.0135, 48.1016] as Position },
    );
    expect(partTwoDrawn).toBeGreaterThan(0);

    const updates = await sentCount("boundary_update");
    await clickAt([11.011, 48.1016]);
    await drag(partOne[2], [11.0125, 48.1024]);
    await expect.poll(() => sentSince("boundary_update", updates)).toHaveLength(1);
    const [update] = (await sentSince("boundary_update", updates)) as { name: string; rings: Position[][] }[];
    expect(update.name).toBe("Two fields");
    const moved = update.rings[0][2];
    expect(moved).not.toStrictEqual(partOne[2]);
    await stopEditing();

    const [geometry] = await outlines();
    expect(geometry.type).toBe("MultiPolygon");
    const polygons = (geometry as GeoJSON.MultiPolygon).coordinates;
    expect(polygons).toHaveLength(2);
    expect(polygons[0][0]).toContainEqual(moved);
    expect(polygons[1]).toStrictEqual([partTwo]);

    await editing(ids.multi, [`boundary-${ids.multi}-0`], fields);
    expect((await ringsOf(`boundary-${ids.multi}-0`))?.[0]).toContainEqual(moved);
    await stopEditing();
  });

  it("deletes the whole feature, both polygons", async () => {
    await editing(ids.multi, [`boundary-${ids.multi}-0`], fields);
    await clickAt([11.011, 48.1016]);
    await page.getByLabel("edit-shapes-delete").click();
    await expect.poll(() => shimCalls(page, "boundary_delete")).toContainEqual({ layerId: ids.multi, idx: 0 });
    await stopEditing();
    expect(await outlines()).toStrictEqual([]);
  });
});

describe("placing leaks", () => {
  const leakPoints = () => harness.invoke<{ idx: number; lat: number; lon: number; value: number | null }[]>("leak_points_list", { layerId: ids.leaks });
  // A drawn point of the survey near `near`, with its position, value and
  // the number of readings it stands for (more than one for a grid cell).
  // It is read once the map has drawn the tiles of the view: until then the
  // tiles of the zoom before stand in, with cells of another size.
  async function surveyPoint(near: Position, zoomLevel: number) {
    await view(near, zoomLevel);
    return page.evaluate(
      async ({ layerId, near }) => {
        const map = (document.querySelector('[aria-label="map-view"]') as unknown as { map: import("maplibre-gl").Map }).map;
        for (let attempt = 0; attempt < 100; attempt += 1) {
          if (!map.loaded() || map.isMoving()) {
            await new Promise((resolve) => setTimeout(resolve, 200));
            continue;
          }
          const at = map.project(near);
          const features = map.queryRenderedFeatures([at.x, at.y], { layers: [`layer-${layerId}-sensor`] });
          const all = map.queryRenderedFeatures({ layers: [`layer-${layerId}-sensor`] });
          const feature = features[0] ?? all[0];
          if (feature && feature.geometry.type === "Point") {
            const { value, count } = feature.properties as { value: number; count?: number };
            return { position: feature.geometry.coordinates as [number, number], value, count: count ?? 1 };
          }
          await new Promise((resolve) => setTimeout(resolve, 200));
        }
        throw new Error("no survey point drawn");
      },
      { layerId: ids.survey, near },
    );
  }

  it("adds a leak on a sensor point with its value, and removes one 10 px away even over a sensor point", async () => {
    const { position, value } = await surveyPoint([11.003, 48.1], 18);
    await startEditing(ids.leaks);
    const layerLists = await sentCount("layer_list");
    await clickAt(position);
    await expect.poll(() => shimCalls(page, "leak_point_add")).toHaveLength(1);
    const [add] = (await shimCalls(page, "leak_point_add")) as { layerId: number; lat: number; lon: number; value: number; altitude: null }[];
    expect([add.layerId, add.altitude, typeof add.value]).toStrictEqual([ids.leaks, null, "number"]);
    expect(Math.abs(add.lon - position[0]) < 2e-5 && Math.abs(add.lat - position[1]) < 2e-5).toBe(true);
    expect(value).toEqual(expect.any(Number));
    await expect.poll(() => sentCount("layer_list")).toBeGreaterThan(layerLists);
    await expect.poll(() => shimCalls(page, "layer_files")).toContainEqual({ layerId: ids.leaks });
    await expect.poll(() => shimCalls(page, "layer_value_quantiles")).toContainEqual(expect.objectContaining({ layerId: ids.leaks }));
    await expect
      .poll(() =>
        page.evaluate((layerId) => {
          const map = (document.querySelector('[aria-label="map-view"]') as unknown as { map: import("maplibre-gl").Map }).map;
          const source = map.getSource(`layer-${layerId}`) as { tiles?: string[] } | undefined;
          return source?.tiles?.[0] ?? "";
        }, ids.leaks),
      )
      .toContain("r1");
    expect(await leakPoints()).toHaveLength(1);

    await still();
    const at = await screen(position);
    await page.mouse.click(at.x + 10, at.y);
    await expect.poll(() => shimCalls(page, "leak_point_remove")).toStrictEqual([{ layerId: ids.leaks, idx: 0 }]);
    // The call is seen as it is sent, before the back end has answered it.
    await expect.poll(leakPoints).toStrictEqual([]);
    expect(await shimCalls(page, "leak_point_add")).toHaveLength(1);
    await stopEditing();
  });

  it("adds a leak at a grid cell's point with its maximum at low zoom", async () => {
    const cell = await surveyPoint([11.003, 48.1], 11);
    // At this zoom one cell holds the whole survey; its value is the largest reading.
    expect([cell.count, cell.value]).toStrictEqual([1000, 91]);
    await startEditing(ids.leaks);
    const adds = await sentCount("leak_point_add");
    await clickAt(cell.position);
    await expect.poll(() => sentSince("leak_point_add", adds)).toHaveLength(1);
    const [add] = (await sentSince("leak_point_add", adds)) as { lat: number; lon: number; value: number }[];
    expect([add.lon, add.lat, add.value]).toStrictEqual([cell.position[0], cell.position[1], cell.value]);
    expect(Number.isFinite(add.value)).toBe(true);
    // The call is recorded as it is sent; the back end stores the point later.
    await expect.poll(leakPoints, { message: "the placed leak in leak_points_list" }).toHaveLength(1);
    const [leak] = await leakPoints();
    await view(cell.position, 11);
    await clickAt(cell.position);
    await expect.poll(() => shimCalls(page, "leak_point_remove")).toContainEqual({ layerId: ids.leaks, idx: leak.idx });
    await stopEditing();
  });

  it("removes a leak clicked again before its placement has answered, instead of placing a second one", async () => {
    const { position } = await surveyPoint([11.003, 48.1], 18);
    await startEditing(ids.leaks);
    // The first addition is held back until `release`; the page is new for
    // each case, so the route goes with it.
    let release!: () => void;
    const released = new Promise<void>((resolve) => {
      release = resolve;
    });
    let held = false;
    await page.route("**/invoke", async (route) => {
      const body = route.request().postDataJSON() as { cmd?: string } | null;
      if (held || body?.cmd !== "leak_point_add") return route.fallback();
      held = true;
      await released;
      return route.fallback();
    });
    await clickAt(position);
    await expect.poll(() => shimCalls(page, "leak_point_add")).toHaveLength(1);
    await clickAt(position);
    await page.waitForTimeout(500);
    expect([await sentCount("leak_point_add"), await sentCount("leak_point_remove")]).toStrictEqual([1, 0]);
    release();
    await expect.poll(() => shimCalls(page, "leak_point_remove")).toStrictEqual([{ layerId: ids.leaks, idx: 0 }]);
    await expect.poll(leakPoints).toStrictEqual([]);
    expect(await sentCount("leak_point_add")).toBe(1);
    await stopEditing();
  });

  it.each([
    { how: "with the sensor layers hidden", set: () => page.getByLabel(`visibility-${ids.survey}`, { exact: true }).click(), reset: () => page.getByLabel(`visibility-${ids.survey}`, { exact: true }).click() },
    { how: "in 3D", set: () => page.getByLabel("view-3d").click(), reset: () => page.getByLabel("view-2d").click() },
  ])("adds nothing $how but still removes a leak within 12 px", async ({ set, reset }) => {
    const { position } = await surveyPoint([11.002, 48.1], 18);
    const idx = await harness.invoke<number>("leak_point_add", { layerId: ids.leaks, lat: 48.1, lon: 11.001, value: null, altitude: null });
    await set();
    await startEditing(ids.leaks);
    await page.waitForTimeout(500);
    const adds = await sentCount("leak_point_add");
    await clickAt(position);
    await page.waitForTimeout(500);
    expect(await sentSince("leak_point_add", adds)).toStrictEqual([]);
    const leak = await screen([11.001, 48.1]);
    await page.mouse.click(leak.x + 7, leak.y - 7);
    await expect.poll(() => shimCalls(page, "leak_point_remove")).toContainEqual({ layerId: ids.leaks, idx });
    await stopEditing();
    await reset();
  });
});

describe("double-click", () => {
  it("edits the plume over a boundary and selects it without zooming; elsewhere it zooms", async () => {
    await view();
    await page.waitForTimeout(500);
    const before = await zoom();
    const at = await screen([11.00075, 48.10245]);
    await page.mouse.dblclick(at.x, at.y);
    await expect.poll(() => page.getByLabel("edit-shapes-toolbar").textContent()).toContain("Plumes");
    await expect
      .poll(() => editorShapes().then((shapes) => shapes.filter((shape) => shape.selected).map((shape) => shape.id)), { timeout: 15_000 })
      .toStrictEqual([`plume-${ids.plumes}-0`]);
    await expect.poll(() => page.getByLabel("edit-shapes-delete").count()).toBe(1);
    expect(await zoom()).toBe(before);
    await stopEditing();

    // South of the survey and east of it the map is empty, away from the controls.
    const empty = await screen([11.005, 48.0998]);
    await page.mouse.dblclick(empty.x, empty.y);
    await expect.poll(zoom).toBeGreaterThan(before);
    expect(await page.getByLabel("edit-shapes-toolbar").count()).toBe(0);
  });
});

describe("the end of editing", () => {
  it("ends with the edited layer's deletion in the window, and with a list that no longer holds it", async () => {
    const scratch = await layer("plumes", "Scratch");
    await page.getByLabel("layers-refresh").click();
    await startEditing(scratch);
    expect(await page.getByLabel("edit-shapes-toolbar").innerText()).toContain("Scratch");
    await page.getByLabel(`kebab-${scratch}`).click();
    await page.getByLabel(`delete-${scratch}`).click();
    await page.getByLabel("confirm-ok").click();
    await expect.poll(() => page.getByLabel("edit-shapes-toolbar").count()).toBe(0);
    await page.screenshot({ path: artifactPath("shape-editing-deleted-layer.png") });

    const elsewhere = await layer("plumes", "Elsewhere");
    await page.getByLabel("layers-refresh").click();
    await startEditing(elsewhere);
    await harness.invoke("layer_delete", { layerId: elsewhere });
    await page.getByLabel("layers-refresh").click();
    await expect.poll(() => page.getByLabel("edit-shapes-toolbar").count()).toBe(0);
    // Another layer's editing starts and ends as usual after it.
    await startEditing(ids.plumes);
    await stopEditing();
  }, 60_000);
});

describe("the drawing library's chunks", () => {
  const chunk = /\/assets\/(terra-draw\.modern|terra-draw-maplibre-gl-adapter\.modern)-[^/]+\.js$/;

  async function freshPage(refuseChunks: boolean): Promise<{ other: KorvPage; requested: string[] }> {
    const other = await newPage(browser, harness);
    const requested: string[] = [];
    other.page.on("request", (request) => {
      const found = chunk.exec(new URL(request.url()).pathname);
      if (found) requested.push(found[1]);
    });
    if (refuseChunks) await other.page.route(chunk, (route) => route.abort("failed"));
    await other.page.goto(harness.baseUrl + "/");
    await other.page.waitForFunction(() => {
      const map = (document.querySelector('[aria-label="map-view"]') as unknown as { map?: import("maplibre-gl").Map })?.map;
      return map?.isStyleLoaded() === true;
    });
    return { other, requested };
  }

  it.each([
    { refuse: false, layers: ["td-polygon", "td-polygon-outline", "td-linestring", "td-point", "td-point-marker"] },
    { refuse: true, layers: [] },
  ])("are fetched only when a boundaries layer is edited (refused: $refuse)", async ({ refuse, layers }) => {
    const { other, requested } = await freshPage(refuse);
    await other.page.waitForTimeout(500);
    expect(requested).toStrictEqual([]);
    await other.page.getByLabel(`kebab-${ids.sites}`).click();
    await other.page.getByLabel(`edit-shapes-${ids.sites}`).click();
    await expect.poll(() => [...new Set(requested)].sort()).toStrictEqual(["terra-draw-maplibre-gl-adapter.modern", "terra-draw.modern"]);
    await expect.poll(() => other.page.getByLabel("edit-shapes-toolbar").count()).toBe(1);
    const drawing = () =>
      other.page.evaluate(() => {
        const map = (document.querySelector('[aria-label="map-view"]') as unknown as { map: import("maplibre-gl").Map }).map;
        return map.getStyle().layers.map((layer) => layer.id).filter((id) => id.startsWith("td-"));
      });
    await expect.poll(drawing).toStrictEqual(layers);
    await other.page.getByLabel("edit-shapes-done").click();
    await expect.poll(() => other.page.getByLabel("edit-shapes-toolbar").count()).toBe(0);
    await other.close();
  });
});
