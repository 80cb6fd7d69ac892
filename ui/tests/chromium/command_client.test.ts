// The command client and the log bridge in Chromium against the real back
// end, and the set-up's own promises: tiles reach the harness, basemaps get
// the blank tile, nothing else leaves the machine.
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import type { BridgeEvent, ProgressEvent } from "../../src/api";
import { layerSummary } from "../records";
import { loadClient } from "./harness";
import { entryPage, useSuite } from "./suite";

const suite = useSuite({ folder: "korv-client-", eachTest: entryPage });

describe("command client against the back end", () => {
  it("answers, fails, reports progress and unsubscribes as the back end does", async () => {
    await loadClient(suite.ui.page);
    const dirs = [join(suite.folder, "a"), join(suite.folder, "b")];
    const outcome = await suite.ui.page.evaluate(async ([first, second]) => {
      const { api, errors } = window.korvClient;
      const settle = (sent: Promise<unknown>) =>
        sent.then(
          (value) => ({ ok: true as const, value }),
          (error: unknown) => ({ ok: false as const, error }),
        );
      // The events of the project-open job; `started(n)` resolves once n of
      // them were started events, or after 10 s. They come on the event
      // stream, apart from the answer, so they may follow it.
      const openJob = () => {
        const events: ProgressEvent[] = [];
        let wake = () => {};
        const handler = (event: BridgeEvent<ProgressEvent>) => {
          if (event.payload.jobId !== "project-open-phase") return;
          events.push(event.payload);
          wake();
        };
        const started = (n: number) =>
          new Promise<boolean>((resolve) => {
            const check = () => {
              if (events.filter((e) => e.kind === "started").length >= n) resolve(true);
            };
            wake = check;
            check();
            setTimeout(() => resolve(false), 10_000);
          });
        return { events, handler, started };
      };

      const memory = await settle(api.uiDialogMemoryGet());

      const job = openJob();
      const unsubscribe = await api.listen(api.PROGRESS_EVENT, job.handler);
      // The shell numbers subscriptions in the order they are made; the
      // page's own progress listener may hold an earlier one.
      const subscriptionId = (window as unknown as { __korvShimCalls: { cmd: string }[] }).__korvShimCalls.filter(
        (call) => call.cmd === "plugin:event|listen",
      ).length;
      const opened = await api.projectNew(first);
      const allStarted = await job.started(4);

      const layer = await api.layerCreate("Survey A", "sensor");
      const refused = await settle(api.invokeCommand("progress_cancel", {}));
      const normalised = refused.ok ? null : errors.normaliseError(refused.error);

      await unsubscribe();
      const shimCalls = (window as unknown as { __korvShimCalls: { cmd: string; args: unknown }[] }).__korvShimCalls;
      const lastCall = shimCalls[shimCalls.length - 1];
      const seenBefore = job.events.length;
      const probe = openJob();
      await api.listen(api.PROGRESS_EVENT, probe.handler);
      await api.projectNew(second);
      const probeSawEvents = await probe.started(4);

      return {
        memory,
        started: job.events.filter((e) => e.kind === "started").map((e) => (e.kind === "started" ? e.label : "")),
        allStarted,
        opened,
        layer,
        refused,
        normalised,
        lastCall,
        subscriptionId,
        handlerRanAfterUnsubscribe: job.events.length !== seenBefore,
        probeSawEvents,
        version: await api.appVersion(),
      };
    }, dirs);

    expect(outcome.memory).toStrictEqual({
      ok: false,
      error: { kind: "NoActiveProject", message: "no project is currently open" },
    });
    expect(outcome.started.slice(0, 4)).toStrictEqual([
      "Opening database…",
      "Reading schema…",
      "Registering project…",
      "Enumerating layers…",
    ]);
    expect(outcome.allStarted).toBe(true);
    expect(outcome.opened).toStrictEqual({ dir: dirs[0], schemaVersion: 2 });
    expect(outcome.layer).toStrictEqual(layerSummary(1, "sensor", { name: "Survey A" }));
    const reading =
      "invalid args `jobId` for command `progress_cancel`: command progress_cancel missing required key jobId";
    expect(outcome.refused).toStrictEqual({ ok: false, error: reading });
    expect(outcome.normalised).toStrictEqual({ kind: "Unknown", message: reading });
    expect(outcome.lastCall).toStrictEqual({
      cmd: "plugin:event|unlisten",
      args: { event: "korv://progress", eventId: outcome.subscriptionId },
    });
    expect(outcome.probeSawEvents).toBe(true);
    expect(outcome.handlerRanAfterUnsubscribe).toBe(false);
    expect(outcome.version).toBe("0.19.0");
  });
});

describe("log bridge into the application log", () => {
  it("a console warning becomes one WARN line under webview:function@file:line:column", async () => {
    await suite.ui.page.addScriptTag({
      content: 'function doThing() {\n  console.warn("w1");\n}\n//# sourceURL=http://korv.test/probe.js',
    });
    await suite.ui.page.evaluate(() => (window as unknown as { doThing(): void }).doThing());
    const warned = () => suite.harness.logLines().filter((line) => line.endsWith("][WARN] w1"));
    await expect.poll(() => warned().length).toBe(1);
    // A later record has arrived, and no second copy with it.
    await suite.ui.page.evaluate(() => console.warn("w1 sent"));
    await expect.poll(() => suite.harness.logLines().some((line) => line.endsWith("][WARN] w1 sent"))).toBe(true);
    expect(warned()).toHaveLength(1);
    expect(warned()[0]).toMatch(/^\[\d{4}-\d\d-\d\d\]\[\d\d:\d\d:\d\d\]\[webview:doThing@http:\/\/korv\.test\/probe\.js:2:\d+\]\[WARN\] w1$/);
  });
});

describe("test set-up", () => {
  it("answers file dialogs from the test's queue and records process exit", async () => {
    await loadClient(suite.ui.page);
    suite.ui.dialogs.push("/surveys", ["/surveys/a.csv", "/surveys/b.csv"]);
    const answers = await suite.ui.page.evaluate(async () => {
      const { api } = window.korvClient;
      const folder = await api.openDialog({ directory: true });
      const files = await api.openDialog({ multiple: true, filters: [{ name: "CSV", extensions: ["csv"] }] });
      const none = await api.saveDialog({ defaultPath: "a.kml" }).catch((error: Error) => error.message);
      await api.exitProcess();
      return { folder, files, none };
    });
    expect(answers.folder).toBe("/surveys");
    expect(answers.files).toStrictEqual(["/surveys/a.csv", "/surveys/b.csv"]);
    expect(answers.none).toContain("no answer queued for plugin:dialog|save");
    expect(suite.ui.dialogRequests.map((request) => request.cmd)).toStrictEqual([
      "plugin:dialog|open",
      "plugin:dialog|open",
      "plugin:dialog|save",
    ]);
    expect(suite.ui.dialogRequests[1].args).toStrictEqual({
      options: { directory: false, multiple: true, filters: [{ name: "CSV", extensions: ["csv"] }] },
    });
    expect(suite.ui.exits).toStrictEqual([{ code: 0 }]);
  });

  it("sends tiles to the harness, answers basemaps with the blank tile and refuses any other host", async () => {
    const answers = await suite.ui.page.evaluate(async () => {
      const tile = await fetch("http://korv.localhost/tile/1/value/0/0/0.mvt");
      const basemap = await fetch("https://tile.openstreetmap.org/1/0/0.png");
      const image = new Image();
      image.crossOrigin = "anonymous";
      image.src = "https://mt1.google.com/vt/lyrs=s&x=0&y=0&z=1";
      await image.decode();
      const elsewhere = await fetch("https://example.org/x").then(
        () => "answered",
        () => "refused",
      );
      return {
        tile: { status: tile.status, body: await tile.text() },
        basemap: { status: basemap.status, type: basemap.headers.get("content-type") },
        image: [image.naturalWidth, image.naturalHeight],
        elsewhere,
      };
    });
    expect([404, 500]).toContain(answers.tile.status);
    expect(answers.tile.body).toMatch(/^(tile error: |not a tile URI: )/);
    expect(answers.basemap).toStrictEqual({ status: 200, type: "image/png" });
    expect(answers.image).toStrictEqual([256, 256]);
    expect(answers.elsewhere).toBe("refused");
    expect(suite.ui.blocked.splice(0)).toStrictEqual(["https://example.org/x"]);
  });
});
