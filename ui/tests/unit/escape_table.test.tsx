// @vitest-environment jsdom
// Escape over the windows of the project window and the start: which ones
// it dismisses, with what answer, and which must be answered by their own
// buttons.
import { act } from "react";
import { describe, expect, it, vi } from "vitest";
import { AppRoot } from "../../src/app";
import { AppStore } from "../../src/store";
import { activities, layerSummary, useStoreFixture } from "./store_testing";
import { answerStart, byLabel, press, render, settle } from "./view_testing";

// The map needs WebGL, which jsdom lacks; the windows are what is tested.
vi.mock("../../src/map", () => ({ MapView: () => null }));

const fixture = useStoreFixture();
const bridge = () => fixture.bridge();
const state = () => AppStore.getState();

async function startProjectWindow(): Promise<void> {
  answerStart(bridge(), "/p")
    .answer("layer_list", [layerSummary(1, "sensor")])
    .answer("layer_files", [])
    .answer("mcp_status", { enabled: false, running: false, port: 39200, boundAddr: null, token: "t", lastError: null })
    .answer("prewarm_sensor_layer", null);
  render(<AppRoot />);
  await settle();
}

describe("Escape closes", () => {
  it.each([
    { window: "app-settings-dialog", open: () => state().openAppSettings(), closed: () => !state().appSettingsOpen },
    { window: "mcp-settings-dialog", open: () => state().openMcpDialog(), closed: () => !state().mcpDialogOpen },
    { window: "support-report-dialog", open: () => state().openSupportReportDialog(), closed: () => !state().supportReportOpen },
    {
      window: "update-dialog",
      open: () => state().openUpdateDialog({ version: "0.20.0", url: "https://x/k.deb", notes: "" }),
      closed: () =>
        state().updateDialog === null &&
        activities(bridge()).some((entry) => JSON.stringify(entry) === '{"action":"update.skip","detail":{"version":"0.20.0"}}'),
    },
  ])("$window", async ({ window, open, closed }) => {
    await startProjectWindow();
    act(open);
    await settle();
    expect(byLabel(window)).not.toBeNull();
    await press("Escape");
    expect(byLabel(window)).toBeNull();
    expect(closed()).toBe(true);
  });

  it.each([
    { window: "prompt-dialog", ask: () => state().requestPrompt({ message: "m" }), answer: null },
    { window: "confirm-dialog", ask: () => state().requestConfirm({ message: "m" }), answer: false },
    { window: "project-exists-dialog", ask: () => state().requestProjectExistsChoice("/q"), answer: "cancel" },
    { window: "sensor-type-dialog", ask: () => state().requestSensorType("tdlas", null), answer: null },
  ])("$window with its cancel answer", async ({ window, ask, answer }) => {
    await startProjectWindow();
    const answers: unknown[] = [];
    act(() => void ask().then((value: unknown) => answers.push(value)));
    await settle();
    expect(byLabel(window)).not.toBeNull();
    await press("Escape");
    expect(byLabel(window)).toBeNull();
    expect(answers).toStrictEqual([answer]);
  });
});

describe("Escape leaves open", () => {
  it.each([
    { window: "tos-dialog", tos: { accepted: false, currentHash: "h" }, tour: { seen: true, currentVersion: 1 }, open: () => {} },
    { window: "onboarding-dialog", tos: { accepted: true, currentHash: "h" }, tour: { seen: false, currentVersion: 1 }, open: () => {} },
    { window: "leak-detection-dialog", tos: { accepted: true, currentHash: "h" }, tour: { seen: true, currentVersion: 1 }, open: () => state().openLeakDialog(1) },
  ])("$window", async ({ window, tos, tour, open }) => {
    answerStart(bridge(), "/p")
      .answer("tos_status", tos)
      .answer("tos_text", "<p>terms</p>")
      .answer("onboarding_status", tour)
      .answer("layer_list", [layerSummary(1, "sensor")])
      .answer("layer_files", [])
      .answer("prewarm_sensor_layer", null);
    render(<AppRoot />);
    await settle();
    act(open);
    await settle();
    expect(byLabel(window)).not.toBeNull();
    await press("Escape");
    expect(byLabel(window)).not.toBeNull();
  });
});
