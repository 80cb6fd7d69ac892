// Lateral correction from the menu bar in Chromium against the real back
// end: a layer whose every row lacks its attitude is refused word for word
// with the choices kept, and a surveyed layer is corrected into a new one
// whose figures the window shows.
import { join } from "node:path";
import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import { artifactPath } from "./harness";
import { labelled } from "./layers_panel";
import { freshInterface, openFromLanding, useSuite } from "./suite";
import { editedSurvey, falconPlusCsv, surveyLayer } from "./survey";

// Five rows whose pitch, roll and heading fields are empty.
const withoutAttitude = () =>
  editedSurvey(5, (cells) => {
    cells.fill("", 2, 5);
  });

const sites = { bare: "", surveyed: "" };

const suite = useSuite({
  folder: "korv-lateral-",
  pastGates: true,
  async setUp({ harness, folder }) {
    for (const [name, csv] of [["bare", withoutAttitude()], ["surveyed", falconPlusCsv(1000)]] as const) {
      const dir = join(folder, name);
      await harness.invoke("project_new", { path: dir });
      await surveyLayer(harness, "flight", [[join(folder, `${name}.csv`), csv]]);
      await harness.invoke("project_close");
      sites[name] = dir;
    }
  },
  eachTest: freshInterface,
});

async function openLateral(page: Page, path: string): Promise<void> {
  await openFromLanding(suite.ui, path, "workflow-lateral");
  await labelled(page, "workflow-lateral").click();
}

describe("lateral correction", () => {
  it("shows the refusal of a layer whose rows all lack their attitude, and keeps the choices", async () => {
    const { page } = suite.ui;
    await openLateral(page, sites.bare);
    expect(await labelled(page, "lateral-skip-invalid").isChecked()).toBe(true);
    await labelled(page, "lateral-run").click();
    await expect
      .poll(() => labelled(page, "lateral-error").textContent())
      .toBe(
        'internal: lateral correction: "flight": all 5 row(s) were dropped — every row was missing pitch/roll/heading/altitude or had altitude ≤ 0. Nothing to write.',
      );
    await page.screenshot({ path: artifactPath("lateral-refused.png") });
    expect(await labelled(page, "lateral-source").locator("option:checked").innerText()).toBe("flight (5 rows)");
    expect(await labelled(page, "lateral-output-name").inputValue()).toBe("flight_corrected");
    expect(await labelled(page, "lateral-run").isEnabled()).toBe(true);
    expect(await labelled(page, "lateral-result").count()).toBe(0);
  });

  it("corrects a surveyed layer into a new one and shows its figures", async () => {
    const { page } = suite.ui;
    await openLateral(page, sites.surveyed);
    await labelled(page, "lateral-run").click();
    await expect.poll(() => labelled(page, "lateral-result").textContent(), { timeout: 60_000 }).toMatch(
      /^Corrected 1,000 rows\. Mean shift \d+\.\d\d m \(max \d+\.\d\d m\) toward [NESW]{1,3} \(\d+°\)\.$/,
    );
    const sensorGroup = labelled(page, "layer-group-sensor").locator(".layer-name");
    await expect.poll(() => sensorGroup.allInnerTexts()).toStrictEqual(["flight", "flight_corrected"]);
    expect(await labelled(page, "lateral-correction-dialog").getByRole("button", { name: "Close" }).count()).toBe(1);
    await page.screenshot({ path: artifactPath("lateral-result.png") });
  });
});
