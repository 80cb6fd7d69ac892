// The set-up a Chromium test file shares with the others: one
// korvel-harness and one headless Chromium for the whole file, a scratch
// folder for its projects and fixtures, and the page its tests drive.
//
//   const suite = useSuite({ folder: "korv-leaks-", pastGates: true, setUp, eachTest: freshInterface });
//   it("…", async () => {
//     const { page } = suite.ui;
//     await suite.harness.invoke("layer_list");
//   });
//
// Vitest runs before-hooks in the order they are registered and after-hooks
// in the reverse order, so an afterEach the file registers after useSuite
// runs while the test's page is still open.
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { Browser, Page } from "playwright-core";
import { afterAll, afterEach, beforeAll, beforeEach, expect } from "vitest";
import { type Harness, type KorvPage, launchBrowser, newPage, openInterface, startHarness } from "./harness";
import { labelled } from "./layers_panel";

export interface Suite {
  harness: Harness;
  browser: Browser;
  // Removed after the file's last test.
  folder: string;
  // The folder of the project made with `project`.
  project: string;
  // The current test's page with `eachTest`, else the file's (from `page`,
  // or set by a test). Closed after its test, or after the file, failing it
  // when a request left the machine.
  ui: KorvPage;
}

export interface SuiteOptions {
  harness?: Parameters<typeof startHarness>[0];
  // The scratch folder's name, before its random end.
  folder?: string;
  // Accepts the terms and marks the tour seen, so that no window of theirs
  // lies over what the tests open.
  pastGates?: boolean;
  // A new project of this name in the folder, made before `setUp` and left
  // open for it.
  project?: string;
  // Runs once the harness, the browser and the folder are there: the file's
  // fixtures.
  setUp?: (suite: Suite) => Promise<void>;
  // Opens the file's page, after `setUp`.
  page?: (suite: Suite) => Promise<KorvPage>;
  // For the whole set-up, where it does more than the usual hook time.
  timeout?: number;
  // Opens each test's page.
  eachTest?: (suite: Suite) => Promise<KorvPage>;
}

export function useSuite(options: SuiteOptions = {}): Suite {
  let ui: KorvPage | undefined;
  const suite = {
    get ui(): KorvPage {
      if (ui === undefined) throw new Error("no page is open");
      return ui;
    },
    set ui(page: KorvPage) {
      ui = page;
    },
  } as Suite;

  async function closePage(): Promise<void> {
    const page = ui;
    ui = undefined;
    await page?.close();
  }

  beforeAll(async () => {
    suite.harness = await startHarness(options.harness);
    if (options.pastGates) {
      await suite.harness.invoke("tos_accept");
      await suite.harness.invoke("onboarding_mark_seen");
    }
    suite.browser = await launchBrowser(suite.harness);
    suite.folder = mkdtempSync(join(tmpdir(), options.folder ?? "korv-chromium-"));
    if (options.project !== undefined) {
      suite.project = join(suite.folder, options.project);
      await suite.harness.invoke("project_new", { path: suite.project });
    }
    await options.setUp?.(suite);
    if (options.page) ui = await options.page(suite);
  }, options.timeout);

  afterAll(async () => {
    try {
      await closePage();
    } finally {
      await suite.browser?.close();
      await suite.harness?.stop();
      if (suite.folder) rmSync(suite.folder, { recursive: true, force: true });
    }
  });

  const open = options.eachTest;
  if (open) {
    beforeEach(async () => {
      ui = await open(suite);
    });
    afterEach(closePage);
  }
  return suite;
}

// A new page with the interface mounted and no project open: the interface
// loads the open project as it mounts, and each test starts from none.
export async function freshInterface(suite: Suite): Promise<KorvPage> {
  await suite.harness.invoke("project_close");
  const ui = await blankPage(suite);
  await openInterface(ui, suite.harness);
  return ui;
}

// A new page that has loaded nothing yet.
export function blankPage(suite: Suite): Promise<KorvPage> {
  return newPage(suite.browser, suite.harness);
}

// A new page on the embedded entry page.
export async function entryPage(suite: Suite): Promise<KorvPage> {
  const ui = await blankPage(suite);
  await ui.page.goto(suite.harness.baseUrl + "/");
  return ui;
}

// The entry page once its map has its style.
export async function entryMap(suite: Suite): Promise<KorvPage> {
  const ui = await entryPage(suite);
  await mapReady(ui.page);
  return ui;
}

// Opens the project at `path` from the landing screen, as the user does,
// and waits until the menu entry `ready` can be used.
export async function openFromLanding(ui: KorvPage, path: string, ready: string): Promise<void> {
  ui.dialogs.push(path);
  await labelled(ui.page, "landing-open-project").click();
  await expect.poll(() => labelled(ui.page, ready).isEnabled()).toBe(true);
}

// Waits until the map has its style, and with `layerId` the layer's points.
export async function mapReady(page: Page, layerId?: number): Promise<void> {
  await page.waitForFunction((id) => {
    const map = (document.querySelector('[aria-label="map-view"]') as unknown as { map?: import("maplibre-gl").Map })?.map;
    return map?.isStyleLoaded() === true && (id === null || map.getLayer(`layer-${id}-sensor`) !== undefined);
  }, layerId ?? null);
}

// Every text the progress window shows from now on, in order.
export async function recordProgressTexts(page: Page): Promise<() => Promise<string[]>> {
  await page.evaluate(() => {
    const seen: string[] = [];
    (window as unknown as { progressTexts: string[] }).progressTexts = seen;
    new MutationObserver(() => {
      const text = document.querySelector<HTMLElement>('[aria-label="progress-modal"]')?.innerText;
      if (text && seen.at(-1) !== text) seen.push(text);
    }).observe(document.body, { subtree: true, childList: true, characterData: true });
  });
  return () => page.evaluate(() => (window as unknown as { progressTexts: string[] }).progressTexts);
}

// What loadPicture leaves in the page.
export interface PicturedWindow {
  __picture: CanvasRenderingContext2D;
}

// Draws a screenshot into a canvas of the page, kept as window.__picture,
// for a check that reads its pixels there.
export async function loadPicture(page: Page, picture: Buffer): Promise<void> {
  await page.evaluate(async (png) => {
    const image = new Image();
    image.src = `data:image/png;base64,${png}`;
    await image.decode();
    const scratch = document.createElement("canvas");
    scratch.width = image.width;
    scratch.height = image.height;
    const context = scratch.getContext("2d")!;
    context.drawImage(image, 0, 0);
    (window as unknown as PicturedWindow).__picture = context;
  }, picture.toString("base64"));
}
