// @vitest-environment jsdom
// The text prompt, the confirmation and the project-exists window, the
// replacement of an open question by a new one, and the sensor type.
import { act } from "react";
import { describe, expect, it } from "vitest";
import { ConfirmDialog, ProjectExistsDialog, PromptDialog } from "../../src/prompts";
import { AppStore } from "../../src/store";
import { layerSummary, sent, useStoreFixture } from "./store_testing";
import { byLabel, click, press, render, settle, textOf, type } from "./view_testing";

const fixture = useStoreFixture();
const bridge = () => fixture.bridge();
const state = () => AppStore.getState();

// Starts a question inside act, so its window shows at once; the answer
// lands in `answers`.
function ask<T>(request: () => Promise<T>, answers: T[]): void {
  act(() => {
    void request().then((value) => answers.push(value));
  });
}

const field = () => byLabel("prompt-input") as HTMLInputElement;
const okButton = () => byLabel("prompt-ok") as HTMLButtonElement;

describe("text prompt", () => {
  it("has the default title and its default value selected", () => {
    render(<PromptDialog />);
    ask(() => state().requestPrompt({ message: "m", defaultValue: "flight-1", placeholder: "e.g. x" }), []);
    expect(textOf("prompt-dialog")).toContain("Enter a value");
    expect(textOf("prompt-dialog")).toContain("m");
    expect(field().value).toBe("flight-1");
    expect(field().placeholder).toBe("e.g. x");
    expect([field().selectionStart, field().selectionEnd]).toStrictEqual([0, 8]);
    expect(document.activeElement).toBe(field());
  });

  it.each([
    { name: "OK gives the trimmed text", text: "  a  ", how: "ok", answer: "a" },
    { name: "Enter gives the trimmed text", text: "  a  ", how: "Enter", answer: "a" },
    { name: "Enter on blanks gives null", text: "   ", how: "Enter", answer: null },
    { name: "Cancel gives null", text: "a", how: "cancel", answer: null },
    { name: "Escape gives null", text: "a", how: "Escape", answer: null },
    { name: "the close button gives null", text: "a", how: "close", answer: null },
  ])("$name", async ({ text, how, answer }) => {
    render(<PromptDialog />);
    const answers: (string | null)[] = [];
    ask(() => state().requestPrompt({ message: "m" }), answers);
    type(field(), text);
    if (how === "ok") await click("prompt-ok");
    else if (how === "cancel") await click("prompt-cancel");
    else if (how === "close") await click("prompt-dialog-close");
    else await press(how, how === "Enter" ? field() : document);
    expect(answers).toStrictEqual([answer]);
    expect(byLabel("prompt-dialog")).toBeNull();
    expect(state().prompt).toBeNull();
  });

  it("keeps OK disabled while the text is only blanks", () => {
    render(<PromptDialog />);
    ask(() => state().requestPrompt({ message: "m" }), []);
    expect(okButton().disabled).toBe(true);
    type(field(), "   ");
    expect(okButton().disabled).toBe(true);
    type(field(), " x ");
    expect(okButton().disabled).toBe(false);
  });
});

describe("confirmation", () => {
  it.each([
    { name: "the given label", request: { message: "m", confirmLabel: "Go", destructive: true }, label: "Go", style: "destructive" },
    { name: "Delete for a destructive question", request: { message: "m", destructive: true }, label: "Delete", style: "destructive" },
    { name: "OK otherwise", request: { message: "m" }, label: "OK", style: "primary" },
  ])("the confirm button reads $name", ({ request, label, style }) => {
    render(<ConfirmDialog />);
    ask(() => state().requestConfirm(request), []);
    expect(textOf("confirm-dialog")).toContain("Confirm");
    expect(textOf("confirm-ok")).toBe(label);
    expect(byLabel("confirm-ok")?.className).toBe(style);
  });

  it.each([
    { how: "confirm-ok", answer: true },
    { how: "confirm-cancel", answer: false },
    { how: "Escape", answer: false },
  ])("$how answers $answer", async ({ how, answer }) => {
    render(<ConfirmDialog />);
    const answers: boolean[] = [];
    ask(() => state().requestConfirm({ message: "m" }), answers);
    if (how === "Escape") await press("Escape");
    else await click(how);
    expect(answers).toStrictEqual([answer]);
    expect(byLabel("confirm-dialog")).toBeNull();
  });
});

describe("project-exists window", () => {
  it.each([
    { how: "project-exists-cancel", answer: "cancel" },
    { how: "project-exists-open", answer: "open" },
    { how: "project-exists-replace", answer: "replace" },
    { how: "Escape", answer: "cancel" },
  ])("$how answers $answer", async ({ how, answer }) => {
    render(<ProjectExistsDialog />);
    const answers: string[] = [];
    ask(() => state().requestProjectExistsChoice("/data/p"), answers);
    expect(textOf("project-exists-dialog")).toContain("already contains a project (/data/p)");
    expect(byLabel("project-exists-replace")?.className).toBe("destructive");
    if (how === "Escape") await press("Escape");
    else await click(how);
    expect(answers).toStrictEqual([answer]);
    expect(byLabel("project-exists-dialog")).toBeNull();
  });
});

describe("a second question of the same kind", () => {
  it.each([
    { kind: "prompt", first: () => state().requestPrompt({ message: "1" }), second: () => state().requestPrompt({ message: "2" }), cancel: null, key: "prompt" as const },
    { kind: "confirmation", first: () => state().requestConfirm({ message: "1" }), second: () => state().requestConfirm({ message: "2" }), cancel: false, key: "confirm" as const },
    {
      kind: "project-exists choice",
      first: () => state().requestProjectExistsChoice("/1"),
      second: () => state().requestProjectExistsChoice("/2"),
      cancel: "cancel",
      key: "projectExistsPrompt" as const,
    },
    {
      kind: "sensor type",
      first: () => state().requestSensorType("tdlas", null),
      second: () => state().requestSensorType("sniffer", "X"),
      cancel: null,
      key: "sensorTypePrompt" as const,
    },
  ])("settles the open $kind with its cancel value, and the flow awaiting it goes on", async ({ first, second, cancel, key }) => {
    const steps: unknown[] = [];
    const flow = (async () => {
      steps.push(["first answered", await first()]);
      steps.push("flow went on");
    })();
    void second();
    await flow;
    expect(steps).toStrictEqual([["first answered", cancel], "flow went on"]);
    expect(state()[key]).not.toBeNull();
  });
});

describe("sensor type", () => {
  it("settles with the chosen type", async () => {
    const answer = state().requestSensorType("tdlas", "Falcon");
    expect(state().sensorTypePrompt).toMatchObject({ defaultValue: "tdlas", detectedName: "Falcon" });
    state().resolveSensorType("sniffer");
    expect(await answer).toBe("sniffer");
    expect(state().sensorTypePrompt).toBeNull();
  });

  it("sets a layer's type, then reloads the layers", async () => {
    const layers = [layerSummary(4, "sensor", { sensorType: "sniffer" })];
    bridge().answer("layer_set_sensor_type", null).answer("layer_list", layers);
    expect(await state().setLayerSensorType(4, "sniffer")).toBe(true);
    expect(sent(bridge())).toStrictEqual([
      { cmd: "layer_set_sensor_type", args: { layerId: 4, sensorType: "sniffer" } },
      { cmd: "layer_list", args: {} },
    ]);
    expect(state().layers).toStrictEqual(layers);
  });

  it("puts a refused type in the toast", async () => {
    bridge().fail("layer_set_sensor_type", { kind: "Core", message: "core: layer 4 not found" });
    expect(await state().setLayerSensorType(4, "tdlas")).toBe(false);
    expect(state().lastError).toStrictEqual({ kind: "Core", message: "core: layer 4 not found" });
    expect(sent(bridge()).map((call) => call.cmd)).toStrictEqual(["layer_set_sensor_type"]);
  });
});

it("Escape answers only the newest of two open windows", async () => {
  render(
    <>
      <PromptDialog />
      <ConfirmDialog />
    </>,
  );
  const prompts: (string | null)[] = [];
  const confirms: boolean[] = [];
  ask(() => state().requestPrompt({ message: "name?" }), prompts);
  ask(() => state().requestConfirm({ message: "sure?" }), confirms);
  await press("Escape");
  expect(confirms).toStrictEqual([false]);
  expect(prompts).toStrictEqual([]);
  await settle();
  expect(byLabel("prompt-dialog")).not.toBeNull();
});
