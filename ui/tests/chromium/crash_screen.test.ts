// The entry page's crash screen, on the real page from the embedded table.
// The main script is swapped per case to make it fail in each way.
import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import { type KorvPage, artifactPath, supportAddress } from "./harness";
import { blankPage, useSuite } from "./suite";

const mainScript = "**/assets/index-*.js";
const notRendered = [
  "The application did not render.",
  "The window loaded but the interface never appeared. See the application log for details.",
];

const suite = useSuite();

// Page time stands still from here on and moves only by runFor.
async function stopClock(page: Page): Promise<void> {
  const start = new Date("2026-01-01T08:00:00Z");
  await page.clock.install({ time: start });
  await page.clock.pauseAt(new Date(start.getTime() + 1_000));
}

// Loads the entry page with the main script's body replaced (or the request
// aborted), under a fake clock that only moves when the test says so.
async function openWith(script: string | "abort"): Promise<{ ui: KorvPage; page: Page; scriptUrl: string }> {
  const ui = await blankPage(suite);
  const page = ui.page;
  let scriptUrl = "";
  await page.route(mainScript, (route) => {
    scriptUrl = route.request().url();
    return script === "abort"
      ? route.abort()
      : route.fulfill({ status: 200, contentType: "text/javascript", body: script });
  });
  await stopClock(page);
  await page.goto(suite.harness.baseUrl + "/");
  return { ui, page, scriptUrl };
}

const screens = (page: Page) => page.locator("#root > pre");

async function screenLines(page: Page): Promise<string[]> {
  await expect.poll(() => screens(page).count()).toBe(1);
  return ((await screens(page).textContent()) ?? "").split("\n");
}

function expectFrame(lines: string[]): void {
  expect(lines.slice(0, 2)).toEqual(["Korvel failed to start.", ""]);
  expect(lines.slice(-2)).toEqual(["", `Please send this message to ${supportAddress}.`]);
}

describe("crash screen", () => {
  it("shows a thrown error with its message, location and stack", async () => {
    const { ui, page, scriptUrl } = await openWith('// main\nthrow new Error("boom");\n');
    const lines = await screenLines(page);
    expectFrame(lines);
    expect(lines[2]).toBe("Uncaught Error: boom");
    expect(lines[3]).toBe("");
    expect(lines[4]).toBe(`${scriptUrl}:2:7`);
    expect(lines[5]).toBe("");
    expect(lines[6]).toBe("Error: boom");
    expect(lines[7]).toMatch(new RegExp(`^\\s+at ${scriptUrl.replace(/[.?*+^$()[\]{}|\\/]/g, "\\$&")}:2:7`));
    const style = await screens(page).evaluate((pre) => {
      const s = getComputedStyle(pre);
      return { whiteSpace: s.whiteSpace, background: s.backgroundColor, color: s.color, margin: s.margin };
    });
    expect(style).toEqual({ whiteSpace: "pre-wrap", background: "rgb(30, 30, 30)", color: "rgb(245, 245, 245)", margin: "0px" });
    await page.screenshot({ path: artifactPath("crash-screen.png") });
    await ui.close();
  });

  it.each([
    {
      name: "without a file name the detail is the stack alone",
      script: 'const error = new Error("quiet"); window.dispatchEvent(new ErrorEvent("error", { message: "quiet", error }));',
      title: "quiet",
      detailStart: ["Error: quiet"],
    },
    {
      name: "an event without a message is a script error",
      script: 'window.dispatchEvent(new ErrorEvent("error", {}));',
      title: "Script error",
      detailStart: [""],
    },
    {
      name: "a rejection with a text shows the text",
      script: 'Promise.reject("nope");',
      title: "Unhandled promise rejection",
      detailStart: ["nope"],
    },
    {
      name: "a rejection with an error shows its stack",
      script: 'Promise.reject(new Error("later"));',
      title: "Unhandled promise rejection",
      detailStart: ["Error: later"],
    },
  ])("$name", async ({ script, title, detailStart }) => {
    const { ui, page } = await openWith(script);
    const lines = await screenLines(page);
    expectFrame(lines);
    expect(lines.slice(2, 4)).toEqual([title, ""]);
    expect(lines.slice(4, 4 + detailStart.length)).toEqual(detailStart);
    if (detailStart[0] !== "") expect(lines[4]).not.toContain(".js:");
    await ui.close();
  });

  it("a script that fails to load shows 'did not render' 10 s after load, not before", async () => {
    const { ui, page } = await openWith("abort");
    await page.clock.runFor(9_999);
    expect(await page.locator("#root").textContent()).toBe("");
    await page.clock.runFor(1);
    const lines = await screenLines(page);
    expectFrame(lines);
    expect(lines.slice(2, 7)).toEqual([notRendered[0], "", notRendered[1], "", `Please send this message to ${supportAddress}.`]);
    await ui.close();
  });

  it("two failures show only the first", async () => {
    const { ui, page } = await openWith(
      'window.dispatchEvent(new ErrorEvent("error", { message: "first" })); Promise.reject("second"); throw new Error("third");',
    );
    await page.clock.runFor(10_000);
    const lines = await screenLines(page);
    expect(lines[2]).toBe("first");
    expect(lines.join("\n")).not.toMatch(/second|third|did not render/);
    await ui.close();
  });

  it("a mounted interface is never covered", async () => {
    const { ui, page } = await openWith(
      'document.getElementById("root").appendChild(document.createElement("main")); Promise.reject("late"); throw new Error("late");',
    );
    await page.clock.runFor(10_000);
    expect(await screens(page).count()).toBe(0);
    expect(await page.locator("#root > *").count()).toBe(1);
    await ui.close();
  });
});

describe("entry page from the embedded table", () => {
  it("loads its script and style sheet and mounts the interface, so no crash screen follows", async () => {
    const ui = await blankPage(suite);
    const page = ui.page;
    const types = new Map<string, string>();
    page.on("response", (response) => {
      types.set(new URL(response.url()).pathname, `${response.status()} ${response.headers()["content-type"]}`);
    });
    const errors: string[] = [];
    page.on("pageerror", (error) => errors.push(error.message));
    await stopClock(page);
    await page.goto(suite.harness.baseUrl + "/");
    expect(await page.title()).toBe("Korvel");
    expect(await page.evaluate(() => document.head.querySelector("script")?.src)).toBe("");
    const loaded = [...types.entries()].filter(([path]) => path.startsWith("/assets/"));
    expect(loaded.map(([path, type]) => `${path.endsWith(".js") ? "js" : "css"} ${type}`).sort()).toEqual([
      "css 200 text/css",
      "js 200 text/javascript",
    ]);
    expect(await page.evaluate(() => getComputedStyle(document.body).backgroundColor)).toBe("rgb(250, 250, 250)");
    expect(errors).toEqual([]);

    await page.clock.runFor(10_000);
    expect(await screens(page).count()).toBe(0);
    expect(await page.locator("#root > .landing").count()).toBe(1);
    await page.screenshot({ path: artifactPath("entry-page.png") });
    await ui.close();
  });

  it("serves the glyphs and pictures the map and dialogs ask for", async () => {
    const ui = await blankPage(suite);
    const page = ui.page;
    await page.goto(suite.harness.baseUrl + "/");
    const answers = await page.evaluate(async () => {
      const paths = [
        "/glyphs/Open%20Sans%20Regular/0-255.pbf",
        "/app-icon.png",
        "/onboarding/SensorX_Sniffer.webp",
        "/glyphs/Open%20Sans%20Regular/256-511.pbf",
      ];
      return Promise.all(
        paths.map(async (path) => {
          const response = await fetch(path);
          const bytes = new Uint8Array(await response.arrayBuffer());
          return { path, status: response.status, type: response.headers.get("content-type"), head: Array.from(bytes.slice(0, 4)) };
        }),
      );
    });
    expect(answers.map(({ status, type }) => `${status} ${type}`)).toEqual([
      "200 application/x-protobuf",
      "200 image/png",
      "200 image/webp",
      "200 text/html",
    ]);
    expect(answers[1].head).toEqual([0x89, 0x50, 0x4e, 0x47]);
    expect(answers[2].head).toEqual([0x52, 0x49, 0x46, 0x46]);
    const size = await page.evaluate(async () => {
      const image = new Image();
      image.src = "/onboarding/Falcon_Plus.webp";
      await image.decode();
      return [image.naturalWidth, image.naturalHeight];
    });
    expect(size).toEqual([514, 833]);
    await ui.close();
  });
});
