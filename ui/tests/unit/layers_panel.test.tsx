// @vitest-environment jsdom
// The layers panel against the fake bridge: groups and rows, the menu and
// its actions, files and their selection, plume shapes and the width.
import { act } from "react";
import { describe, expect, it, vi } from "vitest";
import type { LayerSummary, PlumeEntry, SourceFile } from "../../src/api";
import { LayersPanel, setMoveFilesOpener } from "../../src/layers";
import { AppStore } from "../../src/store";
import { deferred, layerSummary, sent, sourceFile, useStoreFixture } from "./store_testing";
import { byLabel, click, render, settle, textOf } from "./view_testing";

const { bridge } = useStoreFixture();

function show(layers: LayerSummary[], extra: Partial<ReturnType<typeof AppStore.getState>> = {}): void {
  bridge().answer("layer_list", layers);
  AppStore.setState({ active: { dir: "/surveys/site" }, layers, ...extra });
  render(<LayersPanel />);
}

const menuLabels = () => [...document.querySelectorAll('[role="menu"] [role="menuitem"]')].map((item) => item.getAttribute("aria-label"));
const disabled = (label: string) => (byLabel(label) as HTMLButtonElement).disabled;

async function shiftClick(label: string): Promise<void> {
  act(() => byLabel(label)!.dispatchEvent(new MouseEvent("click", { bubbles: true, shiftKey: true })));
  await settle();
}

function filesOf(...idxs: number[]): SourceFile[] {
  return idxs.map(sourceFile);
}

describe("panel structure", () => {
  it("shows every group, empty, in its order", () => {
    show([]);
    const groups = [...document.querySelectorAll(".layer-group")].map((group) => group.getAttribute("data-kind"));
    expect(groups).toStrictEqual(["sensor", "boundaries", "wind", "leaks", "plumes"]);
    for (const [kind, title] of [
      ["sensor", "SENSOR"],
      ["boundaries", "BOUNDARIES"],
      ["wind", "WIND"],
      ["leaks", "LEAKS"],
      ["plumes", "PLUMES"],
    ]) {
      expect(textOf(`layer-group-${kind}`)).toBe(`${title}(0)no layers yet`);
    }
  });

  it("names a sensor row's model and type and groups its count", () => {
    show([
      layerSummary(1, "sensor", { rowCount: 12345, sensorModel: "Pergam Falcon Plus (position CSV)", sensorType: "tdlas" }),
      layerSummary(2, "leaks"),
    ]);
    const name = byLabel("layer-1")!.querySelector(".layer-name")!;
    expect(name.getAttribute("title")).toBe("Pergam Falcon Plus (position CSV) — Column measurement (TDLAS)");
    expect(byLabel("layer-2")!.querySelector(".layer-name")!.hasAttribute("title")).toBe(false);
    expect(textOf("row-count-1")).toBe("12,345");
  });

  it.each([
    { kind: "sensor", entries: ["zoom-to-1", "rename-1", "export-csv-1", "delete-1"] },
    { kind: "wind", entries: ["zoom-to-1", "rename-1", "export-csv-1", "delete-1"] },
    { kind: "boundaries", entries: ["zoom-to-1", "edit-shapes-1", "rename-1", "export-kml-1", "delete-1"] },
    { kind: "plumes", entries: ["zoom-to-1", "edit-shapes-1", "rename-1", "export-csv-1", "export-kml-1", "delete-1"] },
    { kind: "leaks", entries: ["zoom-to-1", "edit-shapes-1", "rename-1", "export-csv-1", "export-kml-1", "delete-1"] },
  ] as const)("lists the $kind menu, zoom and exports only with rows", async ({ kind, entries }) => {
    show([layerSummary(1, kind)]);
    await click("kebab-1");
    expect(menuLabels()).toStrictEqual(entries);
    const rowBound = entries.filter((label) => label.startsWith("zoom") || label.startsWith("export"));
    expect(rowBound.map(disabled)).toStrictEqual(rowBound.map(() => true));
    expect(disabled("rename-1")).toBe(false);

    AppStore.setState({ layers: [layerSummary(1, kind, { rowCount: 5 })] });
    await settle();
    expect(rowBound.map(disabled)).toStrictEqual(rowBound.map(() => false));
  });

  it("marks the editing entry while the layer is edited", async () => {
    show([layerSummary(1, "boundaries"), layerSummary(2, "leaks")]);
    await click("kebab-1");
    expect(textOf("edit-shapes-1")).toBe("Edit shapes…");
    await click("edit-shapes-1");
    expect(AppStore.getState().editingLayerId).toBe(1);
    await click("kebab-1");
    expect(textOf("edit-shapes-1")).toBe("Edit shapes ●");
    expect(byLabel("edit-shapes-1")!.getAttribute("aria-pressed")).toBe("true");
    await click("kebab-2");
    expect(textOf("edit-shapes-2")).toBe("Place leaks…");
  });

  it("offers the file entries by the selected count and hands the layer to the move opener", async () => {
    const opener = vi.fn();
    setMoveFilesOpener(opener);
    show([layerSummary(4, "sensor", { rowCount: 30 })]);
    await click("kebab-4");
    expect(byLabel("move-files-4")).toBeNull();

    AppStore.setState({ files: { 4: filesOf(1, 2, 3) } });
    await settle();
    expect(textOf("move-files-4")).toBe("Move 3 files to layer…");
    expect(textOf("delete-files-4")).toBe("Delete 3 files");
    AppStore.setState({ fileSelection: { 4: [2] } });
    await settle();
    expect(textOf("move-files-4")).toBe("Move 1 file to layer…");
    expect(textOf("delete-files-4")).toBe("Delete 1 file");
    await click("move-files-4");
    expect(opener).toHaveBeenCalledWith(4);
    expect(document.querySelector('[role="menu"]')).toBeNull();
    setMoveFilesOpener(() => {});
  });

  it("disables and spins the refresh button while the list loads", async () => {
    const list = deferred<LayerSummary[]>();
    show([]);
    bridge().answer("layer_list", () => list.promise);
    await click("layers-refresh");
    const button = byLabel("layers-refresh") as HTMLButtonElement;
    expect(button.disabled).toBe(true);
    expect(button.querySelector(".spin")?.textContent).toBe("↻");
    list.resolve([layerSummary(9, "wind")]);
    await settle();
    expect(button.disabled).toBe(false);
    expect(button.querySelector(".spin")).toBeNull();
    expect(byLabel("layer-9")).not.toBeNull();
  });

  it("keeps the dragged width within 240 to 560", () => {
    show([]);
    const panel = byLabel("layers-panel")!;
    expect(panel.style.width).toBe("320px");
    const drag = (to: number) =>
      act(() => {
        document.dispatchEvent(new MouseEvent("mousemove", { clientX: to }));
      });
    act(() => {
      byLabel("resize-layers-panel")!.dispatchEvent(new MouseEvent("mousedown", { bubbles: true, clientX: 100 }));
    });
    drag(150);
    expect(panel.style.width).toBe("370px");
    drag(2000);
    expect(panel.style.width).toBe("560px");
    drag(-2000);
    expect(panel.style.width).toBe("240px");
    act(() => {
      document.dispatchEvent(new MouseEvent("mouseup"));
    });
    drag(150);
    expect(panel.style.width).toBe("240px");
  });
});

describe("files and selection", () => {
  it.each(["sensor", "wind", "boundaries", "leaks", "plumes"] as const)("loads the %s layer's files once on expanding", async (kind) => {
    const files = deferred<SourceFile[]>();
    bridge().answer("layer_files", () => files.promise).answer("layer_plumes_indexed", []);
    show([layerSummary(1, kind, { rowCount: 3 })]);
    await click("expand-1");
    if (kind !== "plumes") expect(textOf("files-1")).toBe("loading…");
    files.resolve(kind === "wind" ? [] : filesOf(1, 2));
    await settle();
    await click("expand-1");
    await click("expand-1");
    expect(bridge().callsOf("layer_files")).toStrictEqual([{ cmd: "layer_files", args: { layerId: 1 } }]);
    if (kind === "wind") expect(textOf("files-1")).toBe("no files yet");
    else if (kind === "plumes") {
      await click("kebab-1");
      expect(textOf("delete-files-1")).toBe("Delete 2 files");
    } else {
      expect(byLabel("file-1-2")).not.toBeNull();
      expect(textOf("file-count-1")).toBe("2");
    }
  });

  it("selects and clears a range with shift", async () => {
    bridge().answer("layer_set_visibility", null);
    show([layerSummary(1, "wind", { rowCount: 6 })], { files: { 1: filesOf(1, 2, 3, 4, 5, 6) }, fileSelection: { 1: [] } });
    await click("expand-1");
    await click("select-file-1-2");
    await shiftClick("select-file-1-5");
    expect(AppStore.getState().fileSelection[1]).toStrictEqual([2, 3, 4, 5]);
    expect(byLabel("file-1-3")!.classList.contains("layer-file-selected")).toBe(true);
    await shiftClick("select-file-1-5");
    expect(AppStore.getState().fileSelection[1]).toStrictEqual([]);
  });

  it("shows the mixed box, hides with an empty selection, then shows every file", async () => {
    const layer = layerSummary(1, "sensor", { rowCount: 30 });
    bridge().answer("layer_set_visibility", null);
    show([layer], { files: { 1: filesOf(1, 2, 3) }, fileSelection: { 1: [2] } });
    const box = () => byLabel("visibility-1") as HTMLInputElement;
    expect([box().checked, box().indeterminate]).toStrictEqual([false, true]);

    bridge().answer("layer_list", [{ ...layer, visible: false }]);
    await click("visibility-1");
    expect(sent(bridge()).filter((call) => call.cmd === "layer_set_visibility")).toStrictEqual([
      { cmd: "layer_set_visibility", args: { layerId: 1, visible: false } },
    ]);
    expect(AppStore.getState().fileSelection[1]).toStrictEqual([]);
    expect([box().checked, box().indeterminate]).toStrictEqual([false, false]);

    bridge().answer("layer_list", [layer]);
    await click("visibility-1");
    expect(bridge().callsOf("layer_set_visibility").at(-1)?.args).toStrictEqual({ layerId: 1, visible: true });
    expect(AppStore.getState().fileSelection[1]).toBeUndefined();
    expect([box().checked, box().indeterminate]).toStrictEqual([true, false]);
  });

  it("names a generated file and drops selected files that left the list", async () => {
    const generated = { ...sourceFile(1), sourcePath: "<algorithm:leak_detection>" };
    show([layerSummary(1, "leaks", { rowCount: 3 })], { files: { 1: [generated, sourceFile(2)] }, fileSelection: { 1: [1, 9] } });
    await click("expand-1");
    expect(byLabel("file-1-1")!.getAttribute("title")).toBe("Generated by leak detection");
    expect(byLabel("file-1-2")!.getAttribute("title")).toBe("/data/f2.csv");
    expect(AppStore.getState().fileSelection[1]).toStrictEqual([1]);
  });

  it.each([
    { kind: "sensor", hovers: true },
    { kind: "leaks", hovers: true },
    { kind: "wind", hovers: false },
  ] as const)("hovering a $kind file row sets the hovered file: $hovers", async ({ kind, hovers }) => {
    show([layerSummary(1, kind, { rowCount: 3 })], { files: { 1: filesOf(7) } });
    await click("expand-1");
    act(() => byLabel("file-1-7")!.dispatchEvent(new MouseEvent("mouseover", { bubbles: true })));
    expect(AppStore.getState().hoveredFile).toStrictEqual(hovers ? { layerId: 1, fileIdx: 7 } : null);
    act(() => byLabel("file-1-7")!.dispatchEvent(new MouseEvent("mouseout", { bubbles: true })));
    expect(AppStore.getState().hoveredFile).toBeNull();
  });
});

describe("menu actions", () => {
  const site = layerSummary(3, "boundaries", { name: "Site A", rowCount: 2 });

  it.each([
    { name: "a cancel", answer: null, renamed: null },
    { name: "an empty answer", answer: "  ", renamed: null },
    { name: "the same name", answer: "Site A", renamed: null },
    { name: "a new name", answer: "Site B", renamed: "Site B" },
  ])("renames after $name", async ({ answer, renamed }) => {
    bridge().answer("layer_rename", null);
    show([site]);
    await click("kebab-3");
    await click("rename-3");
    const prompt = AppStore.getState().prompt!;
    expect([prompt.title, prompt.message, prompt.defaultValue]).toStrictEqual(["Rename layer", "New name:", "Site A"]);
    act(() => AppStore.getState().resolvePrompt(answer));
    await settle();
    expect(bridge().callsOf("layer_rename").map((call) => call.args)).toStrictEqual(
      renamed === null ? [] : [{ layerId: 3, name: renamed }],
    );
  });

  it("exports through the save dialog as a foreground job", async () => {
    const exported = deferred<unknown>();
    bridge().answer("plugin:dialog|save", "/out/Site A.kml").answer("layer_export", () => exported.promise);
    show([site]);
    await click("kebab-3");
    await click("export-kml-3");
    expect(bridge().callsOf("plugin:dialog|save")[0].args).toStrictEqual({
      options: { defaultPath: "Site A.kml", filters: [{ name: "KML", extensions: ["kml"] }] },
    });
    expect(bridge().callsOf("layer_export")[0].args).toStrictEqual({ layerId: 3, format: "kml", outputPath: "/out/Site A.kml" });
    expect(Object.values(AppStore.getState().jobs).map((job) => job.label)).toStrictEqual(["Exporting layer…"]);
    exported.resolve({ rowsWritten: 2 });
    await settle();
  });

  it("shows a missing export command in the toast", async () => {
    bridge().answer("plugin:dialog|save", "/out/Site A.kml");
    show([site]);
    await click("kebab-3");
    await click("export-kml-3");
    expect(AppStore.getState().lastError?.message).toBe("Command layer_export not found");
    expect(byLabel("layer-3")).not.toBeNull();
  });

  it("confirms a layer's deletion in the destructive style", async () => {
    bridge().answer("layer_delete", null);
    show([site]);
    await click("kebab-3");
    await click("delete-3");
    const confirm = AppStore.getState().confirm!;
    expect([confirm.title, confirm.message, confirm.destructive]).toStrictEqual([
      "Delete layer",
      "Delete layer 'Site A'? This removes all rows in the layer.",
      true,
    ]);
    bridge().answer("layer_list", []);
    act(() => AppStore.getState().resolveConfirm(true));
    await settle();
    expect(bridge().callsOf("layer_delete")[0].args).toStrictEqual({ layerId: 3 });
    expect(byLabel("layer-3")).toBeNull();
  });

  it.each([
    { selection: [2], message: "Delete the selected file and all its points?", fileIdxs: [2] },
    { selection: undefined, message: "Delete 3 files and all their points?", fileIdxs: [1, 2, 3] },
  ])("confirms deleting files: $message", async ({ selection, message, fileIdxs }) => {
    bridge().answer("layer_delete_files", fileIdxs.length).answer("layer_files", []);
    const fileSelection: Record<number, number[]> = selection ? { 1: selection } : {};
    show([layerSummary(1, "sensor", { rowCount: 30 })], { files: { 1: filesOf(1, 2, 3) }, fileSelection });
    await click("kebab-1");
    await click("delete-files-1");
    expect([AppStore.getState().confirm?.message, AppStore.getState().confirm?.destructive]).toStrictEqual([message, true]);
    act(() => AppStore.getState().resolveConfirm(true));
    await settle();
    expect(bridge().callsOf("layer_delete_files")[0].args).toStrictEqual({ layerId: 1, fileIdxs });
  });

  it("lists plume shapes with their flow rates", async () => {
    const plume = (idx: number, extra: Partial<PlumeEntry>): PlumeEntry => ({
      idx,
      name: null,
      vertices: [],
      flowRateKgPerHour: null,
      flowRateMeanKgPerHour: null,
      flowRateMinKgPerHour: null,
      flowRateMaxKgPerHour: null,
      flowRateSpreadPct: null,
      ...extra,
    });
    bridge()
      .answer("layer_files", [])
      .answer("layer_plumes_indexed", [
        plume(4, { name: "North" }),
        plume(7, {
          flowRateKgPerHour: 1.234,
          flowRateMeanKgPerHour: 1.3,
          flowRateMinKgPerHour: 1.1,
          flowRateMaxKgPerHour: 1.5,
          flowRateSpreadPct: 12.4,
        }),
      ]);
    show([layerSummary(5, "plumes", { rowCount: 2 })]);
    await click("expand-5");
    expect(textOf("plume-shape-5-4")).toBe("1North—");
    expect(textOf("plume-shape-5-7")).toContain("Plume 2");
    expect(textOf("plume-shape-5-7")).toContain("1.23 kg/hr");
    expect(textOf("plume-shape-stats-5-7")).toBe("median 1.23 · mean 1.30 · spread 12% (1.10–1.50)");
    // Cut short in a narrow panel, the whole line shows on hover.
    expect(byLabel("plume-shape-stats-5-7")?.getAttribute("title")).toBe(textOf("plume-shape-stats-5-7"));
    expect(byLabel("plume-shape-stats-5-4")).toBeNull();

    act(() => byLabel("plume-shape-5-7")!.dispatchEvent(new MouseEvent("mouseover", { bubbles: true })));
    expect(AppStore.getState().hoveredPlume).toStrictEqual({ layerId: 5, idx: 7 });
    await click("expand-5");
    expect(AppStore.getState().hoveredPlume).toBeNull();

    bridge().answer("layer_plumes_indexed", []);
    await click("expand-5");
    expect(textOf("plume-shapes-5")).toBe("no plumes yet");
  });
});
