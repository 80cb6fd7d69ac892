// The MCP server window against the real server, with a real MCP client
// configured from the copied snippet; and the support request against a
// stand-in issue collector and a refused port, with the ZIP it falls back to.
import { execFileSync } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { type Server, createServer } from "node:http";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { Browser } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { type Harness, type KorvPage, launchBrowser, newPage, openInterface, startHarness } from "./harness";

const mcpClientDir = join(import.meta.dirname, "..", "..", "..", "app", "tests", "mcp_client", "node_modules");
const sdk = join(mcpClientDir, "@modelcontextprotocol", "sdk", "dist", "esm", "client");

let work: string;

beforeAll(() => {
  work = mkdtempSync(join(tmpdir(), "korv-settings-support-"));
});

afterAll(() => {
  rmSync(work, { recursive: true, force: true });
});

interface Session {
  harness: Harness;
  browser: Browser;
  ui: KorvPage;
}

// A harness with an open project, and its interface in a page.
async function openSession(name: string, options: Parameters<typeof startHarness>[0]): Promise<Session> {
  const harness = await startHarness(options);
  await harness.invoke("tos_accept");
  await harness.invoke("onboarding_mark_seen");
  await harness.invoke("project_new", { path: join(work, name) });
  const browser = await launchBrowser(harness);
  const ui = await newPage(browser, harness);
  await openInterface(ui, harness);
  await ui.page.getByLabel("request-support", { exact: true }).waitFor();
  return { harness, browser, ui };
}

async function closeSession(session: Session | undefined): Promise<void> {
  await session?.ui.close();
  await session?.browser.close();
  await session?.harness.stop();
}

describe("MCP server window", () => {
  let session: Session;
  beforeAll(async () => {
    session = await openSession("mcp", {});
    const { page, context } = session.ui;
    await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: session.harness.baseUrl });
    // What the copies wrote, beside the real clipboard.
    await page.evaluate(() => {
      const copies: string[] = [];
      (window as unknown as { __copies: string[] }).__copies = copies;
      const write = navigator.clipboard.writeText.bind(navigator.clipboard);
      navigator.clipboard.writeText = (text: string) => write(text).then(() => void copies.push(text));
    });
  });
  afterAll(() => closeSession(session));

  async function freePort(): Promise<number> {
    const server = createServer();
    await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
    const port = (server.address() as { port: number }).port;
    await new Promise((resolve) => server.close(resolve));
    return port;
  }

  async function listTools(url: string, authorization: string): Promise<number> {
    const { Client } = await import(join(sdk, "index.js"));
    const { StreamableHTTPClientTransport } = await import(join(sdk, "streamableHttp.js"));
    const transport = new StreamableHTTPClientTransport(new URL(url), { requestInit: { headers: { Authorization: authorization } } });
    const client = new Client({ name: "korvel-settings-test", version: "1.0.0" });
    await client.connect(transport);
    try {
      const { tools } = await client.listTools();
      return tools.length;
    } finally {
      await client.close();
    }
  }

  it("moves the server to a port, hands out a working snippet, and a regenerated token refuses the old one", async () => {
    const { page } = session.ui;
    const byLabel = (label: string) => page.getByLabel(label, { exact: true });
    await page.getByRole("button", { name: /Settings/ }).click();
    await byLabel("mcp-server-menu").click();
    await byLabel("mcp-settings-dialog").waitFor();
    const port = await freePort();
    await byLabel("mcp-port").fill(String(port));
    await byLabel("mcp-apply").click();
    await expect.poll(() => byLabel("mcp-state").textContent()).toBe(`running on http://127.0.0.1:${port}/mcp`);

    await byLabel("mcp-copy-snippet").click();
    await expect.poll(() => byLabel("mcp-copy-snippet").textContent()).toBe("Copied");
    const copies = () => page.evaluate(() => (window as unknown as { __copies: string[] }).__copies);
    const snippet = JSON.parse((await copies())[0]) as { mcpServers: { korvel: { url: string; headers: { Authorization: string } } } };
    const { url, headers } = snippet.mcpServers.korvel;
    expect(url).toBe(`http://127.0.0.1:${port}/mcp`);
    expect(await listTools(url, headers.Authorization)).toBe(16);

    await byLabel("mcp-regenerate").click();
    await expect.poll(async () => (await session.harness.invoke<{ token: string }>("mcp_status")).token).not.toBe(
      headers.Authorization.slice("Bearer ".length),
    );
    const refused = await fetch(url, {
      method: "POST",
      headers: { "Content-Type": "application/json", Accept: "application/json, text/event-stream", Authorization: headers.Authorization },
      body: JSON.stringify({ jsonrpc: "2.0", id: 1, method: "tools/list" }),
    });
    expect(refused.status).toBe(401);
  });
});

// The issue collector's two steps: the archive's upload, then the form.
async function startCollector(issueKey: string): Promise<{ server: Server; url: string; paths: string[] }> {
  const paths: string[] = [];
  const server = createServer((request, response) => {
    paths.push(request.url ?? "");
    request.resume();
    request.on("end", () => {
      response.setHeader("Content-Type", "application/json");
      const upload = request.url?.startsWith("/rest/collectors/1.0/tempattachment/");
      response.end(JSON.stringify(upload ? { id: "tmp-1" } : { issueKey }));
    });
  });
  await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
  return { server, url: `http://127.0.0.1:${(server.address() as { port: number }).port}`, paths };
}

async function sendRequest(ui: KorvPage, fields: { name: string; message: string }): Promise<void> {
  const byLabel = (label: string) => ui.page.getByLabel(label, { exact: true });
  await byLabel("request-support").click();
  await byLabel("support-name").fill(fields.name);
  await byLabel("support-message").fill(fields.message);
  await byLabel("support-create").click();
}

const confirmTitle = (ui: KorvPage) => ui.page.locator('[aria-label="confirm-dialog"] .modal-title').textContent();

describe("support request", () => {
  let session: Session;
  let collector: Awaited<ReturnType<typeof startCollector>>;
  beforeAll(async () => {
    collector = await startCollector("KOR-7");
    session = await openSession("ticket", { args: ["--issue-tracker-base-url", collector.url] });
  });
  afterAll(async () => {
    await closeSession(session);
    collector?.server.close();
  });

  it("files a ticket with the collector and shows its key", async () => {
    await sendRequest(session.ui, { name: "Ann", message: "M-77" });
    await expect.poll(() => confirmTitle(session.ui), { timeout: 40_000 }).toBe("Request sent");
    expect(await session.ui.page.getByLabel("confirm-dialog", { exact: true }).textContent()).toContain(
      "Your support request has been filed as KOR-7.",
    );
    expect(collector.paths.some((path) => path.startsWith("/rest/collectors/1.0/tempattachment/"))).toBe(true);
  });
});

describe("support request without a reachable tracker", () => {
  let session: Session;
  beforeAll(async () => {
    // A port nobody listens on any more.
    const server = createServer();
    await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
    const port = (server.address() as { port: number }).port;
    await new Promise((resolve) => server.close(resolve));
    session = await openSession("refused", { args: ["--issue-tracker-base-url", `http://127.0.0.1:${port}`] });
  });
  afterAll(() => closeSession(session));

  it.each([
    { message: "M-77", request: "M-77" },
    { message: "", request: "(no message provided)" },
  ])("saves the diagnostics as a ZIP holding $request", async ({ message, request }) => {
    const { ui } = session;
    await sendRequest(ui, { name: "Ann", message });
    await expect.poll(() => confirmTitle(ui), { timeout: 40_000 }).toBe("Couldn't send request");
    const zip = join(work, `support-${request.length}.zip`);
    ui.dialogs.push(zip);
    await ui.page.getByLabel("confirm-ok", { exact: true }).click();
    await expect.poll(() => confirmTitle(ui), { timeout: 40_000 }).toBe("Diagnostics saved");
    expect(execFileSync("unzip", ["-p", zip, "request.txt"], { encoding: "utf8" })).toContain(request);
    await ui.page.getByLabel("confirm-ok", { exact: true }).click();
  });
});
