// Small controls of the project window as a user meets them, on the entry
// page against the real back end: the plume dialog's number boxes, the
// layer's ⋮ menu, the palette control and the stroke swatches.
import { join } from "node:path";
import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import { artifactPath } from "./harness";
import { labelled } from "./layers_panel";
import { entryMap, useSuite } from "./suite";
import { falconPlusCsv, surveyLayer } from "./survey";

const ids = { flight: 0, plumes: 0 };

const suite = useSuite({
  folder: "korv-controls-",
  pastGates: true,
  project: "controls",
  async setUp({ harness, folder }) {
    ids.flight = await surveyLayer(harness, "flight", [[join(folder, "flight.csv"), falconPlusCsv(500)]]);
    ids.plumes = (await harness.invoke<{ id: number }>("layer_create", { name: "Plumes", kind: "plumes" })).id;
    // With a sensor, a wind and a plumes layer the menu offers the flow rate.
    await harness.invoke("layer_create", { name: "Tripod", kind: "wind" });
  },
  page: entryMap,
  timeout: 120_000,
});

const widthOf = (page: Page, label: string) => labelled(page, label).evaluate((box) => box.getBoundingClientRect().width);

describe("the plume dialog", () => {
  it("shows both number boxes 80 px wide", async () => {
    const { page } = suite.ui;
    await expect.poll(() => labelled(page, "workflow-plume-q").isEnabled()).toBe(true);
    await labelled(page, "workflow-plume-q").click();
    await labelled(page, "plume-dialog").waitFor();
    expect([await widthOf(page, "plume-nPlanes"), await widthOf(page, "plume-bufferM")]).toStrictEqual([80, 80]);
    await labelled(page, "plume-dialog").screenshot({ path: artifactPath("controls-plume-boxes.png") });
    await labelled(page, "plume-dialog").getByRole("button", { name: "Cancel" }).click();
    await expect.poll(() => labelled(page, "plume-dialog").count()).toBe(0);
  });
});

describe("a layer's ⋮ menu", () => {
  const menu = (page: Page) => labelled(page, `layer-menu-${ids.flight}`);

  async function openMenu(page: Page): Promise<void> {
    await labelled(page, `kebab-${ids.flight}`).click();
    await menu(page).waitFor();
  }

  it.each([
    { name: "Escape", close: (page: Page) => page.keyboard.press("Escape") },
    { name: "a press on the map", close: (page: Page) => labelled(page, "map-view").click({ position: { x: 400, y: 300 } }) },
    { name: "a press on another layer's row", close: (page: Page) => labelled(page, `layer-${ids.plumes}`).locator(".layer-name").click() },
  ])("closes on $name", async ({ close }) => {
    const { page } = suite.ui;
    await openMenu(page);
    await close(page);
    await expect.poll(() => menu(page).count()).toBe(0);
    expect(await labelled(page, `kebab-${ids.flight}`).getAttribute("aria-expanded")).toBe("false");
  });

  it("stays open on a press inside it, and its button closes it again", async () => {
    const { page } = suite.ui;
    await openMenu(page);
    await menu(page).dispatchEvent("mousedown");
    expect(await menu(page).count()).toBe(1);
    await labelled(page, `kebab-${ids.flight}`).click();
    await expect.poll(() => menu(page).count()).toBe(0);
  });
});

describe("the palette control", () => {
  it("keeps a gap after each label and gives the selects the control's font size", async () => {
    const { page } = suite.ui;
    const control = labelled(page, "map-palette-control");
    await control.waitFor();
    const layout = await control.evaluate((element) => {
      const fontSize = getComputedStyle(element).fontSize;
      const labels = [...element.querySelectorAll("label")];
      return {
        fontSize,
        gaps: labels.map((label) => {
          const select = label.nextElementSibling!;
          return select.getBoundingClientRect().left - label.getBoundingClientRect().right;
        }),
        selectSizes: [...element.querySelectorAll("select")].map((select) => getComputedStyle(select).fontSize),
      };
    });
    expect(layout.gaps).toHaveLength(2);
    for (const gap of layout.gaps) expect(gap).toBeGreaterThanOrEqual(4);
    expect(layout.selectSizes).toStrictEqual([layout.fontSize, layout.fontSize]);
    await control.screenshot({ path: artifactPath("controls-palette.png") });
  });
});

describe("the stroke swatches", () => {
  it("ring the white swatch visibly on the panel", async () => {
    const { page } = suite.ui;
    await labelled(page, `expand-${ids.flight}`).click();
    const swatch = labelled(page, `White stroke-${ids.flight}`);
    await swatch.waitFor();
    // The ring's colour over the panel's, as the eye sees it: far enough
    // from white to show.
    const ring = await swatch.evaluate((element) => {
      const context = document.createElement("canvas").getContext("2d")!;
      context.fillStyle = "#ffffff";
      context.fillRect(0, 0, 1, 1);
      context.fillStyle = getComputedStyle(document.querySelector(".layers-panel") ?? document.body).backgroundColor;
      context.fillRect(0, 0, 1, 1);
      context.fillStyle = getComputedStyle(element).borderTopColor;
      context.fillRect(0, 0, 1, 1);
      const [red, green, blue] = context.getImageData(0, 0, 1, 1).data;
      return { red, green, blue, width: getComputedStyle(element).borderTopWidth };
    });
    expect(ring.width).toBe("1px");
    expect(Math.max(ring.red, ring.green, ring.blue)).toBeLessThan(160);
    await labelled(page, `stroke-color-${ids.flight}`).screenshot({ path: artifactPath("controls-stroke-swatches.png") });
  });
});
