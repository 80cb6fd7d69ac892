// Starts korvel-harness and headless Chromium for one test file.
import { type ChildProcess, spawn } from "node:child_process";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { type Browser, type Page, chromium } from "playwright-core";

const uiDir = join(import.meta.dirname, "..", "..");

export const supportAddress = process.env.KORV_SUPPORT_ADDRESS ?? "support@ostrel.com";

export function artifactPath(name: string): string {
  const dir = process.env.KORV_ARTIFACTS ?? join(uiDir, "test-results");
  mkdirSync(dir, { recursive: true });
  return join(dir, name);
}

export interface Harness {
  baseUrl: string;
  stop(): Promise<void>;
}

export async function startHarness(): Promise<Harness> {
  const binary = process.env.KORV_HARNESS ?? join(uiDir, "..", "build", "bin", "korvel-harness");
  const child: ChildProcess = spawn(binary, ["--port", "0"], { stdio: ["ignore", "pipe", "inherit"] });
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
  return {
    baseUrl,
    async stop() {
      child.removeAllListeners("exit");
      const exited = new Promise((resolve) => child.once("exit", resolve));
      child.kill("SIGTERM");
      await exited;
    },
  };
}

export function launchBrowser(): Promise<Browser> {
  return chromium.launch({
    executablePath: process.env.KORV_CHROMIUM ?? "/usr/bin/chromium",
    headless: true,
    args: ["--headless=new", "--no-sandbox"],
  });
}

// Stands in for the window shell's bridge: commands go to POST /invoke and
// events come from GET /events, as the back end answers in the window.
function bridgeShim(): void {
  type Listener = (payload: unknown) => void;
  const listeners = new Map<number, { event: string; listener: Listener }>();
  let nextId = 1;
  let source: EventSource | undefined;
  const heard = new Set<string>();

  function listenTo(event: string): void {
    source ??= new EventSource("/events");
    if (heard.has(event)) return;
    heard.add(event);
    source.addEventListener(event, (message) => {
      const payload = JSON.parse((message as MessageEvent<string>).data);
      for (const entry of listeners.values()) if (entry.event === event) entry.listener(payload);
    });
  }

  (window as unknown as { __KORV__: unknown }).__KORV__ = {
    async invoke(cmd: string, args: unknown = {}) {
      const response = await fetch("/invoke", {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ cmd, args }),
      });
      const envelope = await response.json();
      if (!envelope.ok) throw envelope.error;
      return envelope.value;
    },
    registerCallback(event: string, listener: Listener): number {
      const id = nextId++;
      listeners.set(id, { event, listener });
      listenTo(event);
      return id;
    },
    dispatch(id: number, payload: unknown): void {
      listeners.get(id)?.listener(payload);
    },
  };
}

export async function newPage(browser: Browser): Promise<Page> {
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  await page.addInitScript(bridgeShim);
  return page;
}
