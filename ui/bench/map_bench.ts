// What the map benchmarks share: one harness and one Chromium, a project
// with one sensor layer of generated rows (KORV_BENCH_ROWS, 1 M unless set),
// and a bare page of the harness's origin on which the project's map view
// is mounted. In the page, window.benchMap() answers the map measured.
import { execFileSync } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { Browser, Page } from "playwright-core";
import { type Harness, type KorvPage, launchBrowser, loadClient, newPage, startHarness } from "../tests/chromium/harness";
import { falconPlusTemplate } from "../tests/chromium/survey";

export const ROWS = Number(process.env.KORV_BENCH_ROWS ?? 1_000_000);
const gen = process.env.KORV_GEN ?? join(import.meta.dirname, "..", "..", "build", "bench", "gen", "korv-gen");

declare global {
  interface Window {
    benchMap(): import("maplibre-gl").Map;
  }
}

export interface Survey {
  harness: Harness;
  browser: Browser;
  projectDir: string;
  layerId: number;
  // The middle of the layer's bounding box, [lon, lat].
  center: [number, number];
  dispose(): Promise<void>;
}

// Generates and ingests the survey, then closes the project again for the
// page to open it.
export async function startSurvey(folderPrefix: string): Promise<Survey> {
  const harness = await startHarness();
  const browser = await launchBrowser(harness);
  const folder = mkdtempSync(join(tmpdir(), folderPrefix));
  const csv = join(folder, "survey.csv");
  execFileSync(gen, ["sensor", csv, "--rows", String(ROWS)]);
  const projectDir = join(folder, "project");
  await harness.invoke("project_new", { path: projectDir });
  const layerId = (await harness.invoke<{ id: number }>("layer_create", { name: "Survey", kind: "sensor" })).id;
  await harness.invoke("ingest_csv", { layerId, path: csv, templateName: falconPlusTemplate, prewarm: false });
  const box = await harness.invoke<{ minLon: number; maxLon: number; minLat: number; maxLat: number }>("layer_bbox", { layerId });
  await harness.invoke("project_close");
  return {
    harness,
    browser,
    projectDir,
    layerId,
    center: [(box.minLon + box.maxLon) / 2, (box.minLat + box.maxLat) / 2],
    async dispose() {
      await browser.close();
      await harness.stop();
      rmSync(folder, { recursive: true, force: true });
    },
  };
}

const barePage =
  '<!doctype html>\n<html lang="en"><head><meta charset="UTF-8"><title>Korvel</title></head><body style="margin:0"><div id="root" style="width:1000px;height:700px"></div></body></html>';

// A fresh page of the harness's origin with nothing but the client modules
// of `clientEntry` (the tests' own by default) and a 1000 × 700 #root.
// Chromium counts a page the test answers itself as outside the machine,
// so its tile requests to the loopback harness need the permission.
export async function openBare(survey: Survey, clientEntry?: string): Promise<KorvPage> {
  const ui = await newPage(survey.browser, survey.harness);
  await ui.context.grantPermissions(["local-network-access"], { origin: survey.harness.baseUrl });
  const address = `${survey.harness.baseUrl}/bare.html`;
  await ui.page.route(address, (route) => route.fulfill({ status: 200, contentType: "text/html", body: barePage }));
  await ui.page.goto(address);
  await loadClient(ui.page, clientEntry);
  return ui;
}

// The project opened through the store and the application's map view
// mounted, once its style is loaded.
export async function openProjectMap(survey: Survey, clientEntry?: string): Promise<KorvPage> {
  const ui = await openBare(survey, clientEntry);
  await ui.page.evaluate(async (dir) => {
    const store = window.korvClient.store.AppStore;
    await store.getState().openProject(dir);
    window.korvClient.mountMapView(document.getElementById("root")!);
    window.benchMap = () => (document.querySelector('[aria-label="map-view"]') as unknown as { map: import("maplibre-gl").Map }).map;
  }, survey.projectDir);
  await ui.page.waitForFunction(() => window.benchMap?.()?.isStyleLoaded() === true);
  return ui;
}

// Moves the map and waits until every tile it wants is loaded and drawn.
export function settle(page: Page, at: [number, number], zoom: number): Promise<void> {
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
    { at, zoom },
  );
}

export const median = (values: readonly number[]) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

export const verdict = (met: boolean) => (met ? "ok" : "SHORT");
