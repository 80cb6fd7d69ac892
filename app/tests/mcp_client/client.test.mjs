// A real MCP client against korvel-harness: the SDK's Client over its
// streamable HTTP transport, configured as a user would, from mcp_status.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import { mkdtempSync, mkdirSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { basename, join } from "node:path";
import { createInterface } from "node:readline";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";
import AjvModule from "ajv";

const Ajv = AjvModule.default ?? AjvModule;
const binDir = join(import.meta.dirname, "..", "..", "..", "build", "bin");
const binary = process.env.KORV_HARNESS ?? join(binDir, "korvel-harness");
const fixtureWriter = process.env.KORV_FIXTURE_PROJECT ?? join(binDir, "korvel-fixture-project");

let harness;
let baseUrl;
let dataHome;

async function invoke(cmd, args = {}) {
  const response = await fetch(`${baseUrl}/invoke`, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ cmd, args }),
  });
  return response.json();
}

// The server starts in the background after set-up.
async function runningStatus() {
  for (let attempt = 0; attempt < 200; attempt++) {
    const answer = await invoke("mcp_status");
    assert.equal(answer.ok, true, JSON.stringify(answer));
    if (answer.value.running || answer.value.lastError) return answer.value;
    await new Promise((resolve) => setTimeout(resolve, 25));
  }
  throw new Error("the MCP server did not start");
}

function connectAs(boundAddr, token) {
  const transport = new StreamableHTTPClientTransport(new URL(boundAddr), {
    requestInit: { headers: { Authorization: `Bearer ${token}` } },
  });
  const client = new Client({ name: "korvel-test", version: "1.0.0" });
  return { client, transport };
}

// The fixture project written anew under `name`, opened as the window opens it.
async function openFixtureProject(name) {
  const projectDir = join(dataHome, name);
  const written = spawnSync(fixtureWriter, [projectDir], { encoding: "utf8" });
  assert.equal(written.status, 0, written.stderr);
  const opened = await invoke("project_open", { path: projectDir });
  assert.equal(opened.ok, true, JSON.stringify(opened));
  return projectDir;
}

async function connectedClient() {
  const status = await runningStatus();
  const { client, transport } = connectAs(status.boundAddr, status.token);
  await client.connect(transport);
  return client;
}

before(async () => {
  // A fresh data folder whose server takes a free port.
  dataHome = mkdtempSync(join(tmpdir(), "korv-mcp-client-"));
  mkdirSync(join(dataHome, "com.ostrel.korvel"));
  writeFileSync(join(dataHome, "com.ostrel.korvel", "mcp.json"), '{"enabled":true,"port":0,"token":"unused-until-regenerated"}');
  harness = spawn(binary, ["--port", "0"], {
    env: { ...process.env, XDG_DATA_HOME: dataHome },
    stdio: ["ignore", "pipe", "inherit"],
  });
  baseUrl = await new Promise((resolve, reject) => {
    harness.once("exit", (code) => reject(new Error(`korvel-harness exited with ${code}`)));
    createInterface({ input: harness.stdout }).once("line", (line) => {
      const match = /listening on (http:\/\/\S+)/.exec(line);
      if (match) resolve(match[1]);
      else reject(new Error(`unexpected first line: ${line}`));
    });
  });
  // A token of the real form, as the settings dialog would show it.
  const renewed = await invoke("mcp_regenerate_token");
  assert.equal(renewed.ok, true, JSON.stringify(renewed));
});

after(() => {
  harness?.kill("SIGTERM");
  if (dataHome) rmSync(dataHome, { recursive: true, force: true });
});

test("an SDK client initialises, pings and lists the tools", async () => {
  const status = await runningStatus();
  assert.equal(status.token.length, 43);
  assert.match(status.boundAddr, /^http:\/\/127\.0\.0\.1:\d+\/mcp$/);
  const { client, transport } = connectAs(status.boundAddr, status.token);
  const errors = [];
  client.onerror = (error) => errors.push(error);
  await client.connect(transport);
  assert.equal(transport.protocolVersion, "2025-06-18");
  assert.deepEqual(client.getServerVersion(), { name: "korvel", version: "0.1.0" });
  await client.ping();
  const { tools } = await client.listTools();
  assert.equal(tools.length, 16);
  for (const tool of tools) {
    assert.doesNotThrow(() => new Ajv({ strict: true }).compile(tool.inputSchema), tool.name);
  }
  // A name no tool has is a protocol error, not a result.
  await assert.rejects(client.callTool({ name: "no_such_tool" }), /unknown tool: no_such_tool/);
  await client.close();
  assert.deepEqual(errors, []);
});

test("a wrong token makes connect fail", async () => {
  const status = await runningStatus();
  const { client, transport } = connectAs(status.boundAddr, "x".repeat(43));
  await assert.rejects(client.connect(transport));
});

test("each project, layer, listing and sampling tool answers once through the SDK", async () => {
  // Layer 1 "S" (sensor), layer 2 "W" (wind).
  const projectDir = await openFixtureProject("Client-Site");
  const client = await connectedClient();
  const calls = [
    ["project_info", {}],
    ["project_open", { name: basename(projectDir).toLowerCase() }],
    ["prewarm_tiles", {}],
    ["list_layers", {}],
    ["list_layer_files", { layerId: 1 }],
    ["layer_bbox", { layerId: 1 }],
    ["layer_columns", { layerId: 1 }],
    ["list_templates", {}],
    ["list_algorithms", {}],
    ["layer_value_quantiles", { layerId: 1 }],
    ["layer_sample_rows", { layerId: 1, n: 2 }],
    ["layer_wind_geojson", { layerId: 2 }],
  ];
  const values = {};
  for (const [name, args] of calls) {
    const result = await client.callTool({ name, arguments: args });
    assert.equal(result.isError, false, `${name}: ${JSON.stringify(result)}`);
    const value = JSON.parse(result.content[0].text);
    const isObject = value !== null && typeof value === "object" && !Array.isArray(value);
    assert.equal("structuredContent" in result, isObject, name);
    if (isObject) assert.deepEqual(result.structuredContent, value, name);
    values[name] = value;
  }
  await client.close();
  assert.equal(values.project_info.isOpen, true);
  assert.equal(values.project_open.schemaVersion, 2);
  assert.deepEqual(
    values.list_layers.map((layer) => [layer.id, layer.kind, layer.name, layer.rowCount]),
    [
      [1, "sensor", "S", 3],
      [2, "wind", "W", 2],
      [3, "sensor", "Survey", 2715],
      [4, "plumes", "Plumes", 2],
    ],
  );
  assert.equal(values.prewarm_tiles.layers, 2);
  assert.deepEqual(values.layer_columns.extras, ["gas", "note", "q"]);
  assert.equal(values.layer_sample_rows.length, 2);
  assert.equal(values.list_algorithms.length, 4);
  assert.equal(values.layer_wind_geojson.features.length, 2);
});

test("each analysis run tool answers once through the SDK", async () => {
  // Layer 3 "Survey" (sensor) with layer 2 "W" and layer 4 "Plumes" give
  // every run what it needs.
  await openFixtureProject("Run-Site");
  const client = await connectedClient();
  const calls = [
    ["run_lateral_correction", { sourceLayerId: 3 }],
    ["run_leak_detection", { sourceLayerId: 3 }],
    ["run_plume_q", { sourceLayerId: 3, windLayerId: 2, plumeLayerId: 4 }],
    ["run_track_segmentation", { sourceLayerId: 3 }],
  ];
  const values = {};
  for (const [name, args] of calls) {
    // A run answers only when it ends: a big survey needs a long time-out.
    const result = await client.callTool({ name, arguments: args }, undefined, { timeout: 120_000 });
    assert.equal(result.isError, false, `${name}: ${JSON.stringify(result)}`);
    const value = JSON.parse(result.content[0].text);
    assert.equal(typeof result.structuredContent, "object", name);
    assert.equal(Array.isArray(result.structuredContent), false, name);
    assert.deepEqual(result.structuredContent, value, name);
    values[name] = value;
  }
  const listed = await client.callTool({ name: "list_layers", arguments: {} });
  await client.close();
  assert.equal(listed.isError, false, JSON.stringify(listed));
  const layers = JSON.parse(listed.content[0].text);
  assert.deepEqual(
    layers.slice(4).map((layer) => [layer.id, layer.kind, layer.name, layer.rowCount]),
    [
      [values.run_lateral_correction.outputLayerId, "sensor", "Survey_corrected", values.run_lateral_correction.rowCount],
      [values.run_leak_detection.outputLayerId, "leaks", "Survey_leaks_300", values.run_leak_detection.leakCount],
      [values.run_track_segmentation.outputLayerId, "sensor", "Survey_tracks", values.run_track_segmentation.rowCount],
    ],
  );
  assert.deepEqual(
    values.run_plume_q.shapes.map((shape) => [shape.name, typeof shape.qKgPerHour, typeof shape.error]),
    [
      ["plume", "number", "object"],
      ["point", "object", "string"],
    ],
  );
});

// The window reloads the recent list when it hears of a project opened by an
// assistant; the list it reads then must already have that project first.
test("project_open tells the window only after the recent list is written", async () => {
  const first = await openFixtureProject("Order-First");
  const second = await openFixtureProject("Order-Second");
  const client = await connectedClient();
  const events = new AbortController();
  const response = await fetch(`${baseUrl}/events`, { signal: events.signal });
  const reader = response.body.pipeThrough(new TextDecoderStream()).getReader();
  let buffered = "";
  const seen = [];
  // Each change event's dir and the recent list's first entry just after it.
  const listening = (async () => {
    for (;;) {
      const { value, done } = await reader.read().catch(() => ({ done: true }));
      if (done) return;
      buffered += value;
      for (let end = buffered.indexOf("\n\n"); end >= 0; end = buffered.indexOf("\n\n")) {
        const frame = buffered.slice(0, end);
        buffered = buffered.slice(end + 2);
        if (!frame.includes("event: korv://project-changed")) continue;
        const data = JSON.parse(/^data: (.*)$/m.exec(frame)[1]);
        const recent = await invoke("project_recent");
        seen.push([basename(data.dir), basename(recent.value[0].path)]);
      }
    }
  })();
  for (let round = 0; round < 20; round++) {
    const dir = round % 2 === 0 ? first : second;
    const result = await client.callTool({ name: "project_open", arguments: { name: basename(dir) } });
    assert.equal(result.isError, false, JSON.stringify(result));
    for (let attempt = 0; attempt < 400 && seen.length <= round; attempt++) {
      await new Promise((resolve) => setTimeout(resolve, 25));
    }
    assert.equal(seen.length, round + 1, `waited for the change event of open ${round + 1}; saw ${JSON.stringify(seen)}`);
  }
  events.abort();
  await listening;
  await client.close();
  const expected = Array.from({ length: 20 }, (_, round) => {
    const name = basename(round % 2 === 0 ? first : second);
    return [name, name];
  });
  assert.deepEqual(seen, expected);
});
