// An assistant opens another project through the MCP server while the page
// shows one: the page follows to the new project's layers.
import { join } from "node:path";
import { expect, it } from "vitest";
import { openInterface } from "./harness";
import { blankPage, useSuite } from "./suite";
import { makeProject } from "./survey";

const suite = useSuite({ folder: "korv-project-changed-", pastGates: true });

interface McpStatus {
  running: boolean;
  boundAddr: string | null;
  token: string;
}

async function mcpTool(name: string, args: unknown): Promise<{ isError: boolean; content: { text: string }[] }> {
  let status = await suite.harness.invoke<McpStatus>("mcp_status");
  for (let attempt = 0; !status.running && attempt < 200; attempt++) {
    await new Promise((resolve) => setTimeout(resolve, 25));
    status = await suite.harness.invoke<McpStatus>("mcp_status");
  }
  const response = await fetch(status.boundAddr!, {
    method: "POST",
    headers: { "Content-Type": "application/json", Authorization: `Bearer ${status.token}` },
    body: JSON.stringify({ jsonrpc: "2.0", id: 1, method: "tools/call", params: { name, arguments: args } }),
  });
  return ((await response.json()) as { result: { isError: boolean; content: { text: string }[] } }).result;
}

it("shows the new project's layers after a tool opened it", async () => {
  const { harness, folder } = suite;
  const first = join(folder, "first-site");
  const second = join(folder, "second-site");
  await makeProject(harness, first, 20);
  await harness.invoke("project_new", { path: second });
  await harness.invoke("layer_create", { name: "Second wind", kind: "wind" });
  await harness.invoke("layer_create", { name: "Second survey", kind: "sensor" });
  await harness.invoke("project_open", { path: first });

  // Closed with the file.
  const ui = await blankPage(suite);
  suite.ui = ui;
  await openInterface(ui, harness);
  const layerNames = () =>
    ui.page.evaluate(() => window.korvClient.store.AppStore.getState().layers.map((layer) => layer.name));
  await expect.poll(layerNames).toStrictEqual(["Survey"]);

  const opened = await mcpTool("project_open", { name: "second-site" });
  expect(opened.isError, opened.content[0].text).toBe(false);
  await expect.poll(layerNames).toStrictEqual(["Second wind", "Second survey"]);
  const active = await ui.page.evaluate(() => window.korvClient.store.AppStore.getState().active);
  expect(active?.dir).toBe(JSON.parse(opened.content[0].text).dir);
});
