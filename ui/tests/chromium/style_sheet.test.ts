// The built style sheet in Chromium: the page served by korvel-harness,
// fixture elements carrying the components' class names, and what the
// browser computes for them in light and dark, with and without motion.
import { readFileSync, readdirSync } from "node:fs";
import { join } from "node:path";
import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import { artifactPath } from "./harness";
import { blankPage, useSuite } from "./suite";

const distAssets = join(import.meta.dirname, "..", "..", "dist", "assets");

let sheetHref: string;

// Each test's page: the built style sheet over an empty #root.
const suite = useSuite({
  async setUp({ harness }) {
    const entry = await (await fetch(harness.baseUrl + "/")).text();
    const link = /<link rel="stylesheet"[^>]*href="([^"]+\.css)"/.exec(entry);
    if (!link) throw new Error("the entry page links no style sheet");
    sheetHref = link[1];
  },
  async eachTest(suite) {
    const ui = await blankPage(suite);
    const address = `${suite.harness.baseUrl}/style-fixture.html`;
    const page = `<!doctype html><html lang="en"><head><meta charset="UTF-8"><title>Korvel</title>
    <link rel="stylesheet" href="${sheetHref}"></head><body><div id="root"></div></body></html>`;
    await ui.page.route(address, (route) => route.fulfill({ status: 200, contentType: "text/html", body: page }));
    await ui.page.goto(address);
    return ui;
  },
});

// Puts fixture markup into #root.
async function show(page: Page, html: string): Promise<void> {
  await page.evaluate((markup) => {
    document.getElementById("root")!.innerHTML = markup;
  }, html);
}

// Computed style properties of the first element matching each selector.
function computed(page: Page, selector: string, properties: string[]): Promise<Record<string, string>> {
  return page.evaluate(
    ({ selector, properties }) => {
      const element = document.querySelector(selector);
      if (!element) throw new Error(`no element ${selector}`);
      const style = getComputedStyle(element);
      return Object.fromEntries(properties.map((name) => [name, style.getPropertyValue(name).trim()]));
    },
    { selector, properties },
  );
}

function box(page: Page, selector: string): Promise<{ x: number; y: number; width: number; height: number }> {
  return page.evaluate((selector) => {
    const element = document.querySelector(selector);
    if (!element) throw new Error(`no element ${selector}`);
    const { x, y, width, height } = element.getBoundingClientRect();
    return { x, y, width, height };
  }, selector);
}

// [r, g, b, a] of a CSS colour, so that "#000000de" and "rgba(0, 0, 0, .87)"
// compare equal.
function rgba(colour: string): number[] {
  const hex = /^#([0-9a-f]{6})([0-9a-f]{2})?$/i.exec(colour);
  if (hex) {
    const value = parseInt(hex[1], 16);
    return [value >> 16, (value >> 8) & 255, value & 255, hex[2] ? parseInt(hex[2], 16) / 255 : 1];
  }
  const functional = /^rgba?\(([^)]+)\)$/.exec(colour);
  if (!functional) throw new Error(`not a colour: ${colour}`);
  const parts = functional[1].split(/[\s,/]+/).filter(Boolean).map(Number);
  return [parts[0], parts[1], parts[2], parts[3] ?? 1];
}

function expectColour(actual: string, expected: string, what: string): void {
  const [r, g, b, a] = rgba(actual);
  const [er, eg, eb, ea] = rgba(expected);
  expect([r, g, b], `${what}: ${actual}`).toStrictEqual([er, eg, eb]);
  expect(Math.abs(a - ea), `${what} alpha: ${actual}`).toBeLessThan(0.005);
}

const paletteFixture = `
  <div class="app-shell">
    <div class="menu-bar"><button class="workflow-button"><span class="workflow-button-icon"></span>
      <span class="workflow-button-label">QC</span></button></div>
    <div class="app-body">
      <aside class="layers-panel"><div class="layer-file layer-file-selected">#1 a.csv</div></aside>
      <div class="map-view"><div class="basemap-switcher"><button class="is-active">OSM</button><button>Satellite</button></div></div>
    </div>
  </div>
  <div class="modal-backdrop"><div class="modal-window"><div class="modal-body"><div class="dialog-error">failed</div></div></div></div>
  <div class="toast"><span class="toast-message">Io: disk full</span></div>
  <div class="landing"><div class="landing-card">Korvel</div></div>
  <div id="probe"></div>`;

describe("theme tokens", () => {
  // What each token resolves to, read through a probe so that minified
  // spellings of a colour compare by value.
  const tokens: [token: string, light: string, dark: string][] = [
    ["--bg", "#fafafa", "#1e1e1e"],
    ["--bg-elev", "#ffffff", "#262626"],
    ["--bg-sunk", "#f0f0f0", "#181818"],
    ["--fg", "rgba(0, 0, 0, .87)", "rgba(255, 255, 255, .92)"],
    ["--fg-muted", "rgba(0, 0, 0, .55)", "rgba(255, 255, 255, .55)"],
    ["--border", "rgba(0, 0, 0, .12)", "rgba(255, 255, 255, .12)"],
    ["--accent", "#1e88e5", "#1e88e5"],
  ];
  // Elements that show a token or a fixed colour.
  const elements: [selector: string, property: string, light: string, dark: string][] = [
    ["body", "background-color", "#fafafa", "#1e1e1e"],
    ["body", "color", "rgba(0, 0, 0, .87)", "rgba(255, 255, 255, .92)"],
    [".menu-bar", "background-color", "#ffffff", "#262626"],
    [".modal-window", "border-top-color", "rgba(0, 0, 0, .12)", "rgba(255, 255, 255, .12)"],
    [".basemap-switcher .is-active", "background-color", "#1e88e5", "#1e88e5"],
    [".toast", "background-color", "#ce3030", "#ce3030"],
    [".toast", "color", "#ffffff", "#ffffff"],
    [".landing", "background-color", "#2f6cae", "#2f6cae"],
    [".dialog-error", "color", "#e87474", "#e87474"],
    [".layer-file-selected", "background-color", "rgba(96, 165, 250, .18)", "rgba(96, 165, 250, .18)"],
  ];

  async function check(page: Page, mode: "light" | "dark"): Promise<void> {
    for (const [token, light, dark] of tokens) {
      const value = await page.evaluate((token) => {
        const probe = document.getElementById("probe")!;
        probe.style.color = `var(${token})`;
        return getComputedStyle(probe).color;
      }, token);
      expectColour(value, mode === "light" ? light : dark, `${mode} ${token}`);
    }
    for (const [selector, property, light, dark] of elements) {
      const value = (await computed(page, selector, [property]))[property];
      expectColour(value, mode === "light" ? light : dark, `${mode} ${selector} ${property}`);
    }
    const landing = await computed(page, ".landing", ["background-image"]);
    expect(landing["background-image"]).toContain(
      "radial-gradient(140% 130% at 32% 22%, rgb(74, 134, 200), rgb(51, 111, 177) 48%, rgb(37, 93, 150))",
    );
  }

  it("follow the system's scheme without a reload; the accent, red and landing stay", async () => {
    const page = suite.ui.page;
    await page.emulateMedia({ colorScheme: "light" });
    await show(page, paletteFixture);
    await check(page, "light");
    await page.screenshot({ path: artifactPath("style-sheet-light.png") });
    expect((await computed(page, ":root", ["color-scheme"]))["color-scheme"]).toBe("light dark");
    const unset = await page.evaluate(() =>
      ["--danger", "--bg-selected", "--bg-hover"].map((name) => getComputedStyle(document.documentElement).getPropertyValue(name)),
    );
    expect(unset, "tokens left to their fallbacks").toStrictEqual(["", "", ""]);
    await page.evaluate(() => {
      (window as unknown as { mark: number }).mark = 1;
    });
    await page.emulateMedia({ colorScheme: "dark" });
    await check(page, "dark");
    expect(await page.evaluate(() => (window as unknown as { mark?: number }).mark), "the page was not reloaded").toBe(1);
    await page.screenshot({ path: artifactPath("style-sheet-dark.png") });
  });
});

describe("motion", () => {
  const glowFixture = `<div class="menu-bar"><button class="workflow-button workflow-button-glow">
    <span class="workflow-button-icon"><svg width="20" height="20"><circle cx="10" cy="10" r="8" fill="currentColor"/></svg></span>
    <span class="workflow-button-label">QC</span></button></div>
    <div class="progress-bar indeterminate"><div class="progress-bar-fill"></div></div>`;
  const glowIcon = ".workflow-button-glow .workflow-button-icon";
  const animation = ["animation-name", "animation-duration", "animation-timing-function", "animation-iteration-count"];

  it("the attention glow plays once over 4.8 s, or stands still in yellow when motion is reduced", async () => {
    const page = suite.ui.page;
    const cases: [motion: "no-preference" | "reduce", expected: Record<string, string>, colour?: string][] = [
      [
        "no-preference",
        {
          "animation-name": "workflow-glow",
          "animation-duration": "4.8s",
          "animation-timing-function": "ease-in-out",
          "animation-iteration-count": "1",
        },
      ],
      ["reduce", { "animation-name": "none" }, "#eab308"],
    ];
    for (const [motion, expected, colour] of cases) {
      await page.emulateMedia({ reducedMotion: motion });
      await show(page, glowFixture);
      const style = await computed(page, glowIcon, [...animation, "color", "filter"]);
      expect(style, motion).toMatchObject(expected);
      if (colour) {
        expectColour(style.color, colour, "steady glow colour");
        expect(style.filter).toBe("drop-shadow(rgb(234, 179, 8) 0px 0px 3px)");
      }
    }
  });

  it("the glow lights the icon three times with a 6 px halo and dims in between", async () => {
    const page = suite.ui.page;
    await page.emulateMedia({ reducedMotion: "no-preference" });
    await show(page, glowFixture);
    const frames = await page.evaluate((selector) => {
      const icon = document.querySelector(selector)!;
      const [running] = icon.getAnimations();
      return (running.effect as KeyframeEffect)
        .getKeyframes()
        .map((frame) => ({ offset: frame.computedOffset, filter: String(frame.filter ?? "") }));
    }, glowIcon);
    const lit = frames.filter((frame) => frame.filter.includes("6px")).map((frame) => frame.offset);
    const dim = frames.filter((frame) => frame.filter === "none").map((frame) => frame.offset);
    expect(lit).toStrictEqual([0.12, 0.46, 0.8]);
    expect(dim).toEqual(expect.arrayContaining([0.29, 0.63, 0.97]));
  });

  it("the indeterminate bar slides a 30% fill from -30% to 100% every 1.2 s", async () => {
    const page = suite.ui.page;
    await show(page, glowFixture);
    const fill = await page.evaluate(() => {
      const element = document.querySelector(".progress-bar.indeterminate .progress-bar-fill")!;
      const [running] = element.getAnimations();
      const timing = running.effect!.getComputedTiming();
      const frames = (running.effect as KeyframeEffect).getKeyframes().map((frame) => frame.left);
      return { duration: timing.duration, iterations: timing.iterations, frames, width: getComputedStyle(element).width };
    });
    expect(fill).toStrictEqual({ duration: 1200, iterations: Infinity, frames: ["-30%", "100%"], width: fill.width });
    const bar = await box(page, ".progress-bar");
    expect(parseFloat(fill.width)).toBeCloseTo(bar.width * 0.3, 0);
  });
});

describe("stacking", () => {
  const stackFixture = `
    <div class="app-shell">
      <div class="menu-bar"><div class="menu"><button class="menu-trigger is-active">File</button>
        <div class="menu-popup"><button class="menu-item">Open…</button></div></div></div>
      <div class="app-body">
        <aside class="layers-panel"><div class="layer-row"><span class="layer-name">Survey</span>
          <button class="layer-action-button">⋯</button>
          <div class="layer-action-menu"><button class="menu-item destructive">Delete</button></div></div>
          <div class="wind-color-picker"><button class="wind-color-trigger"></button><div class="color-popover"></div></div>
        </aside>
        <div class="map-view">
          <div class="edit-shapes-toolbar"><button class="is-active">Polygon</button></div>
          <div class="map-palette-control">Palette</div>
          <div class="basemap-switcher"><button class="is-active">OSM</button></div>
          <div class="view-mode-switcher"><button class="is-active">2D</button><button>3D</button></div>
        </div>
      </div>
    </div>
    <div class="modal-backdrop"><div class="modal-window"><div class="modal-body">Dialog</div></div></div>
    <div class="toast"><span class="toast-message">Io: disk full</span><button class="toast-close">×</button></div>
    <div class="progress-modal"><div class="progress-modal-card progress-modal-running">
      <div class="progress-title">Opening project</div>
      <div class="progress-bar indeterminate"><div class="progress-bar-fill"></div></div></div></div>`;

  it("orders the floating surfaces, with the progress window over a dialog and the toast", async () => {
    const page = suite.ui.page;
    await show(page, stackFixture);
    const layers: [selector: string, zIndex: string][] = [
      [".edit-shapes-toolbar", "5"],
      [".map-palette-control", "5"],
      [".basemap-switcher", "5"],
      [".view-mode-switcher", "5"],
      [".layer-action-menu", "20"],
      [".menu-popup", "30"],
      [".modal-backdrop", "50"],
      [".color-popover", "50"],
      [".toast", "100"],
      [".progress-modal", "200"],
    ];
    for (const [selector, zIndex] of layers) {
      expect((await computed(page, selector, ["z-index"]))["z-index"], selector).toBe(zIndex);
    }
    const hits = await page.evaluate(() => {
      const toast = document.querySelector(".toast")!.getBoundingClientRect();
      const at = (x: number, y: number) => document.elementFromPoint(x, y)?.className ?? null;
      return {
        centre: document.elementFromPoint(innerWidth / 2, innerHeight / 2)?.closest(".progress-modal-card") !== null,
        toastCorner: at(toast.right - 2, toast.bottom - 2),
      };
    });
    expect(hits).toStrictEqual({ centre: true, toastCorner: "progress-modal" });
    await page.screenshot({ path: artifactPath("style-sheet-stacking.png") });
  });
});

describe("layout", () => {
  const frameFixture = `
    <div class="app-shell">
      <div class="menu-bar">
        <button class="workflow-button" id="wide"><span class="workflow-button-icon"></span>
          <span class="workflow-button-label">Survey lines</span><span class="workflow-button-add">+</span></button>
        <button class="workflow-button" disabled id="off"><span class="workflow-button-icon"></span>
          <span class="workflow-button-label">Plume Q</span></button>
      </div>
      <div class="app-body"><aside class="layers-panel"></aside><div class="map-view"></div></div>
    </div>`;

  it("sizes the menu bar, the workflow buttons, the layers panel and the base type", async () => {
    const page = suite.ui.page;
    await show(page, frameFixture);
    expect((await box(page, ".menu-bar")).height).toBe(56);
    expect(await box(page, "#wide")).toMatchObject({ width: 64, height: 56 });
    expect(await computed(page, "#wide .workflow-button-label", ["font-size", "white-space"])).toStrictEqual({
      "font-size": "11px",
      "white-space": "nowrap",
    });
    expect((await box(page, "#wide .workflow-button-label")).height, "one line").toBeLessThan(22);
    expect((await computed(page, "#off", ["opacity", "cursor"]))).toStrictEqual({ opacity: "0.5", cursor: "default" });
    expect(await computed(page, "body", ["font-size", "font-family", "margin-top"])).toStrictEqual({
      "font-size": "13px",
      "font-family": '-apple-system, BlinkMacSystemFont, "Segoe UI", Roboto, sans-serif',
      "margin-top": "0px",
    });
    expect((await computed(page, ".workflow-button-icon", ["box-sizing"]))["box-sizing"]).toBe("border-box");

    const panel: [width: string, measured: number][] = [
      ["", 320],
      ["100px", 240],
      ["900px", 560],
    ];
    for (const [width, measured] of panel) {
      await page.evaluate((width) => {
        document.querySelector<HTMLElement>(".layers-panel")!.style.width = width;
      }, width);
      expect((await box(page, ".layers-panel")).width, `panel at ${width || "start"}`).toBe(measured);
    }
  });

  it("hides the landing drawings at 760 px and below and keeps the card centred", async () => {
    const page = suite.ui.page;
    await show(
      page,
      `<div class="landing"><div class="landing-art" aria-hidden="true">
        ${["tl", "tr", "bl", "br"].map((corner) => `<svg class="landing-art-item landing-art-${corner}" viewBox="0 0 240 150"></svg>`).join("")}
      </div><div class="landing-card"><div class="landing-brand"><span class="landing-title">Korvel</span></div></div></div>`,
    );
    for (const [width, shown] of [
      [760, false],
      [761, true],
      [1280, true],
    ] as const) {
      await page.setViewportSize({ width, height: 800 });
      const art = await computed(page, ".landing-art", ["display"]);
      expect(art.display !== "none", `drawings at ${width} px`).toBe(shown);
      const card = await box(page, ".landing-card");
      expect(Math.abs(card.x + card.width / 2 - width / 2), `card centre at ${width} px`).toBeLessThanOrEqual(1);
      expect(Math.abs(card.y + card.height / 2 - 400)).toBeLessThanOrEqual(1);
      await page.screenshot({ path: artifactPath(`style-sheet-landing-${width}.png`) });
      if (shown) {
        const item = await box(page, ".landing-art-tl");
        expect(item.width).toBeCloseTo(Math.min(440, Math.max(210, width * 0.22)), 0);
      }
    }
  });

  it("gives each kind of dialog its size", async () => {
    const page = suite.ui.page;
    const kinds: [windowClass: string, width: number, height?: number][] = [
      ["", 640, 480],
      ["wizard-window", 720, 600],
      ["prompt-window", 420],
      ["update-window", 520],
      ["support-window", 760],
      ["leak-window", 520],
      ["mcp-window", 600],
      ["onboarding-window", 600, 420],
    ];
    for (const [windowClass, width, height] of kinds) {
      await show(
        page,
        `<div class="modal-backdrop"><div class="modal-window ${windowClass}">
          <div class="modal-header"><span class="modal-title">Title</span><button class="modal-close">×</button></div>
          <div class="modal-body">Body</div>
          <div class="modal-footer"><button class="primary">OK</button></div></div></div>`,
      );
      const measured = await box(page, ".modal-window");
      expect(measured.width, windowClass || "default").toBe(width);
      if (height !== undefined) expect(measured.height, windowClass || "default").toBe(height);
    }
    // A prompt takes its content's height, up to 60% of the window.
    for (const [content, height] of [
      [40, 42],
      [2000, 480],
    ]) {
      await show(
        page,
        `<div class="modal-backdrop"><div class="modal-window prompt-window">
          <div class="modal-body" style="height:${content}px;padding:0;flex:none"></div></div></div>`,
      );
      expect((await box(page, ".modal-window")).height, `prompt around ${content} px`).toBe(height);
    }
  });
});

describe("long texts", () => {
  // Right edges: what stays inside its box ends at or before the box's.
  const right = async (page: Page, selector: string) => {
    const measured = await box(page, selector);
    return measured.x + measured.width;
  };

  it("stay inside their dialog and the 320 px layers panel", async () => {
    const page = suite.ui.page;
    const unbroken = "x".repeat(200);
    await show(
      page,
      `<div class="modal-backdrop"><div class="modal-window leak-window">
        <div class="modal-body">
          <label class="form-row"><span>Source layer</span>
            <select><option>${unbroken} (1,000 rows)</option></select></label>
          <div class="dialog-error">internal: Leak detection produced no leaks for layer "${unbroken}": no rows exceed the threshold.</div>
        </div></div></div>
      <aside class="layers-panel" style="width: 320px"><div class="layer-file">
        <span>1</span><span class="layer-file-name">Plume 1
          <div class="plume-stats">median 24.72 · mean 253.49 · spread 4497% (4.57–1116.21)</div></span>
        <span class="layer-count">24.72 kg/hr</span></div></aside>`,
    );
    const body = await right(page, ".modal-body");
    expect(await right(page, ".form-row select")).toBeLessThanOrEqual(body);
    expect(await right(page, ".dialog-error")).toBeLessThanOrEqual(body);
    expect(
      await page.evaluate(() => {
        const error = document.querySelector(".dialog-error")!;
        return error.scrollWidth <= error.clientWidth;
      }),
    ).toBe(true);
    expect(await right(page, ".plume-stats")).toBeLessThanOrEqual(await right(page, ".layers-panel"));
    expect(await page.evaluate(() => getComputedStyle(document.querySelector(".plume-stats")!).textOverflow)).toBe("ellipsis");
    await page.screenshot({ path: artifactPath("style-long-texts.png") });
  });
});

describe("one style sheet", () => {
  it("ships one CSS file that begins with the map's rules and loads nothing from outside", async () => {
    const sheets = readdirSync(distAssets).filter((name) => name.endsWith(".css"));
    expect(sheets).toHaveLength(1);
    expect(sheetHref).toBe(`/assets/${sheets[0]}`);
    const text = readFileSync(join(distAssets, sheets[0]), "utf8");
    expect(text.startsWith(".maplibregl-map{"), text.slice(0, 80)).toBe(true);
    expect(text).not.toContain("@font-face");
    expect(text).not.toContain("url(http");
    const served = await (await fetch(suite.harness.baseUrl + sheetHref)).text();
    expect(served).toBe(text);
  });
});
