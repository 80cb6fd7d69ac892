// @vitest-environment jsdom
// The start-up settings window and the MCP server window: what each shows
// for the back end's answers, what each change sends, and the copies.
import { act } from "react";
import { describe, expect, it } from "vitest";
import type { McpStatus } from "../../src/api";
import {
  AppSettingsDialog,
  McpSettingsDialog,
  buildMcpClientSnippet,
  mcpEndpoint,
  mcpToken,
} from "../../src/settings";
import { AppStore } from "../../src/store";
import { advance, flush, installClipboard, isDisabled, tap, useFakeTimeouts } from "./dialog_testing";
import { deferred, sent, useStoreFixture } from "./store_testing";
import { byLabel, render, textOf, type } from "./view_testing";

const fixture = useStoreFixture();
const bridge = () => fixture.bridge();
const state = () => AppStore.getState();

async function openAppSettings(): Promise<void> {
  act(() => state().openAppSettings());
  await flush();
}

describe("start-up settings", () => {
  const failed = { kind: "Io", message: "io: gone" };
  it.each([
    { name: "accepted and seen", tos: { accepted: true }, tour: { seen: true }, eula: "Accepted.", eulaOff: false, onboarding: "Already shown.", onboardingOff: false },
    { name: "neither", tos: { accepted: false }, tour: { seen: false }, eula: "Will be shown on next startup.", eulaOff: true, onboarding: "Will be shown on next startup.", onboardingOff: true },
    { name: "both requests failed", tos: null, tour: null, eula: "Will be shown on next startup.", eulaOff: false, onboarding: "Will be shown on next startup.", onboardingOff: false },
  ])("shows the flags: $name", async ({ tos, tour, eula, eulaOff, onboarding, onboardingOff }) => {
    if (tos) bridge().answer("tos_status", { ...tos, currentHash: "h" });
    else bridge().fail("tos_status", failed);
    if (tour) bridge().answer("onboarding_status", { ...tour, currentVersion: 1 });
    else bridge().fail("onboarding_status", failed);
    useFakeTimeouts();
    render(<AppSettingsDialog />);
    await openAppSettings();
    expect(textOf("app-settings-dialog")).toContain("Startup");
    expect([textOf("reset-eula-state"), isDisabled("reset-eula")]).toStrictEqual([eula, eulaOff]);
    expect([textOf("reset-onboarding-state"), isDisabled("reset-onboarding")]).toStrictEqual([onboarding, onboardingOff]);
    expect(textOf("app-settings-dialog")).not.toContain("Done — restart to see it again.");
  });

  it.each([
    { button: "reset-eula", command: "tos_reset" },
    { button: "reset-onboarding", command: "onboarding_reset" },
  ])("$button sends $command, then shows the flag off and the note until reopened", async ({ button, command }) => {
    bridge()
      .answer("tos_status", { accepted: true, currentHash: "h" })
      .answer("onboarding_status", { seen: true, currentVersion: 1 })
      .answer(command, null);
    useFakeTimeouts();
    render(<AppSettingsDialog />);
    await openAppSettings();
    bridge().clear();
    await tap(button);
    expect(sent(bridge())).toStrictEqual([{ cmd: command, args: {} }]);
    expect([textOf(`${button}-state`), isDisabled(button)]).toStrictEqual(["Will be shown on next startup.", true]);
    expect(textOf("app-settings-dialog")).toContain("Done — restart to see it again.");
    await tap("app-settings-close-button");
    expect(byLabel("app-settings-dialog")).toBeNull();
    await openAppSettings();
    expect(textOf("app-settings-dialog")).not.toContain("Done — restart to see it again.");
    expect(textOf(`${button}-state`)).not.toBe("Will be shown on next startup.");
  });

  it("ignores an answer that arrives after its window closed, also across a reopen", async () => {
    const late = deferred<unknown>();
    bridge().answer("tos_status", () => late.promise).answer("onboarding_status", { seen: true, currentVersion: 1 });
    useFakeTimeouts();
    render(<AppSettingsDialog />);
    await openAppSettings();
    act(() => state().closeAppSettings());
    bridge().answer("tos_status", { accepted: false, currentHash: "h" });
    await openAppSettings();
    late.resolve({ accepted: true, currentHash: "h" });
    await flush();
    expect(textOf("reset-eula-state")).toBe("Will be shown on next startup.");
  });
});

const status: McpStatus = {
  enabled: true,
  running: true,
  port: 39200,
  boundAddr: "http://127.0.0.1:39200/mcp",
  token: "tok-1",
  lastError: null,
};

async function openMcp(answer: McpStatus = status): Promise<void> {
  bridge().answer("mcp_status", answer);
  render(<McpSettingsDialog />);
  act(() => state().openMcpDialog());
  await flush();
}

const snippetWith = (url: string, token: string) =>
  `{\n  "mcpServers": {\n    "korvel": {\n      "url": "${url}",\n      "headers": {\n        "Authorization": "Bearer ${token}"\n      }\n    }\n  }\n}`;

describe("MCP server state", () => {
  const bindError = "bind 39200: Address already in use (os error 98)";
  it.each([
    { name: "running and bound", change: {}, text: "running on http://127.0.0.1:39200/mcp", alert: null },
    { name: "running, address unknown", change: { boundAddr: null }, text: "running on port 39200", alert: null },
    { name: "enabled, not bound", change: { running: false, boundAddr: null, lastError: bindError }, text: "enabled, not running", alert: bindError },
    { name: "disabled", change: { enabled: false, running: false, boundAddr: null }, text: "disabled", alert: null },
  ])("$name", async ({ change, text, alert }) => {
    useFakeTimeouts();
    await openMcp({ ...status, ...change });
    expect(textOf("mcp-state")).toBe(text);
    expect(textOf("mcp-last-error")).toBe(alert);
    expect(byLabel("mcp-last-error")?.getAttribute("role") ?? null).toBe(alert === null ? null : "alert");
  });

  it.each([{ enabled: true }, { enabled: false }])("the check box sends the opposite of enabled $enabled and shows the answer", async ({ enabled }) => {
    useFakeTimeouts();
    await openMcp({ ...status, enabled, running: enabled });
    const answer = { ...status, enabled: !enabled, running: false, boundAddr: null, port: 39201 };
    bridge().answer("mcp_set_enabled", answer);
    await tap("mcp-enabled");
    expect(bridge().callsOf("mcp_set_enabled").map((call) => call.args)).toStrictEqual([{ enabled: !enabled }]);
    expect((byLabel("mcp-enabled") as HTMLInputElement).checked).toBe(!enabled);
    expect((byLabel("mcp-port") as HTMLInputElement).value).toBe("39201");
  });

  it("disables the check box, Apply, Regenerate and Close while a change runs", async () => {
    useFakeTimeouts();
    await openMcp();
    const pending = deferred<McpStatus>();
    bridge().answer("mcp_regenerate_token", () => pending.promise);
    type(byLabel("mcp-port") as HTMLInputElement, "4000");
    await tap("mcp-regenerate");
    const controls = ["mcp-enabled", "mcp-apply", "mcp-regenerate", "mcp-close"];
    expect(controls.map(isDisabled)).toStrictEqual([true, true, true, true]);
    pending.resolve({ ...status, token: "tok-2" });
    await flush();
    expect(controls.map(isDisabled)).toStrictEqual([false, true, false, false]);
  });
});

describe("MCP port", () => {
  it.each(["0", "65536", "1.5", ""])("%j is refused as typed and nothing is sent", async (text) => {
    useFakeTimeouts();
    await openMcp();
    bridge().clear();
    type(byLabel("mcp-port") as HTMLInputElement, text);
    await tap("mcp-apply");
    expect(textOf("mcp-error")).toBe(`port must be an integer between 1 and 65535 (got "${text}")`);
    expect(byLabel("mcp-error")?.getAttribute("role")).toBe("alert");
    expect(sent(bridge())).toStrictEqual([]);
  });

  it("keeps Apply disabled on the current port, sends a new one and shows the answer's port", async () => {
    useFakeTimeouts();
    await openMcp();
    const field = () => byLabel("mcp-port") as HTMLInputElement;
    expect([field().value, isDisabled("mcp-apply")]).toStrictEqual(["39200", true]);
    type(field(), "4000");
    expect(isDisabled("mcp-apply")).toBe(false);
    type(field(), "39200");
    expect(isDisabled("mcp-apply")).toBe(true);
    type(field(), "4000");
    bridge().answer("mcp_set_port", { ...status, port: 4001, boundAddr: "http://127.0.0.1:4001/mcp" });
    await tap("mcp-apply");
    expect(bridge().callsOf("mcp_set_port").map((call) => call.args)).toStrictEqual([{ port: 4000 }]);
    expect(field().value).toBe("4001");
    expect(textOf("mcp-state")).toBe("running on http://127.0.0.1:4001/mcp");
    expect(textOf("mcp-config")).toBe(snippetWith("http://127.0.0.1:4001/mcp", "<token>"));
  });

  it.each([
    { name: "a back-end refusal", failure: { kind: "InvalidInput", message: "port must not be 0" }, shown: "port must not be 0" },
    { name: "a plain text failure", failure: "bridge gone", shown: "bridge gone" },
  ])("shows $name in the error line and keeps the status", async ({ failure, shown }) => {
    useFakeTimeouts();
    await openMcp();
    bridge().fail("mcp_set_port", failure);
    type(byLabel("mcp-port") as HTMLInputElement, "4000");
    await tap("mcp-apply");
    expect(textOf("mcp-error")).toBe(shown);
    expect(textOf("mcp-state")).toBe("running on http://127.0.0.1:39200/mcp");
    expect(isDisabled("mcp-apply")).toBe(false);
  });
});

describe("MCP token and snippet", () => {
  it("builds the snippet from the status, with stand-ins while there is none", () => {
    expect(buildMcpClientSnippet("http://127.0.0.1:39200/mcp", "<token>")).toBe(snippetWith("http://127.0.0.1:39200/mcp", "<token>"));
    expect(
      [null, { ...status, boundAddr: null, port: 4000, token: "" }, status].map((each) => [mcpEndpoint(each), mcpToken(each)]),
    ).toStrictEqual([
      ["http://127.0.0.1:?/mcp", "<token>"],
      ["http://127.0.0.1:4000/mcp", "<token>"],
      ["http://127.0.0.1:39200/mcp", "tok-1"],
    ]);
  });

  it("masks the token until Show; the copied snippet always holds it; Regenerate brings the new one", async () => {
    useFakeTimeouts();
    const clipboard = installClipboard();
    await openMcp();
    const token = () => byLabel("mcp-token") as HTMLInputElement;
    expect([token().type, token().value, textOf("mcp-reveal")]).toStrictEqual(["password", "tok-1", "Show"]);
    expect(textOf("mcp-config")).toBe(snippetWith("http://127.0.0.1:39200/mcp", "<token>"));
    await tap("mcp-copy-snippet");
    expect(clipboard.written).toStrictEqual([snippetWith("http://127.0.0.1:39200/mcp", "tok-1")]);
    await tap("mcp-reveal");
    expect([token().type, textOf("mcp-reveal")]).toStrictEqual(["text", "Hide"]);
    expect(textOf("mcp-config")).toBe(snippetWith("http://127.0.0.1:39200/mcp", "tok-1"));
    bridge().answer("mcp_regenerate_token", { ...status, token: "tok-2" });
    await tap("mcp-regenerate");
    expect(bridge().callsOf("mcp_regenerate_token")).toHaveLength(1);
    expect(textOf("mcp-config")).toBe(snippetWith("http://127.0.0.1:39200/mcp", "tok-2"));
    await tap("mcp-copy-token");
    expect(clipboard.written.at(-1)).toBe("tok-2");
  });

  it("reads Copied for 1500 ms; a later copy moves the marker and the first timer clears nothing", async () => {
    useFakeTimeouts();
    installClipboard();
    await openMcp();
    const labels = () => [textOf("mcp-copy-token"), textOf("mcp-copy-snippet")];
    await tap("mcp-copy-token");
    expect(labels()).toStrictEqual(["Copied", "Copy snippet"]);
    await advance(1000);
    await tap("mcp-copy-snippet");
    expect(labels()).toStrictEqual(["Copy", "Copied"]);
    await advance(500);
    expect(labels()).toStrictEqual(["Copy", "Copied"]);
    await advance(999);
    expect(labels()).toStrictEqual(["Copy", "Copied"]);
    await advance(1);
    expect(labels()).toStrictEqual(["Copy", "Copy snippet"]);
  });

  it("changes nothing when the clipboard refuses the write", async () => {
    useFakeTimeouts();
    const clipboard = installClipboard();
    clipboard.refuse(true);
    await openMcp();
    await tap("mcp-copy-token");
    await tap("mcp-copy-snippet");
    expect([textOf("mcp-copy-token"), textOf("mcp-copy-snippet"), byLabel("mcp-error")]).toStrictEqual(["Copy", "Copy snippet", null]);
  });

  it("ignores a status that arrives after its window closed, also across a reopen", async () => {
    useFakeTimeouts();
    const late = deferred<McpStatus>();
    bridge().answer("mcp_status", () => late.promise);
    render(<McpSettingsDialog />);
    act(() => state().openMcpDialog());
    act(() => state().closeMcpDialog());
    bridge().answer("mcp_status", { ...status, port: 4100, boundAddr: null });
    act(() => state().openMcpDialog());
    await flush();
    late.resolve(status);
    await flush();
    expect(textOf("mcp-state")).toBe("running on port 4100");
  });
});
