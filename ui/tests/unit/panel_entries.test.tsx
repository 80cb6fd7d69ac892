// @vitest-environment jsdom
// The layers panel's "+ New layer" and "Add files…" entries, with the
// create-layer module loaded as the project window loads it.
import { describe, expect, it, vi } from "vitest";
import { setWindIngestOpener } from "../../src/ingest";
import { LayersPanel } from "../../src/layers";
import { AppStore } from "../../src/store";
import { answerQuestions, fakeProject, match } from "./ingest_testing";
import { layerSummary, useStoreFixture } from "./store_testing";
import { byLabel, click, render, settle, textOf } from "./view_testing";

const { bridge } = useStoreFixture();
const state = () => AppStore.getState();
const menuLabels = () => [...document.querySelectorAll('[role="menu"] [role="menuitem"]')].map((item) => item.getAttribute("aria-label"));
const argsOf = (cmd: string) => bridge().callsOf(cmd).map((call) => call.args);

describe("+ New layer", () => {
  it.each([
    { kind: "sensor", title: "New SENSOR layer" },
    { kind: "boundaries", title: "New BOUNDARIES layer" },
    { kind: "wind", title: "New WIND layer" },
    { kind: "leaks", title: "New LEAKS layer" },
    { kind: "plumes", title: "New PLUMES layer" },
  ])("starts the flow for a $kind layer", async ({ kind, title }) => {
    fakeProject(bridge());
    render(<LayersPanel />);
    const asked = answerQuestions({ prompt: null });
    expect(textOf(`new-${kind}-layer`)).toBe("+ New layer");
    await click(`new-${kind}-layer`);
    expect(asked.prompts.map((prompt) => prompt.title)).toStrictEqual([title]);
  });

  it("shows a made plumes layer in its group, in shape editing", async () => {
    fakeProject(bridge());
    render(<LayersPanel />);
    answerQuestions({ prompt: "Plume 1" });
    await click("new-plumes-layer");
    expect(textOf("layer-group-plumes")).toContain("(1)");
    expect(textOf("layer-1")).toContain("Plume 1");
    expect(state().editingLayerId).toBe(1);
  });
});

describe("Add files…", () => {
  it.each([
    { kind: "sensor", shown: true },
    { kind: "wind", shown: true },
    { kind: "boundaries", shown: true },
    { kind: "plumes", shown: false },
    { kind: "leaks", shown: false },
  ] as const)("is offered for a $kind layer: $shown, right after Zoom to layer", async ({ kind, shown }) => {
    fakeProject(bridge(), { layers: [layerSummary(1, kind)] });
    render(<LayersPanel />);
    await click("kebab-1");
    const labels = menuLabels();
    expect(labels.includes("add-files-1")).toBe(shown);
    if (shown) {
      expect(labels.indexOf("add-files-1")).toBe(labels.indexOf("zoom-to-1") + 1);
      expect(textOf("add-files-1")).toBe("Add files…");
    }
  });

  it.each([
    { kind: "sensor", filter: { name: "CSV", extensions: ["csv"] }, command: "ingest_csv" },
    { kind: "boundaries", filter: { name: "KML/KMZ", extensions: ["kml", "kmz"] }, command: "kml_import" },
    { kind: "wind", filter: { name: "CSV", extensions: ["csv"] }, command: null },
  ] as const)("expands a $kind row and hands the picked files on", async ({ kind, filter, command }) => {
    fakeProject(bridge(), {
      layers: [layerSummary(1, kind, { rowCount: 5 })],
      matches: { "/f/a": [match("A")] },
      picks: [["/f/a"]],
    });
    const opener = vi.fn();
    setWindIngestOpener(opener);
    render(<LayersPanel />);
    await click("kebab-1");
    await click("add-files-1");
    await settle();
    setWindIngestOpener(() => {});
    expect(document.querySelector('[role="menu"]')).toBeNull();
    expect(argsOf("plugin:dialog|open")).toStrictEqual([{ options: { directory: false, multiple: true, filters: [filter] } }]);
    expect(byLabel("expand-1")?.getAttribute("aria-expanded")).toBe("true");
    expect(byLabel("files-1")).not.toBeNull();
    if (command) expect(argsOf(command)).toMatchObject([{ layerId: 1, path: "/f/a" }]);
    expect(opener.mock.calls).toStrictEqual(command ? [] : [[1, ["/f/a"]]]);
  });

  it("leaves the row closed after a cancelled picker", async () => {
    fakeProject(bridge(), { layers: [layerSummary(1, "sensor")], picks: [null] });
    render(<LayersPanel />);
    await click("kebab-1");
    await click("add-files-1");
    expect(byLabel("expand-1")?.getAttribute("aria-expanded")).toBe("false");
    expect(argsOf("layer_files")).toStrictEqual([]);
  });
});
