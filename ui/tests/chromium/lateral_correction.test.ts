// Lateral correction from the menu bar in Chromium against the real back
// end: a layer whose every row lacks its attitude is refused word for word
// with the choices kept, and a surveyed layer is corrected into a new one
// whose figures the window shows.
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { Page } from "playwright-core";
import type { Browser } from "playwright-core";
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { type Harness, type KorvPage, artifactPath, launchBrowser, newPage, openInterface, startHarness } from "./harness";
import { falconPlusCsv, falconPlusTemplate } from "./survey";

let harness: Harness;
let browser: Browser;
let ui: KorvPage;
let projects: string;

// Five rows whose pitch, roll and heading fields are empty.
const withoutAttitude = () =>
  falconPlusCsv(5)
    .split("\n")
    .map((line, index) => (index === 0 || line === "" ? line : line.replace(/^([^,]*,[^,]*),[^,]*,[^,]*,[^,]*,/, "$1,,,,")))
    .join("\n");

async function makeSite(name: string, csv: string): Promise<string> {
  const dir = join(projects, name);
  await harness.invoke("project_new", { path: dir });
  const path = join(projects, `${name}.csv`);
  writeFileSync(path, csv);
  const layer = await harness.invoke<{ id: number }>("layer_create", { name: "flight", kind: "sensor" });
  await harness.invoke("ingest_csv", { layerId: layer.id, path, templateName: falconPlusTemplate, prewarm: false });
  await harness.invoke("project_close");
  return dir;
}

let bare: string;
let surveyed: string;

beforeAll(async () => {
  harness = await startHarness();
  await harness.invoke("tos_accept");
  await harness.invoke("onboarding_mark_seen");
  browser = await launchBrowser(harness);
  projects = mkdtempSync(join(tmpdir(), "korv-lateral-"));
  bare = await makeSite("bare", withoutAttitude());
  surveyed = await makeSite("surveyed", falconPlusCsv(1000));
});

afterAll(async () => {
  await browser?.close();
  await harness?.stop();
  rmSync(projects, { recursive: true, force: true });
});

beforeEach(async () => {
  await harness.invoke("project_close");
  ui = await newPage(browser, harness);
  await openInterface(ui, harness);
});

afterEach(async () => {
  await ui.close();
});

const byLabel = (page: Page, label: string) => page.locator(`[aria-label="${label}"]`);

async function openLateral(page: Page, path: string): Promise<void> {
  ui.dialogs.push(path);
  await byLabel(page, "landing-open-project").click();
  await expect.poll(() => byLabel(page, "workflow-lateral").isEnabled()).toBe(true);
  await byLabel(page, "workflow-lateral").click();
}

describe("lateral correction", () => {
  it("shows the refusal of a layer whose rows all lack their attitude, and keeps the choices", async () => {
    const { page } = ui;
    await openLateral(page, bare);
    expect(await byLabel(page, "lateral-skip-invalid").isChecked()).toBe(true);
    await byLabel(page, "lateral-run").click();
    await expect
      .poll(() => byLabel(page, "lateral-error").textContent())
      .toBe(
        'internal: lateral correction: "flight": all 5 row(s) were dropped — every row was missing pitch/roll/heading/altitude or had altitude ≤ 0. Nothing to write.',
      );
    await page.screenshot({ path: artifactPath("lateral-refused.png") });
    expect(await byLabel(page, "lateral-source").locator("option:checked").innerText()).toBe("flight (5 rows)");
    expect(await byLabel(page, "lateral-output-name").inputValue()).toBe("flight_corrected");
    expect(await byLabel(page, "lateral-run").isEnabled()).toBe(true);
    expect(await byLabel(page, "lateral-result").count()).toBe(0);
  });

  it("corrects a surveyed layer into a new one and shows its figures", async () => {
    const { page } = ui;
    await openLateral(page, surveyed);
    await byLabel(page, "lateral-run").click();
    await expect.poll(() => byLabel(page, "lateral-result").textContent(), { timeout: 60_000 }).toMatch(
      /^Corrected 1,000 rows\. Mean shift \d+\.\d\d m \(max \d+\.\d\d m\) toward [NESW]{1,3} \(\d+°\)\.$/,
    );
    const sensorGroup = byLabel(page, "layer-group-sensor").locator(".layer-name");
    await expect.poll(() => sensorGroup.allInnerTexts()).toStrictEqual(["flight", "flight_corrected"]);
    expect(await byLabel(page, "lateral-correction-dialog").getByRole("button", { name: "Close" }).count()).toBe(1);
    await page.screenshot({ path: artifactPath("lateral-result.png") });
  });
});
