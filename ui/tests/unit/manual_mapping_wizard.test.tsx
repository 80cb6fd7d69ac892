// @vitest-environment jsdom
// The manual mapping wizard: its guesses, its form, and the mapping it
// sends with the outcome of the ingest.
import { act } from "react";
import { describe, expect, it } from "vitest";
import type { LayerKind } from "../../src/api";
import { AppShell } from "../../src/app";
import { AppStore, type WizardState } from "../../src/store";
import { deferred, layerSummary, useStoreFixture } from "./store_testing";
import { byLabel, click, press, render, settle, type, useQuietConsoleErrors } from "./view_testing";

const fixture = useStoreFixture();
const bridge = () => fixture.bridge();
const state = () => AppStore.getState();

useQuietConsoleErrors();

const sensorHeaders = ["Lat", "Lon", "Timestamp", "CH4 (ppm)"];
const windHeaders = ["lng", "latitude", "Wind_Speed", "Direction", "Height_m"];

function open(headers: string[], layerKind: LayerKind = "sensor", suggestedRegex = "^x.*\\.csv$"): WizardState {
  const wizard: WizardState = { layerId: 1, layerKind, csvPath: "/d/x.csv", headers, suggestedRegex };
  AppStore.setState({
    active: { dir: "/p" },
    layers: [layerSummary(1, layerKind, { name: "target" })],
    wizard,
  });
  return wizard;
}

const select = (name: string) => byLabel(name) as HTMLSelectElement | null;
const field = (name: string) => byLabel(name) as HTMLInputElement;
const values = (names: string[]) => names.map((name) => select(name)?.value ?? (byLabel(name) as HTMLInputElement | null)?.value);

function choose(name: string, value: string): void {
  const target = select(name)!;
  act(() => {
    target.value = value;
    target.dispatchEvent(new Event("change", { bubbles: true }));
  });
}

const sensorSlots = ["slot-latitude", "slot-longitude", "slot-date", "slot-time", "slot-primaryvaluemethane"];
const windSlots = ["slot-latitude", "slot-longitude", "slot-date", "slot-time", "slot-windspeed", "slot-winddirection", "slot-height"];

describe("guesses", () => {
  it.each([
    { headers: sensorHeaders, kind: "sensor" as const, slots: sensorSlots, guessed: ["Lat", "Lon", "Timestamp", "Timestamp", "CH4 (ppm)"] },
    { headers: ["Platform", "Latitude"], kind: "sensor" as const, slots: ["slot-latitude"], guessed: ["Latitude"] },
    { headers: ["Platform", "Lat"], kind: "sensor" as const, slots: ["slot-latitude"], guessed: ["Platform"] },
    {
      headers: windHeaders,
      kind: "wind" as const,
      slots: windSlots,
      guessed: ["latitude", "lng", "", "", "Wind_Speed", "Direction", "Height_m"],
    },
    { headers: ["a", "b"], kind: "sensor" as const, slots: sensorSlots, guessed: ["", "", "", "", ""] },
  ])("$headers", async ({ headers, kind, slots, guessed }) => {
    open(headers, kind);
    render(<AppShell />);
    await settle();
    expect(values(slots)).toStrictEqual(guessed);
    expect(values(["slot-date-format", "slot-time-format", "save-as-template-name", "match-regex"])).toStrictEqual([
      "yyyy-MM-dd",
      "HH:mm:ss",
      "",
      "^x.*\\.csv$",
    ]);
  });

  it("starts over when a new record arrives", async () => {
    open(sensorHeaders);
    render(<AppShell />);
    await settle();
    choose("slot-latitude", "Lon");
    type(field("save-as-template-name"), "kept?");
    act(() => {
      open(["Latitude", "Longitude"], "sensor", "^y$");
    });
    expect(values(["slot-latitude", "slot-longitude", "save-as-template-name", "match-regex"])).toStrictEqual([
      "Latitude",
      "Longitude",
      "",
      "^y$",
    ]);
  });
});

describe("form", () => {
  it.each([
    { kind: "sensor" as const, slots: sensorSlots, absent: ["slot-windspeed", "slot-winddirection", "slot-height"] },
    { kind: "wind" as const, slots: windSlots, absent: ["slot-primaryvaluemethane"] },
  ])("a $kind layer's slots", async ({ kind, slots, absent }) => {
    open(["a", "b"], kind);
    render(<AppShell />);
    await settle();
    const required = new Set(["slot-latitude", "slot-longitude", "slot-windspeed", "slot-winddirection"]);
    for (const slot of slots) {
      const texts = [...select(slot)!.options].filter((option) => !option.hidden).map((option) => option.textContent);
      expect(texts, slot).toStrictEqual(required.has(slot) ? ["a", "b"] : ["— none —", "a", "b"]);
    }
    expect(absent.map(byLabel)).toStrictEqual(absent.map(() => null));
    expect([field("slot-date-format").disabled, field("slot-time-format").disabled]).toStrictEqual([true, true]);
    expect([field("slot-date-format").placeholder, field("slot-time-format").placeholder]).toStrictEqual(["yyyy-MM-dd", "HH:mm:ss"]);
    choose("slot-date", "a");
    expect([field("slot-date-format").disabled, field("slot-time-format").disabled]).toStrictEqual([false, true]);
  });

  it.each([
    { kind: "sensor" as const, choices: [], enabled: false },
    { kind: "sensor" as const, choices: [["slot-latitude", "a"]], enabled: false },
    { kind: "sensor" as const, choices: [["slot-latitude", "a"], ["slot-longitude", "b"]], enabled: true },
    { kind: "wind" as const, choices: [["slot-latitude", "a"], ["slot-longitude", "b"], ["slot-windspeed", "a"]], enabled: false },
    {
      kind: "wind" as const,
      choices: [["slot-latitude", "a"], ["slot-longitude", "b"], ["slot-windspeed", "a"], ["slot-winddirection", "b"]],
      enabled: true,
    },
  ])("Ingest for a $kind layer with $choices: $enabled", async ({ kind, choices, enabled }) => {
    open(["a", "b"], kind);
    render(<AppShell />);
    await settle();
    for (const [slot, header] of choices) choose(slot, header);
    expect((byLabel("run-manual-ingest") as HTMLButtonElement).disabled).toBe(!enabled);
  });

  it("names the file as code, and closes only by its buttons, sending nothing", async () => {
    open(sensorHeaders);
    AppStore.setState({ wizard: { ...state().wizard!, csvPath: "C:\\data\\survey.csv" } });
    render(<AppShell />);
    await settle();
    const intro = byLabel("manual-mapping-wizard")!.querySelector(".form-hint")!;
    expect([intro.querySelector("code")?.textContent, intro.textContent?.startsWith("No template matched survey.csv. Map each")]).toStrictEqual([
      "survey.csv",
      true,
    ]);
    bridge().clear();
    await press("Escape");
    expect(state().wizard).not.toBeNull();
    await click("close-wizard");
    expect(state().wizard).toBeNull();
    open(sensorHeaders);
    await settle();
    const cancel = [...byLabel("manual-mapping-wizard")!.querySelectorAll("button")].find((b) => b.textContent === "Cancel")!;
    act(() => cancel.click());
    expect(state().wizard).toBeNull();
    expect(bridge().names().filter((cmd) => cmd.startsWith("ingest"))).toStrictEqual([]);
  });
});

describe("submit", () => {
  const result = { layerId: 1, fileIdx: 0, rowCount: 12, warnings: [] };

  function answer(): void {
    bridge()
      .answer("ingest_csv_manual", result)
      .answer("layer_list", [layerSummary(1, "sensor", { rowCount: 12 })])
      .answer("layer_files", []);
  }

  it("sends the mapping in its wire form", async () => {
    open(sensorHeaders, "sensor", "");
    answer();
    render(<AppShell />);
    await settle();
    type(field("slot-date-format"), "");
    type(field("slot-time-format"), "");
    type(field("save-as-template-name"), "   ");
    await click("run-manual-ingest");
    const wire = bridge().callsOf("ingest_csv_manual").map((call) => JSON.stringify(call.args));
    expect(wire).toStrictEqual([
      '{"args":{"layerId":1,"path":"/d/x.csv","mapping":{"layerKind":"sensor","latitude":"Lat","longitude":"Lon","date":{"header":"Timestamp","format":"yyyy-MM-dd"},"time":{"header":"Timestamp","format":"HH:mm:ss"},"altitude":null,"pitch":null,"roll":null,"heading":null,"groundSpeed":null,"windSpeed":null,"windDirection":null,"windHeight":null,"primaryValue":"CH4 (ppm)"},"matchRegex":"","saveAsTemplate":null}}',
    ]);
  });

  it.each([
    { kind: "sensor" as const, headers: sensorHeaders, name: "  Acme  ", revision: "sensorDataRev" as const, sent: "Acme" },
    { kind: "wind" as const, headers: windHeaders, name: "", revision: "windDataRev" as const, sent: null },
  ])("ingests into a $kind layer and closes", async ({ kind, headers, name, revision, sent }) => {
    open(headers, kind);
    answer();
    render(<AppShell />);
    await settle();
    type(field("save-as-template-name"), name);
    await click("run-manual-ingest");
    const args = bridge().callsOf("ingest_csv_manual")[0].args as { args: { saveAsTemplate: string | null; mapping: object } };
    expect(args.args.saveAsTemplate).toBe(sent);
    expect(bridge().names().filter((cmd) => ["ingest_csv_manual", "layer_list", "layer_files"].includes(cmd))).toStrictEqual([
      "ingest_csv_manual",
      "layer_list",
      "layer_files",
    ]);
    expect(state()[revision][1]).toBe(1);
    expect(state().wizard).toBeNull();
  });

  it("keeps every choice after a rejection and shows it in the toast", async () => {
    open(sensorHeaders);
    bridge().fail("ingest_csv_manual", { kind: "Ingest", message: "header missing: Lat" });
    render(<AppShell />);
    await settle();
    choose("slot-time", "");
    type(field("slot-date-format"), "dd/MM/yyyy");
    type(field("save-as-template-name"), "Survey B");
    const before = values([...sensorSlots, "slot-date-format", "save-as-template-name", "match-regex"]);
    await click("run-manual-ingest");
    expect(state().lastError?.message).toBe("header missing: Lat");
    expect(state().wizard).not.toBeNull();
    expect(values([...sensorSlots, "slot-date-format", "save-as-template-name", "match-regex"])).toStrictEqual(before);
    expect((byLabel("run-manual-ingest") as HTMLButtonElement).disabled).toBe(false);
  });

  it("sends once while the ingest runs", async () => {
    open(sensorHeaders);
    const run = deferred<unknown>();
    bridge().answer("ingest_csv_manual", () => run.promise).answer("layer_list", []).answer("layer_files", []);
    render(<AppShell />);
    await settle();
    await click("run-manual-ingest");
    expect((byLabel("run-manual-ingest") as HTMLButtonElement).disabled).toBe(true);
    act(() => (byLabel("run-manual-ingest") as HTMLButtonElement).click());
    await settle();
    expect(bridge().callsOf("ingest_csv_manual")).toHaveLength(1);
    run.resolve(result);
    await settle();
    expect(bridge().callsOf("ingest_csv_manual")).toHaveLength(1);
    expect(state().wizard).toBeNull();
  });
});
