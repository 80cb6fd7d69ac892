// "Detect survey lines" cancelled from the progress window in Chromium
// against the real back end, on a one-file layer of two million points that
// the back end reads for a while before it announces the job: the Cancel
// pressed before the announcement goes with it, and the run ends
// "cancelled" soon after, writing no layer.
import { execFileSync } from "node:child_process";
import { join } from "node:path";
import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import { artifactPath } from "./harness";
import { labelled } from "./layers_panel";
import { freshInterface, openFromLanding, useSuite } from "./suite";
import { falconPlusTemplate } from "./survey";

// The benchmarks' survey generator: two million readings of lawnmower lines
// in one file, whose survey lines take longer to find than the rows to read.
const generator = process.env.KORV_GEN ?? join(import.meta.dirname, "..", "..", "..", "build", "bench", "gen", "korv-gen");

const suite = useSuite({
  folder: "korv-tracks-",
  pastGates: true,
  project: "site",
  async setUp({ harness, folder }) {
    const path = join(folder, "flight.csv");
    execFileSync(generator, ["sensor", path, "--rows", "2000000"]);
    const { id } = await harness.invoke<{ id: number }>("layer_create", { name: "flight", kind: "sensor" });
    await harness.invoke("ingest_csv", { layerId: id, path, templateName: falconPlusTemplate, prewarm: false });
    await harness.invoke("project_close");
  },
  eachTest: freshInterface,
  timeout: 300_000,
});

// The page's own subscription to the events of the survey lines' job, each
// with the time it came.
async function recordJobEvents(page: Page): Promise<() => Promise<{ kind: string; message?: string; at: number }[]>> {
  await page.evaluate(() => {
    const seen: { kind: string; message?: string; at: number }[] = [];
    (window as unknown as { jobEvents: typeof seen }).jobEvents = seen;
    let job: string | null = null;
    const source = new EventSource("/events");
    source.addEventListener("korv://progress", (message) => {
      const event = JSON.parse((message as MessageEvent<string>).data) as {
        kind: string;
        jobId: string;
        label?: string;
        message?: string;
      };
      if (event.kind === "started" && event.label?.startsWith("Detecting survey lines")) job = event.jobId;
      if (event.jobId === job) seen.push({ kind: event.kind, message: event.message, at: Date.now() });
    });
  });
  return () => page.evaluate(() => (window as unknown as { jobEvents: { kind: string; message?: string; at: number }[] }).jobEvents);
}

describe("detect survey lines", () => {
  it("ends cancelled soon after a Cancel pressed before the job was announced, and writes nothing", async () => {
    const { page } = suite.ui;
    await openFromLanding(suite.ui, suite.project, "workflow-survey-lines");
    const layersBefore = await suite.harness.invoke("layer_list");
    const events = await recordJobEvents(page);
    await labelled(page, "workflow-survey-lines").click();
    await labelled(page, "track-seg-run").click();
    const cancel = page.locator('[aria-label^="progress-cancel-"]');
    await cancel.click();
    const pressed = await page.evaluate(() => Date.now());
    await expect.poll(() => labelled(page, "track-seg-error").textContent(), { timeout: 60_000 }).toBe("cancelled");
    await page.screenshot({ path: artifactPath("track-segmentation-cancelled.png") });
    const seen = await events();
    const started = seen.find((event) => event.kind === "started");
    const done = seen.find((event) => event.kind === "done");
    expect(started, "the job was announced").toBeDefined();
    expect(started!.at, "the Cancel came before the announcement").toBeGreaterThanOrEqual(pressed);
    expect(done?.message).toBe("cancelled");
    expect(done!.at - Math.max(pressed, started!.at)).toBeLessThanOrEqual(2000);
    expect(await suite.harness.invoke("layer_list")).toStrictEqual(layersBefore);
  }, 120_000);
});
