// Leak detection from the menu bar in Chromium against the real back end:
// a refusal shown word for word with every choice kept, and a run whose
// leaks layer the layers panel lists and whose choices the project
// remembers, also across closing and opening it again.
import { join } from "node:path";
import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import { artifactPath } from "./harness";
import { labelled } from "./layers_panel";
import { freshInterface, openFromLanding, useSuite } from "./suite";
import { falconPlusCsv, surveyLayer } from "./survey";

// A hot spot of 20 readings at 450 ppm·m in the middle of the first line;
// everything else stays below 100.
const hotSpot = (row: number) => (row >= 240 && row < 260 ? 450 : 2 + ((row * 37) % 90));

const suite = useSuite({
  folder: "korv-leaks-",
  pastGates: true,
  project: "site",
  async setUp({ harness, folder }) {
    await surveyLayer(harness, "flight", [[join(folder, "flight.csv"), falconPlusCsv(1000, hotSpot)]]);
    await harness.invoke("project_close");
  },
  eachTest: freshInterface,
});

const projectTrigger = (page: Page) => page.locator('.menu-trigger[title="New / open / close project"]');

// From the landing screen, as the user opens a project.
const openProject = () => openFromLanding(suite.ui, suite.project, "workflow-leaks");

// What the dialog shows: the three selects, the name and the two main fields.
async function choices(page: Page): Promise<Record<string, string>> {
  const value = (label: string) => labelled(page, label).inputValue();
  return {
    source: await labelled(page, "leak-source").locator("option:checked").innerText(),
    wind: await labelled(page, "leak-wind").locator("option:checked").innerText(),
    boundary: await labelled(page, "leak-boundary").locator("option:checked").innerText(),
    name: await value("leak-output-name"),
    threshold: await value("leak-thresholdPpmM"),
    eps: await value("leak-dbscanEpsM"),
  };
}

const presets = {
  source: "flight (1,000 rows)",
  wind: "— none (skip wind correction) —",
  boundary: "— none (keep all clusters) —",
  name: "flight_leaks_300",
  threshold: "300",
  eps: "15",
};

describe("leak detection", () => {
  it("shows the back end's refusal word for word and keeps every choice", async () => {
    const { page } = suite.ui;
    await openProject();
    await labelled(page, "workflow-leaks").click();
    await labelled(page, "leak-thresholdPpmM").fill("5000");
    await labelled(page, "leak-run").click();
    await expect
      .poll(() => labelled(page, "leak-error").textContent())
      .toBe(
        'internal: Leak detection produced no leaks for layer "flight": no rows exceed the threshold (5000.0 ppm·m). Lower `thresholdPpmM` or check the source data has values in the expected range.',
      );
    await page.screenshot({ path: artifactPath("leak-dialog-refused.png") });
    expect(await choices(page)).toStrictEqual({ ...presets, threshold: "5000" });
    expect(await labelled(page, "leak-run").isEnabled()).toBe(true);
    expect(await labelled(page, "leak-detection-dialog").count()).toBe(1);
  });

  it("lists the new leaks layer and restores the last run's choices, also after the project is opened again", async () => {
    const { page } = suite.ui;
    await openProject();
    await labelled(page, "workflow-leaks").click();
    expect(await choices(page)).toStrictEqual(presets);
    await labelled(page, "leak-run").click();
    await expect.poll(() => labelled(page, "leak-detection-dialog").count(), { timeout: 60_000 }).toBe(0);

    const leaksGroup = labelled(page, "layer-group-leaks").locator(".layer-name");
    await expect.poll(() => leaksGroup.allInnerTexts()).toStrictEqual(["flight_leaks_300"]);
    // The page stores the choices once the dialog has closed; its request
    // may land after the layers panel has shown the new layer.
    const stored = async () => JSON.parse((await suite.harness.invoke<string>("ui_dialog_memory_get")) ?? "null")?.leak;
    await expect
      .poll(stored)
      .toMatchObject({ sourceLayerId: 1, windLayerId: null, boundaryLayerId: null, outputName: "flight_leaks_300" });
    await page.screenshot({ path: artifactPath("leak-run-done.png") });

    // Reopened, the dialog shows the run's choices; a change kept by Cancel
    // tells the project's memory apart from the presets.
    await labelled(page, "workflow-leaks").click();
    expect(await choices(page)).toStrictEqual(presets);
    await labelled(page, "leak-dbscanEpsM").fill("20");
    await page.getByRole("button", { name: "Cancel" }).click();

    await projectTrigger(page).click();
    await page.getByRole("menuitem", { name: "Close Project" }).click();
    await openProject();
    await labelled(page, "workflow-leaks").click();
    expect(await choices(page)).toStrictEqual({ ...presets, eps: "20" });
  });
});
