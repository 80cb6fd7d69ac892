// The hover hint and the 3D overlay on the embedded page's real map, with a
// survey flown at rising altitude and an empty boundaries layer to edit. Tiles
// come from korvel-harness; the basemap is blank.
import { join } from "node:path";
import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import { artifactPath, newPage } from "./harness";
import { blankPage, mapReady, useSuite } from "./suite";
import { editedSurvey, surveyLayer } from "./survey";

const ids = { survey: 0, sites: 0 };
const consoleLines: string[] = [];

// Altitude 500 m plus a metre every ten rows; the second file has none.
const survey = (withAltitude: boolean, north = 0) =>
  editedSurvey(1000, (cells, line) => {
    cells[5] = (Number(cells[5]) + north).toFixed(8);
    cells[7] = withAltitude ? (500 + Math.floor(line / 10)).toFixed(1) : "";
  });

const suite = useSuite({
  folder: "korv-hover-",
  pastGates: true,
  project: "survey",
  async setUp({ harness, project: dir }) {
    ids.survey = await surveyLayer(harness, "Survey", [
      [join(dir, "high.csv"), survey(true)],
      [join(dir, "flat.csv"), survey(false, 0.0004)],
    ]);
    ids.sites = (await harness.invoke<{ id: number }>("layer_create", { name: "Sites", kind: "boundaries" })).id;
  },
  // The entry page, its console's lines kept, once the survey is drawn.
  async page(suite) {
    const ui = await blankPage(suite);
    ui.page.on("console", (message) => consoleLines.push(message.text()));
    await ui.page.goto(suite.harness.baseUrl + "/");
    await mapReady(ui.page, ids.survey);
    return ui;
  },
  timeout: 120_000,
});

// Centres the survey at z16, waits for the map to settle and gives the
// screen position of a drawn point of the survey layer.
function settledPoint(page: Page): Promise<{ x: number; y: number } | null> {
  return page.evaluate(async (id) => {
    const pane = document.querySelector('[aria-label="map-view"]') as HTMLElement;
    const map = (pane as unknown as { map: import("maplibre-gl").Map }).map;
    map.jumpTo({ center: [11.0032, 48.1002], zoom: 16 });
    await new Promise<void>((resolve) => {
      const check = () => (map.loaded() && map.areTilesLoaded() ? resolve() : map.once("idle", check));
      map.once("idle", check);
      map.triggerRepaint();
      setTimeout(resolve, 15_000);
    });
    const [feature] = map.queryRenderedFeatures({ layers: [`layer-${id}-sensor`] });
    if (!feature || feature.geometry.type !== "Point") return null;
    const at = map.project(feature.geometry.coordinates as [number, number]);
    const box = pane.getBoundingClientRect();
    return { x: box.left + at.x, y: box.top + at.y };
  }, ids.survey);
}

const hintText = (page: Page) => page.evaluate(() => document.querySelector(".map-hint")?.textContent ?? null);
const cursor = (page: Page) => page.evaluate(() => document.querySelector<HTMLCanvasElement>(".maplibregl-canvas")!.style.cursor);
const moveListeners = (page: Page) =>
  page.evaluate(() => {
    const map = (document.querySelector('[aria-label="map-view"]') as unknown as { map: { _listeners: Record<string, unknown[]> } }).map;
    return (map._listeners.mousemove ?? []).length;
  });

async function toggleEditing(page: Page, layerId: number): Promise<void> {
  await page.getByLabel(`kebab-${layerId}`).click();
  await page.getByLabel(`edit-shapes-${layerId}`).click();
}

describe("hover hint", () => {
  it("shows the point's layer and value under the pointer and goes away off the points", async () => {
    const at = await settledPoint(suite.ui.page);
    expect(at).not.toBeNull();
    await suite.ui.page.mouse.move(at!.x, at!.y);
    await expect.poll(() => hintText(suite.ui.page)).toMatch(/^Survey\d+\.\d$/);
    expect(await cursor(suite.ui.page)).toBe("pointer");
    await suite.ui.page.screenshot({ path: artifactPath("map-hover-hint.png") });

    // A corner of the map far from the survey.
    const box = (await suite.ui.page.getByLabel("map-view").boundingBox())!;
    await suite.ui.page.mouse.move(box.x + box.width - 40, box.y + box.height - 40);
    await expect.poll(() => hintText(suite.ui.page)).toBeNull();
    expect(await cursor(suite.ui.page)).toBe("");
  });

  it("asks the map once per frame however many moves arrive in it", async () => {
    const at = (await settledPoint(suite.ui.page))!;
    const queries = await suite.ui.page.evaluate(async ({ x, y }) => {
      const map = (document.querySelector('[aria-label="map-view"]') as unknown as { map: import("maplibre-gl").Map }).map;
      const canvas = map.getCanvas();
      const original = map.queryRenderedFeatures.bind(map);
      let count = 0;
      map.queryRenderedFeatures = ((...args: Parameters<typeof original>) => {
        count += 1;
        return original(...args);
      }) as typeof original;
      await new Promise((resolve) => requestAnimationFrame(resolve));
      for (let i = 0; i < 100; i++) {
        canvas.dispatchEvent(new MouseEvent("mousemove", { clientX: x + (i % 3), clientY: y, bubbles: true }));
      }
      await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
      map.queryRenderedFeatures = original;
      return count;
    }, at);
    expect(queries).toBe(1);
    await expect.poll(() => hintText(suite.ui.page)).toMatch(/^Survey/);
  });

  it("is off while a layer is edited: the popup and its listeners go", async () => {
    const at = (await settledPoint(suite.ui.page))!;
    await suite.ui.page.mouse.move(at.x, at.y);
    await expect.poll(() => hintText(suite.ui.page)).toMatch(/^Survey/);
    const listening = await moveListeners(suite.ui.page);

    await toggleEditing(suite.ui.page, ids.sites);
    await expect.poll(() => hintText(suite.ui.page)).toBeNull();
    expect(await moveListeners(suite.ui.page)).toBe(listening - 1);
    await suite.ui.page.mouse.move(at.x + 1, at.y);
    await suite.ui.page.mouse.move(at.x, at.y);
    await suite.ui.page.waitForTimeout(300);
    expect(await hintText(suite.ui.page)).toBeNull();

    await toggleEditing(suite.ui.page, ids.sites);
    await suite.ui.page.mouse.move(at.x + 1, at.y);
    await expect.poll(() => hintText(suite.ui.page)).toMatch(/^Survey/);
  });

  // The hint tells of the view it was made in: a wheel zoom or a drag takes
  // it away, and only the pointer's next move brings the new view's.
  it.each([
    {
      name: "a wheel zoom",
      move: async (page: Page) => {
        await page.mouse.wheel(0, -400);
      },
    },
    {
      name: "a drag",
      move: async (page: Page, at: { x: number; y: number }) => {
        await page.mouse.down();
        await page.mouse.move(at.x + 120, at.y + 60, { steps: 8 });
        await page.mouse.up();
      },
    },
  ])("goes with $name until the pointer moves", async ({ name, move }) => {
    const page = suite.ui.page;
    const at = (await settledPoint(page))!;
    await page.mouse.move(at.x, at.y);
    await expect.poll(() => hintText(page)).toMatch(/^Survey/);
    await move(page, at);
    await page.evaluate(async () => {
      const map = (document.querySelector('[aria-label="map-view"]') as unknown as { map: import("maplibre-gl").Map }).map;
      while (map.isMoving()) await new Promise((resolve) => map.once("moveend", resolve));
    });
    await page.waitForTimeout(300);
    expect(await hintText(page)).toBeNull();
    await page.screenshot({ path: artifactPath(`map-hover-after-${name.replace(/\W+/g, "-")}.png`) });
    const again = (await settledPoint(page))!;
    await page.mouse.move(again.x, again.y);
    await expect.poll(() => hintText(page)).toMatch(/^Survey/);
  });
});

// The overlay control on the map and the deck.gl layers it draws.
interface OverlaySight {
  overlays: number;
  ids: string[];
  heights: { file: number | null; alt: number | null; z: number }[];
  radii: { file: number | null; radius: number }[];
  outlines: { file: number | null; width: number }[];
  lineColor: unknown;
}

function overlaySight(page: Page): Promise<OverlaySight> {
  return page.evaluate(() => {
    type Feature = { properties: Record<string, unknown> };
    type Deck = { getLayers?: () => unknown };
    type SubLayer = { id: string; props: Record<string, unknown> & { data: Feature[] } };
    const map = (document.querySelector('[aria-label="map-view"]') as unknown as { map: { _controls: unknown[] } }).map;
    const overlays = map._controls.filter((control) => typeof (control as { pickObject?: unknown }).pickObject === "function");
    const deck = (overlays[0] as { _deck?: Deck & { layerManager?: { getLayers(): SubLayer[] } } } | undefined)?._deck;
    const layers = deck?.layerManager?.getLayers() ?? [];
    const points = layers.filter((layer) => layer.id.endsWith("-pts"));
    const sample = points.flatMap((layer) => layer.props.data.map((feature) => ({ layer, feature })));
    const call = (layer: SubLayer, name: string, feature: Feature) => (layer.props[name] as (f: Feature) => unknown)(feature);
    const fileOf = (feature: Feature) => (typeof feature.properties.file_idx === "number" ? feature.properties.file_idx : null);
    return {
      overlays: overlays.length,
      ids: layers.map((layer) => layer.id),
      heights: sample.map(({ layer, feature }) => ({
        file: fileOf(feature),
        alt: typeof feature.properties.alt === "number" ? feature.properties.alt : null,
        z: (call(layer, "getPosition", feature) as number[])[2],
      })),
      radii: sample.map(({ layer, feature }) => ({ file: fileOf(feature), radius: call(layer, "getRadius", feature) as number })),
      outlines: sample.map(({ layer, feature }) => ({ file: fileOf(feature), width: call(layer, "getLineWidth", feature) as number })),
      lineColor: points[0]?.props.getLineColor,
    };
  });
}

const activities = (page: Page, action: string) =>
  page.evaluate(
    (action) =>
      (window as unknown as { __korvShimCalls: { cmd: string; args: { action?: string; detail?: unknown } }[] }).__korvShimCalls
        .filter((call) => call.cmd === "record_activity" && call.args.action === action)
        .map((call) => call.args.detail),
    action,
  );

// Every easeTo of the map from now on.
const watchCamera = (page: Page) =>
  page.evaluate(() => {
    const map = (document.querySelector('[aria-label="map-view"]') as unknown as { map: import("maplibre-gl").Map & { __eases?: unknown[] } }).map;
    map.__eases = [];
    const original = map.easeTo.bind(map);
    map.easeTo = ((options: Record<string, unknown>, data?: unknown) => {
      map.__eases!.push(options);
      return original(options, data as never);
    }) as typeof map.easeTo;
  });
const eases = (page: Page) =>
  page.evaluate(() => {
    const map = (document.querySelector('[aria-label="map-view"]') as unknown as { map: import("maplibre-gl").Map & { __eases?: unknown[] } }).map;
    return { eases: map.__eases, maxPitch: map.getMaxPitch(), pitch: map.getPitch(), bearing: map.getBearing() };
  });

describe("3D overlay", () => {
  it("makes an empty overlay when no point layer is visible, and tilts and levels the camera", async () => {
    const visibility = async (visible: boolean) => {
      await suite.ui.page.getByLabel(`visibility-${ids.survey}`).click();
      await expect.poll(() => suite.ui.page.getByLabel(`visibility-${ids.survey}`).isChecked()).toBe(visible);
    };
    await visibility(false);
    await watchCamera(suite.ui.page);
    await suite.ui.page.getByLabel("view-3d").click();
    await expect.poll(() => activities(suite.ui.page, "map.3d.overlay")).toStrictEqual([{ layers: 0 }]);
    expect((await overlaySight(suite.ui.page)).overlays).toBe(1);
    await expect.poll(async () => (await eases(suite.ui.page)).pitch).toBeCloseTo(55, 3);
    expect(await eases(suite.ui.page)).toMatchObject({ eases: [{ pitch: 55, duration: 400 }], maxPitch: 85 });

    await suite.ui.page.getByLabel("view-2d").click();
    await expect.poll(async () => (await overlaySight(suite.ui.page)).overlays).toBe(0);
    await expect.poll(async () => (await eases(suite.ui.page)).pitch).toBeCloseTo(0, 3);
    expect((await eases(suite.ui.page)).eases).toStrictEqual([
      { pitch: 55, duration: 400 },
      { pitch: 0, bearing: 0, duration: 300 },
    ]);
    await visibility(true);
  });

  it("raises the points above the layer's lowest altitude, and shows no hint over them", async () => {
    const baseline = await suite.harness.invoke<{ min: number; max: number }>("sensor_alt_baseline", { layerId: ids.survey });
    expect(baseline.min).toBe(500);
    const at = (await settledPoint(suite.ui.page))!;
    await suite.ui.page.getByLabel("view-3d").click();
    await expect.poll(async () => (await overlaySight(suite.ui.page)).heights.length, { timeout: 30_000 }).toBeGreaterThan(0);
    const sight = await overlaySight(suite.ui.page);
    expect(sight.overlays).toBe(1);
    expect(sight.ids[0]).toBe(`deck3d-${ids.survey}-value`);
    expect(sight.ids.filter((id) => id.startsWith(`deck3d-${ids.survey}-value-`)).every((id) => id.endsWith("-pts"))).toBe(true);
    await expect.poll(async () => (await overlaySight(suite.ui.page)).heights.every(({ alt, z }) => z === (alt === null ? 0 : alt - 500))).toBe(true);
    expect(sight.heights.some(({ alt }) => alt === null)).toBe(true);
    expect(sight.heights.some(({ z }) => z > 0)).toBe(true);
    expect((await activities(suite.ui.page, "map.3d.overlay")).at(-1)).toStrictEqual({ layers: 1 });

    await suite.ui.page.mouse.move(at.x, at.y);
    await suite.ui.page.mouse.move(at.x + 1, at.y + 1);
    await suite.ui.page.waitForTimeout(300);
    expect(await hintText(suite.ui.page)).toBeNull();
    await suite.ui.page.screenshot({ path: artifactPath("map-3d-overlay.png") });
  });

  it("draws deselected files at radius 0 and outlines the hovered file", async () => {
    await suite.ui.page.getByLabel(`expand-${ids.survey}`).click();
    await suite.ui.page.getByLabel(`select-file-${ids.survey}-1`).uncheck();
    await expect
      .poll(async () => (await overlaySight(suite.ui.page)).radii.every(({ file, radius }) => radius === (file === 1 ? 0 : 3)))
      .toBe(true);
    expect((await overlaySight(suite.ui.page)).radii.some(({ file }) => file === 1)).toBe(true);
    await suite.ui.page.getByLabel(`select-file-${ids.survey}-1`).check();

    await suite.ui.page.getByLabel(`file-${ids.survey}-2`, { exact: true }).hover();
    await expect
      .poll(async () => (await overlaySight(suite.ui.page)).outlines.every(({ file, width }) => width === (file === 2 ? 2 : 0)))
      .toBe(true);
    expect((await overlaySight(suite.ui.page)).lineColor).toStrictEqual([255, 235, 59, 255]);
    await suite.ui.page.mouse.move(5, 5);
    await suite.ui.page.getByLabel(`expand-${ids.survey}`).click();
    expect((await overlaySight(suite.ui.page)).overlays).toBe(1);
  });

  it("counts a failed altitude baseline as 0 and logs it", async () => {
    await suite.ui.page.getByLabel("view-2d").click();
    const second = await newPage(suite.browser, suite.harness);
    second.page.on("console", (message) => consoleLines.push(message.text()));
    await second.page.route("**/invoke", async (route) => {
      const body = route.request().postDataJSON() as { cmd: string };
      if (body.cmd !== "sensor_alt_baseline") return route.fallback();
      return route.fulfill({ contentType: "application/json", body: JSON.stringify({ ok: false, error: { kind: "Io", message: "refused" } }) });
    });
    await second.page.goto(suite.harness.baseUrl + "/");
    await second.page.getByLabel("view-3d").click();
    await settledPoint(second.page);
    await expect
      .poll(() => consoleLines.some((line) => line.startsWith(`3D: altitude baseline fetch failed (layer ${ids.survey})`)))
      .toBe(true);
    await expect.poll(async () => (await overlaySight(second.page)).heights.length, { timeout: 30_000 }).toBeGreaterThan(0);
    const { heights } = await overlaySight(second.page);
    expect(heights.every(({ alt, z }) => z === (alt ?? 0))).toBe(true);
    await second.page.getByLabel("view-2d").click();
    await second.close();
  });
});
