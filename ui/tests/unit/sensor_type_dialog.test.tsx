// @vitest-environment jsdom
// The sensor-type window: its texts, the detected sensor's picture, the
// preselected type at every opening, and its three ways to answer.
import { act } from "react";
import { describe, expect, it } from "vitest";
import type { SensorType } from "../../src/api";
import { SensorTypeDialog } from "../../src/ingest";
import { AppStore } from "../../src/store";
import { useStoreFixture } from "./store_testing";
import { byLabel, click, press, render, textOf } from "./view_testing";

useStoreFixture();
const state = () => AppStore.getState();

function ask(defaultValue: SensorType, detectedName: string | null, answers: (SensorType | null)[] = []): void {
  act(() => {
    void state()
      .requestSensorType(defaultValue, detectedName)
      .then((answer) => answers.push(answer));
  });
}

const radio = (type: SensorType) => byLabel(`sensor-type-${type}`) as HTMLInputElement;
const dialog = () => byLabel("sensor-type-dialog")!;

describe("sensor-type window", () => {
  it("names the detected sensor in bold beside its picture", () => {
    render(<SensorTypeDialog />);
    ask("tdlas", "Pergam Falcon Plus (position CSV)");
    expect(dialog().className).toContain("sensor-type-window");
    expect(dialog().querySelector(".modal-title")?.textContent).toBe("Sensor type");
    expect(textOf("sensor-type-dialog")).toContain("What kind of sensor produced this data?");
    expect(textOf("sensor-type-detected")).toBe("Detected: Pergam Falcon Plus (position CSV)");
    expect(byLabel("sensor-type-detected")?.querySelector("b")?.textContent).toBe("Pergam Falcon Plus (position CSV)");
    const picture = dialog().querySelector("img");
    expect([picture?.getAttribute("src"), picture?.getAttribute("alt")]).toStrictEqual([
      "/onboarding/Falcon_Plus.webp",
      "Pergam Falcon Plus (position CSV)",
    ]);
    expect([...dialog().querySelectorAll("label")].map((label) => label.textContent)).toStrictEqual([
      "Column measurement (TDLAS)",
      "Point source (Sniffer)",
    ]);
  });

  it.each([
    { name: "no detected name", detected: null },
    { name: "a name without a known picture", detected: "My drone" },
  ])("with $name shows no picture", ({ detected }) => {
    render(<SensorTypeDialog />);
    ask("tdlas", detected);
    expect(dialog().querySelector("img")).toBeNull();
    expect(dialog().className).not.toContain("sensor-type-window");
    expect(byLabel("sensor-type-detected") === null).toBe(detected === null);
  });

  it("preselects the default at every opening", async () => {
    render(<SensorTypeDialog />);
    ask("sniffer", "A");
    expect([radio("tdlas").checked, radio("sniffer").checked]).toStrictEqual([false, true]);
    act(() => radio("tdlas").click());
    expect(radio("tdlas").checked).toBe(true);
    await click("sensor-type-cancel");
    ask("sniffer", "A");
    expect([radio("tdlas").checked, radio("sniffer").checked]).toStrictEqual([false, true]);
    ask("tdlas", "A");
    expect([radio("tdlas").checked, radio("sniffer").checked]).toStrictEqual([true, false]);
  });

  it.each([
    { how: "OK after choosing Sniffer", answer: "sniffer" },
    { how: "OK as preselected", answer: "tdlas" },
    { how: "Cancel", answer: null },
    { how: "Escape", answer: null },
    { how: "the close button", answer: null },
  ])("$how answers $answer", async ({ how, answer }) => {
    render(<SensorTypeDialog />);
    const answers: (SensorType | null)[] = [];
    ask("tdlas", null, answers);
    if (how === "OK after choosing Sniffer") act(() => radio("sniffer").click());
    if (how.startsWith("OK")) await click("sensor-type-ok");
    else if (how === "Cancel") await click("sensor-type-cancel");
    else if (how === "Escape") await press("Escape");
    else await click("sensor-type-dialog-close");
    expect(answers).toStrictEqual([answer]);
    expect(byLabel("sensor-type-dialog")).toBeNull();
    expect(state().sensorTypePrompt).toBeNull();
  });
});
