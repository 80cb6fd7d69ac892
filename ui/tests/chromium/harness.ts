// The Chromium test set-up. Each test file starts one korvel-harness (the
// real back end behind HTTP, with a fresh XDG_DATA_HOME of its own) and one
// headless Chromium, then opens pages on it:
//
//   const harness = await startHarness();
//   const browser = await launchBrowser(harness);
//   const ui = await newPage(browser, harness);   // ui.page is a playwright Page
//   await ui.page.goto(harness.baseUrl + "/");    // the page of the embedded table
//   ui.dialogs.push("/chosen/folder");            // the next file dialog's answer
//   ...
//   await ui.close();                             // fails when a request left the machine
//
// In the page, window.__KORV__ has the window shell's shape: commands go to
// POST /invoke; event subscriptions are served from GET /events; file
// dialogs are answered from `ui.dialogs` (recorded in `ui.dialogRequests`)
// and process exit is recorded in `ui.exits`. Every call the page makes is
// kept in window.__korvShimCalls as it is sent, and the name of each
// back-end command in window.__korvShimAnswered once its reply is handed
// to the page.
//
// Chromium runs with a user agent that names Windows, so the front end
// builds tile addresses as http://korv.localhost/tile/…, which the host
// rules send to the harness. Basemap tile servers answer a blank tile; any
// other host is refused and listed in `ui.blocked`.
//
// loadClient(page) adds the front end's own modules (the command client,
// errors, analytics, log bridge, catalogue, store and jobs) and its style
// sheet to a page as window.korvClient, for tests that call them against
// the real back end. openInterface(ui, harness) does so on an empty page of
// the harness's origin and mounts the interface there, so that the page's
// own entry script does not run beside it.
//
// harness.invoke(cmd, args) sends a command from the test itself, for
// set-up; startHarness({ testCommands: true }) adds the test_ rows (such as
// test_warmup_pause {hold}).
import { type ChildProcess, spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { type Browser, type BrowserContext, type Page, chromium } from "playwright-core";
import { expect } from "vitest";

const uiDir = join(import.meta.dirname, "..", "..");

export const supportAddress = process.env.KORV_SUPPORT_ADDRESS ?? "support@ostrel.com";
export const timezone = "UTC";
export const userAgent =
  "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/140.0.0.0 Safari/537.36";

export function artifactPath(name: string): string {
  const dir = process.env.KORV_ARTIFACTS ?? join(uiDir, "test-results");
  mkdirSync(dir, { recursive: true });
  return join(dir, name);
}

export interface Harness {
  baseUrl: string;
  port: number;
  // The harness's own XDG_DATA_HOME, removed by stop().
  dataHome: string;
  logFile: string;
  logLines(): string[];
  // The command's value; a failure rejects with the back end's error.
  invoke<T = unknown>(cmd: string, args?: Record<string, unknown>): Promise<T>;
  stop(): Promise<void>;
}

// Every harness's MCP server binds a free port (see mcp_status for it): a
// fresh data folder would take the program's own port, which harnesses of
// files run side by side and the default-port test would fight over.
// `args` are further flags, such as --issue-tracker-base-url URL.
export async function startHarness(options: { testCommands?: boolean; args?: string[] } = {}): Promise<Harness> {
  const binary = process.env.KORV_HARNESS ?? join(uiDir, "..", "build", "bin", "korvel-harness");
  const parent = process.env.XDG_DATA_HOME ?? tmpdir();
  mkdirSync(parent, { recursive: true });
  const dataHome = mkdtempSync(join(parent, "harness-"));
  mkdirSync(join(dataHome, "com.ostrel.korvel"), { recursive: true });
  writeFileSync(join(dataHome, "com.ostrel.korvel", "mcp.json"), '{"enabled":true,"port":0,"token":"chromium-test"}');
  const args = ["--port", "0", ...(options.testCommands ? ["--test-commands"] : []), ...(options.args ?? [])];
  const child: ChildProcess = spawn(binary, args, {
    stdio: ["ignore", "pipe", "inherit"],
    env: { ...process.env, XDG_DATA_HOME: dataHome, TZ: timezone },
  });
  const baseUrl = await new Promise<string>((resolve, reject) => {
    child.once("error", reject);
    child.once("exit", (code) => reject(new Error(`korvel-harness exited with ${code}`)));
    const lines = createInterface({ input: child.stdout! });
    lines.once("line", (line) => {
      const match = /listening on (http:\/\/\S+)/.exec(line);
      if (match) resolve(match[1]);
      else reject(new Error(`unexpected first line from korvel-harness: ${line}`));
    });
  });
  const logFile = join(dataHome, "com.ostrel.korvel", "logs", "Korvel.log");
  return {
    baseUrl,
    port: Number(new URL(baseUrl).port),
    dataHome,
    logFile,
    logLines() {
      try {
        return readFileSync(logFile, "utf8").split("\n").filter((line) => line !== "");
      } catch {
        return [];
      }
    },
    async invoke<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
      const response = await fetch(`${baseUrl}/invoke`, {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ cmd, args }),
      });
      const envelope = (await response.json()) as { ok: boolean; value?: T; error?: unknown };
      if (!envelope.ok) throw envelope.error;
      return envelope.value as T;
    },
    async stop() {
      child.removeAllListeners("exit");
      const exited = new Promise((resolve) => child.once("exit", resolve));
      child.kill("SIGTERM");
      await exited;
      rmSync(dataHome, { recursive: true, force: true });
    },
  };
}

export function launchBrowser(harness: Harness): Promise<Browser> {
  return chromium.launch({
    executablePath: process.env.KORV_CHROMIUM ?? "/usr/bin/chromium",
    headless: true,
    env: { ...process.env, TZ: timezone },
    args: [
      "--headless=new",
      "--no-sandbox",
      "--use-angle=swiftshader",
      "--enable-unsafe-swiftshader",
      "--lang=en-US",
      `--host-resolver-rules=MAP korv.localhost 127.0.0.1:${harness.port}`,
    ],
  });
}

// The raster basemap servers the map's settings name; they get the blank
// tile. Keep in step with the basemap table.
const basemapHosts = [/(^|\.)tile\.openstreetmap\.org$/, /^mt\d*\.google\.com$/];
const blankTile = readFileSync(join(uiDir, "tests", "data", "blank-256.png"));

export type DialogAnswer = string | string[] | null;

export interface KorvPage {
  page: Page;
  context: BrowserContext;
  // Answers for the next file dialogs, first in first out.
  dialogs: DialogAnswer[];
  dialogRequests: { cmd: string; args: unknown }[];
  exits: unknown[];
  // Addresses on other hosts that were refused.
  blocked: string[];
  // Closes the page and fails the test when a request left the machine.
  close(): Promise<void>;
}

// Stands in for the window shell's bridge (platform/gtk_page.cpp), with
// the same members. Runs in the page before any of its scripts.
function bridgeShim(): void {
  type Callback = (event: { event: string; id: number; payload: unknown }) => void;
  const page = window as unknown as {
    __korvHarness(cmd: string, args: unknown): Promise<unknown>;
    __korvShimCalls: { cmd: string; args: unknown }[];
    __korvShimAnswered: string[];
    __korvSubscribed: () => string[];
  };
  const callbacks = new Map<number, Callback>();
  const subscriptions = new Map<number, { event: string; handler: number }>();
  const heard = new Set<string>();
  const calls: { cmd: string; args: unknown }[] = [];
  const answered: string[] = [];
  let nextCallback = 1;
  let nextEventId = 1;
  let source: EventSource | undefined;
  let opened: Promise<void> | undefined;
  // The id of the last event of each name that reached the page, and the
  // replies waiting for the stream to catch up.
  const lastSeen = new Map<string, number>();
  let wakeUps: Array<() => void> = [];
  // The events with a live subscription, for tests that must not act before
  // the interface listens.
  page.__korvSubscribed = () => [...subscriptions.values()].map((subscription) => subscription.event);

  function dispatch(handler: number, event: string, id: number, payload: string): void {
    callbacks.get(handler)?.({ event, id, payload: JSON.parse(payload) });
  }

  // The harness subscribes a stream before it answers its headers, so once
  // the stream is open no later event is missed.
  function openEvents(): Promise<void> {
    opened ??= new Promise<void>((resolve, reject) => {
      source = new EventSource("/events");
      source.onopen = () => resolve();
      source.onerror = () => reject(new Error("the harness's event stream failed"));
    });
    return opened;
  }

  async function listen(args: { event: string; handler: number }): Promise<number> {
    await openEvents();
    if (!heard.has(args.event)) {
      heard.add(args.event);
      source!.addEventListener(args.event, (message) => {
        for (const [id, subscription] of subscriptions) {
          if (subscription.event === args.event) {
            dispatch(subscription.handler, args.event, id, (message as MessageEvent<string>).data);
          }
        }
        lastSeen.set(args.event, Number((message as MessageEvent<string>).lastEventId));
        const waiting = wakeUps;
        wakeUps = [];
        for (const wake of waiting) wake();
      });
    }
    const id = nextEventId++;
    subscriptions.set(id, { event: args.event, handler: args.handler });
    return id;
  }

  async function invoke(cmd: string, args: Record<string, unknown> = {}): Promise<unknown> {
    calls.push({ cmd, args });
    if (cmd === "plugin:event|listen") return listen(args as { event: string; handler: number });
    if (cmd === "plugin:event|unlisten") {
      subscriptions.delete(Number(args.eventId));
      return null;
    }
    if (cmd === "plugin:dialog|open" || cmd === "plugin:dialog|save" || cmd === "plugin:process|exit") {
      return page.__korvHarness(cmd, args);
    }
    try {
      const response = await fetch("/invoke", {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ cmd, args }),
      });
      const envelope = await response.json();
      await caughtUp(response.headers.get("X-Korv-Events"));
      if (envelope.ok) return envelope.value;
      throw envelope.error;
    } finally {
      answered.push(cmd);
    }
  }

  // The window hands a command's events to the page before its reply; here
  // they come on another connection, so a reply waits (2 s at most) until
  // the stream has brought the events its command emitted, "name=id" each.
  async function caughtUp(marks: string | null): Promise<void> {
    const wanted = (marks ?? "")
      .split(" ")
      .filter((mark) => mark !== "")
      .map((mark) => [mark.slice(0, mark.lastIndexOf("=")), Number(mark.slice(mark.lastIndexOf("=") + 1))] as const)
      .filter(([name]) => heard.has(name));
    const behind = () => wanted.some(([name, id]) => (lastSeen.get(name) ?? 0) < id);
    const until = Date.now() + 2000;
    while (behind() && Date.now() < until) {
      await new Promise<void>((resolve) => {
        wakeUps.push(resolve);
        setTimeout(resolve, 50);
      });
    }
  }

  function registerCallback(callback: Callback): number {
    const id = nextCallback++;
    callbacks.set(id, callback);
    return id;
  }

  function unregisterCallback(id: number): void {
    callbacks.delete(id);
  }

  page.__korvShimCalls = calls;
  page.__korvShimAnswered = answered;
  Object.defineProperty(window, "__KORV__", {
    value: Object.freeze({ invoke, registerCallback, unregisterCallback, dispatch }),
    writable: false,
    configurable: false,
  });
}

export async function newPage(browser: Browser, harness: Harness): Promise<KorvPage> {
  const context = await browser.newContext({
    viewport: { width: 1280, height: 800 },
    userAgent,
    locale: "en-US",
    timezoneId: timezone,
  });
  // Waits for the page's state end as soon as it holds; the limit is for a
  // machine busy with other work.
  context.setDefaultTimeout(90_000);
  const dialogs: DialogAnswer[] = [];
  const dialogRequests: { cmd: string; args: unknown }[] = [];
  const exits: unknown[] = [];
  const blocked: string[] = [];
  const own = new Set([new URL(harness.baseUrl).host, "korv.localhost"]);
  await context.route("**/*", (route) => {
    const url = new URL(route.request().url());
    if (own.has(url.host)) return route.fallback();
    if (basemapHosts.some((host) => host.test(url.hostname))) {
      return route.fulfill({
        status: 200,
        contentType: "image/png",
        headers: { "Access-Control-Allow-Origin": "*" },
        body: blankTile,
      });
    }
    blocked.push(url.href);
    return route.abort("blockedbyclient");
  });
  await context.exposeFunction("__korvHarness", (cmd: string, args: unknown) => {
    if (cmd === "plugin:process|exit") {
      exits.push(args);
      return null;
    }
    dialogRequests.push({ cmd, args });
    if (dialogs.length === 0) throw new Error(`no answer queued for ${cmd}`);
    return dialogs.shift();
  });
  await context.addInitScript(bridgeShim);
  return {
    page: await context.newPage(),
    context,
    dialogs,
    dialogRequests,
    exits,
    blocked,
    async close() {
      await context.close();
      expect(blocked, "requests that left the machine").toStrictEqual([]);
    },
  };
}

interface ClientBundle {
  code: string;
  css: string;
}

const clientEntry = join(uiDir, "tests", "chromium", "client.ts");
const clientBundles = new Map<string, Promise<ClientBundle>>();

// The client modules bundled once per test file and entry, as a classic
// script with its style sheet beside it.
function buildClient(entry: string): Promise<ClientBundle> {
  let bundle = clientBundles.get(entry);
  if (bundle) return bundle;
  bundle = (async () => {
    const { build } = await import("vite");
    const { default: react } = await import("@vitejs/plugin-react");
    const output = await build({
      configFile: false,
      root: uiDir,
      logLevel: "silent",
      mode: "production",
      plugins: [react()],
      // The test runner's NODE_ENV would otherwise pick the development JSX.
      oxc: { jsx: { development: false } },
      define: { "process.env.NODE_ENV": JSON.stringify("production") },
      build: {
        write: false,
        minify: false,
        lib: { entry, formats: ["iife"], name: "korvClient", fileName: "client" },
      },
    });
    const [result] = Array.isArray(output) ? output : [output];
    if (!("output" in result)) throw new Error("the client bundle was not built");
    const script = result.output.find((file) => file.type === "chunk");
    const sheet = result.output.find((file) => file.type === "asset" && file.fileName.endsWith(".css"));
    if (!script || script.type !== "chunk") throw new Error("the client bundle has no script");
    const css = sheet?.type === "asset" ? String(sheet.source) : "";
    return { code: script.code, css };
  })();
  clientBundles.set(entry, bundle);
  return bundle;
}

// The arguments of every `cmd` the page has sent so far.
export function shimCalls(page: Page, cmd: string): Promise<unknown[]> {
  return page.evaluate(
    (name) =>
      (window as unknown as { __korvShimCalls: { cmd: string; args: unknown }[] }).__korvShimCalls
        .filter((call) => call.cmd === name)
        .map((call) => call.args),
    cmd,
  );
}

// How many replies to `cmd` the page has been handed so far.
export function shimAnswered(page: Page, cmd: string): Promise<number> {
  return page.evaluate(
    (name) => (window as unknown as { __korvShimAnswered: string[] }).__korvShimAnswered.filter((answered) => answered === name).length,
    cmd,
  );
}

// `entry` may name a module that adds to client.ts's exports, such as the
// benchmarks' own.
export async function loadClient(page: Page, entry: string = clientEntry): Promise<void> {
  const { code, css } = await buildClient(entry);
  if (css !== "") await page.addStyleTag({ content: css });
  await page.addScriptTag({ content: code });
}

const barePage = '<!doctype html>\n<html lang="en"><head><meta charset="UTF-8"><title>Korvel</title></head><body><div id="root"></div></body></html>';

// An empty page on the harness's origin with the client loaded and the
// interface mounted into #root.
export async function openInterface(ui: KorvPage, harness: Harness): Promise<void> {
  const address = `${harness.baseUrl}/bare.html`;
  await ui.page.unroute(address);
  await ui.page.route(address, (route) => route.fulfill({ status: 200, contentType: "text/html", body: barePage }));
  await ui.page.goto(address);
  await loadClient(ui.page);
  await ui.page.evaluate(() => {
    window.korvClient.mount.mountInterface(document.getElementById("root")!);
  });
  // The terms and tour gates answer first; an action sent before the progress
  // listener subscribes would lose its first events.
  await ui.page.waitForFunction(() =>
    (window as unknown as { __korvSubscribed: () => string[] }).__korvSubscribed().includes("korv://progress"),
  );
}
