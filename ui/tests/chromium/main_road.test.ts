// The main road of ui/tests/flows/main-road.json in headless Chromium
// against korvel-harness, with Playwright's own mouse and keyboard and
// the bridge shim answering the file dialogs: the same steps, fixture,
// names and checks as the real window's run (platform/tests/flows). Each
// step leaves main-road-chromium-NN-<step>.png.
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import { artifactPath } from "./harness";
import { type PicturedWindow, blankPage, loadPicture, useSuite } from "./suite";

const flows = join(import.meta.dirname, "..", "flows");
const pageSource = readFileSync(join(flows, "flow_page.js"), "utf8");

interface Fixture {
  rows: number;
  rowsPerLine: number;
  latE8: number;
  lonE8: number;
  lineStepLatE8: number;
  pointStepLonE8: number;
  hotLine: number;
  hotPoint: number;
  hotPeakCenti: number;
  hotFallCentiPerPoint: number;
  // Of the file's bytes; the real window's run checks the same.
  fnv1a64: string;
}

type Json = string | number | boolean | null | Json[] | { [key: string]: Json };

interface Step {
  id: string;
  click?: string;
  type?: { into: string; text: string };
  dialog?: { kind: "folder" | "open" | "save"; path: string };
  wait?: { timeoutMs?: number } & { [key: string]: Json };
  layer?: { group: string; name: string; rows?: string; rowsAbove?: number; as: string; timeoutMs?: number };
  pixels?: { label: string; colours: string; atLeast?: number; atMost?: number; timeoutMs?: number };
  file?: { path: string; firstLine: string; linesAfter: string };
}

interface Table {
  window: { width: number; height: number };
  fixture: Fixture;
  steps: Step[];
  [palette: string]: unknown;
}

const table = JSON.parse(readFileSync(join(flows, "main-road.json"), "utf8")) as Table;

// "-12.34" from -1234 and 2 places; whole numbers keep the bytes the same
// as the real window's fixture.
function fixedPoint(scaled: number, places: number): string {
  const unit = 10 ** places;
  const magnitude = Math.abs(scaled);
  return `${scaled < 0 ? "-" : ""}${Math.floor(magnitude / unit)}.${String(magnitude % unit).padStart(places, "0")}`;
}

function roadFixture(f: Fixture): string {
  const two = (value: number) => String(value).padStart(2, "0");
  const lines = ["Date,Time,Pitch,Roll,Heading,Latitude,Longitude,Altitude,Velocity,GAS:Methane,Note"];
  for (let row = 0; row < f.rows; row += 1) {
    const line = Math.floor(row / f.rowsPerLine);
    const point = line % 2 === 0 ? row % f.rowsPerLine : f.rowsPerLine - 1 - (row % f.rowsPerLine);
    const ms = row * 100;
    let centi = 200 + ((row * 37) % 90) * 100;
    if (line === f.hotLine) centi += Math.max(0, f.hotPeakCenti - f.hotFallCentiPerPoint * Math.abs(point - f.hotPoint));
    const time = `${two(8 + Math.floor(ms / 3_600_000))}:${two(Math.floor(ms / 60_000) % 60)}:${two(Math.floor(ms / 1000) % 60)}`;
    lines.push(
      `2024/03/05,${time}.${String(ms % 1000).padStart(3, "0")},1.5,-0.5,${line % 2 === 0 ? 90 : 270},` +
        `${fixedPoint(f.latE8 + line * f.lineStepLatE8, 8)},${fixedPoint(f.lonE8 + point * f.pointStepLonE8, 8)},` +
        `500.0,12,${fixedPoint(centi, 2)},n${row}`,
    );
  }
  return lines.join("\n") + "\n";
}

function fnv1a64(text: string): string {
  let hash = 0xcbf29ce484222325n;
  for (const byte of Buffer.from(text, "utf8")) hash = BigInt.asUintN(64, (hash ^ BigInt(byte)) * 0x100000001b3n);
  return hash.toString(16).padStart(16, "0");
}

const suite = useSuite({
  folder: "korv-main-road-",
  async page(suite) {
    const ui = await blankPage(suite);
    await ui.page.setViewportSize(table.window);
    return ui;
  },
});

function pageCall(member: string, argument: Json): string {
  return `(${pageSource}).${member}(${JSON.stringify(argument)})`;
}

class ChromiumRoad {
  private readonly layers = new Map<string, { id: number; rows: number }>();
  private dialogsSeen = 0;

  constructor(
    private readonly page: Page,
    private readonly paths: Record<string, string>,
  ) {}

  resolve<T extends Json>(value: T): T {
    if (typeof value === "string") {
      return value.replace(/\{(\w+)(\.rows)?\}/g, (whole, name: string, rows?: string) => {
        if (name in this.paths) return this.paths[name];
        const layer = this.layers.get(name);
        if (layer === undefined) return whole;
        return String(rows ? layer.rows : layer.id);
      }) as T;
    }
    if (Array.isArray(value)) return value.map((member) => this.resolve(member)) as T;
    if (value !== null && typeof value === "object") {
      return Object.fromEntries(Object.entries(value).map(([key, member]) => [key, this.resolve(member)])) as T;
    }
    return value;
  }

  // The shim answers a dialog at once, so its answer is queued before the
  // step that opens it.
  queueAnswer(next: Step | undefined): void {
    if (next?.dialog) suite.ui.dialogs.push(this.resolve(next.dialog.path));
  }

  async run(step: Step): Promise<void> {
    const page = this.page;
    const labelled = (label: string) => page.locator(`[aria-label="${this.resolve(label)}"]`);
    if (step.click !== undefined) {
      await labelled(step.click).click({ timeout: 20_000 });
    } else if (step.type) {
      await labelled(step.type.into).click();
      await page.keyboard.press("Control+A");
      await page.keyboard.type(this.resolve(step.type.text));
      expect(await labelled(step.type.into).inputValue()).toBe(this.resolve(step.type.text));
    } else if (step.dialog) {
      await expect.poll(() => suite.ui.dialogRequests.length).toBeGreaterThan(this.dialogsSeen);
      const request = suite.ui.dialogRequests[this.dialogsSeen] as { cmd: string; args: { options: { directory?: boolean } } };
      this.dialogsSeen += 1;
      const kind = request.cmd === "plugin:dialog|save" ? "save" : request.args.options.directory ? "folder" : "open";
      expect(kind).toBe(step.dialog.kind);
    } else if (step.wait) {
      await page.waitForFunction(pageCall("holds", this.resolve(step.wait)), undefined, {
        timeout: step.wait.timeoutMs ?? 20_000,
      });
    } else if (step.layer) {
      const spec = step.layer;
      let found: { id: number; rows: number; rowsText: string } | null = null;
      await expect
        .poll(
          async () => {
            found = (await page.evaluate(pageCall("layer", spec as unknown as Json))) as typeof found;
            if (found === null) return false;
            return spec.rows !== undefined ? found.rowsText === spec.rows : found.rows > (spec.rowsAbove ?? 0);
          },
          { timeout: spec.timeoutMs ?? 20_000 },
        )
        .toBe(true);
      const layer = found as unknown as { id: number; rows: number };
      this.layers.set(spec.as, { id: layer.id, rows: layer.rows });
    } else if (step.pixels) {
      const spec = step.pixels;
      if (spec.atMost !== undefined) {
        expect(await this.matchingPixels(spec.label, spec.colours)).toBeLessThanOrEqual(spec.atMost);
      } else {
        await expect
          .poll(
            async () => {
              await page.evaluate(pageCall("repaint", spec.label));
              return this.matchingPixels(spec.label, spec.colours);
            },
            { timeout: spec.timeoutMs ?? 20_000 },
          )
          .toBeGreaterThanOrEqual(spec.atLeast ?? 1);
      }
    } else if (step.file) {
      const [first, ...rest] = readFileSync(this.resolve(step.file.path), "utf8").split("\n");
      expect(first).toBe(step.file.firstLine);
      expect(rest.filter((line) => line !== "").length).toBe(Number(this.resolve(step.file.linesAfter)));
    } else {
      throw new Error(`unknown step ${step.id}`);
    }
  }

  // Pixels of the pane, outside its controls, within the palette's
  // tolerance of one of its stops, counted on a screenshot of the page.
  private async matchingPixels(label: string, colours: string): Promise<number> {
    const palette = table[colours] as { stops: string[]; tolerance: number };
    const picture = await this.page.screenshot();
    const boxes = await this.page.evaluate(pageCall("paneBoxes", label));
    if (boxes === null) throw new Error(`${label} is not shown`);
    await loadPicture(this.page, picture);
    return this.page.evaluate(
      ({ boxes, palette }) => {
        const { pane, covers } = boxes as { pane: number[]; covers: number[][] };
        const context = (window as unknown as PicturedWindow).__picture;
        const image = context.canvas;
        const stops = palette.stops.map((hex) => [1, 3, 5].map((at) => parseInt(hex.slice(at, at + 2), 16)));
        const [left, top] = [Math.max(0, pane[0]), Math.max(0, pane[1])];
        const [right, bottom] = [Math.min(image.width, pane[2]), Math.min(image.height, pane[3])];
        const { data } = context.getImageData(left, top, right - left, bottom - top);
        let count = 0;
        for (let y = top; y < bottom; y += 1) {
          for (let x = left; x < right; x += 1) {
            const at = ((y - top) * (right - left) + (x - left)) * 4;
            const near = stops.some((stop) => stop.every((channel, index) => Math.abs(data[at + index] - channel) <= palette.tolerance));
            if (near && !covers.some((box) => x >= box[0] && x < box[2] && y >= box[1] && y < box[3])) count += 1;
          }
        }
        return count;
      },
      { boxes, palette },
    );
  }
}

describe("the main road", () => {
  it("runs from the terms to an exported leaks layer", async () => {
    const project = join(suite.folder, "project");
    mkdirSync(project);
    const fixture = roadFixture(table.fixture);
    expect(fnv1a64(fixture), "the fixture's digest").toBe(table.fixture.fnv1a64);
    writeFileSync(join(suite.folder, "survey.csv"), fixture);
    const road = new ChromiumRoad(suite.ui.page, {
      project,
      fixture: join(suite.folder, "survey.csv"),
      export: join(suite.folder, "leaks.csv"),
    });
    await suite.ui.page.goto(suite.harness.baseUrl + "/");
    // A screenshot of software-drawn WebGL can take longer than a state
    // such as "Success" stays, so each is taken beside the next step.
    const screenshots: Promise<unknown>[] = [];
    try {
      for (const [index, step] of table.steps.entries()) {
        road.queueAnswer(table.steps[index + 1]);
        try {
          await road.run(step);
        } finally {
          const name = `main-road-chromium-${String(index + 1).padStart(2, "0")}-${step.id}.png`;
          screenshots.push(suite.ui.page.screenshot({ path: artifactPath(name) }));
        }
      }
    } finally {
      await Promise.allSettled(screenshots);
    }
    expect(suite.ui.dialogs, "answers no dialog took").toStrictEqual([]);
  }, 180_000);
});
