// @vitest-environment jsdom
// The move-files dialog: which files it takes, the destinations it
// offers, the move with its new layer, and what a move changes.
import { act } from "react";
import { describe, expect, it } from "vitest";
import type { LayerSummary } from "../../src/api";
import { LayersPanel, MoveFilesDialog } from "../../src/layers";
import { AppStore } from "../../src/store";
import { deferred, layerSummary, sent, sourceFile, useStoreFixture } from "./store_testing";
import { byLabel, click, press, render, settle, textOf, type } from "./view_testing";

const fixture = useStoreFixture();
const bridge = () => fixture.bridge();
const state = () => AppStore.getState();

const flight = layerSummary(1, "sensor", { name: "flight", rowCount: 50 });
const gusts = layerSummary(2, "wind", { name: "gusts" });
const breeze = layerSummary(3, "wind", { name: "breeze" });
const other = layerSummary(4, "sensor", { name: "second" });
const fiveFiles = [1, 2, 3, 4, 5].map(sourceFile);

function project(layers: LayerSummary[], layerId: number, selection?: number[]): void {
  AppStore.setState({
    active: { dir: "/p" },
    layers,
    files: { [layerId]: fiveFiles },
    fileSelection: selection ? { [layerId]: selection } : {},
  });
}

const moveButton = () => byLabel("move-files-apply") as HTMLButtonElement;
const title = () => document.querySelector('[aria-label="move-files-dialog"] .modal-title')?.textContent;

describe("opening", () => {
  it.each([
    { name: "two of five selected", selection: [4, 2], files: [4, 2], title: "Move 2 files to layer" },
    { name: "no selection record", selection: undefined, files: [1, 2, 3, 4, 5], title: "Move 5 files to layer" },
    { name: "one file", selection: [3], files: [3], title: "Move 1 file to layer" },
  ])("with $name takes $files", ({ selection, files, title: expected }) => {
    project([flight, other], 1, selection);
    state().openMoveFilesDialog(1);
    expect(state().moveFilesDialog).toStrictEqual({
      sourceLayerId: 1,
      fileIdxs: files,
      destLayerId: "new",
      newLayerName: "",
      busy: false,
      error: null,
    });
    render(<MoveFilesDialog />);
    expect(title()).toBe(expected);
  });

  it.each([
    { name: "an empty selection", files: fiveFiles, selection: { 1: [] as number[] } },
    { name: "no loaded files", files: [], selection: {} as Record<number, number[]> },
  ])("does not open with $name", ({ files, selection }) => {
    AppStore.setState({ layers: [flight], files: { 1: files }, fileSelection: selection });
    state().openMoveFilesDialog(1);
    expect(state().moveFilesDialog).toBeNull();
  });

  it("copies the selection, so that later clicks do not change the files moved", () => {
    project([flight], 1, [1, 2]);
    state().openMoveFilesDialog(1);
    state().setFileSelection(1, [5]);
    expect(state().moveFilesDialog?.fileIdxs).toStrictEqual([1, 2]);
  });

  it("opens from the layer menu's entry", async () => {
    project([flight], 1, [2]);
    bridge().answer("layer_list", [flight]);
    render(
      <>
        <LayersPanel />
        <MoveFilesDialog />
      </>,
    );
    await click("kebab-1");
    await click("move-files-1");
    expect(title()).toBe("Move 1 file to layer");
  });
});

describe("window", () => {
  it.each([
    {
      name: "a layer with others of its kind",
      layers: [flight, gusts, breeze, other],
      source: 2,
      from: "gusts",
      radios: ["move-dest-new", "move-dest-3"],
      placeholder: "e.g. gusts-archive",
      none: false,
    },
    {
      name: "the only layer of its kind",
      layers: [flight, gusts],
      source: 1,
      from: "flight",
      radios: ["move-dest-new"],
      placeholder: "e.g. flight-archive",
      none: true,
    },
    {
      name: "a source no longer listed",
      layers: [gusts],
      source: 1,
      from: "(unknown layer)",
      radios: ["move-dest-new"],
      placeholder: "New layer name",
      none: true,
    },
  ])("shows $name", ({ layers, source, from, radios, placeholder, none }) => {
    project(layers, source);
    state().openMoveFilesDialog(source);
    render(<MoveFilesDialog />);
    const line = document.querySelector('[aria-label="move-files-dialog"] .modal-body > p')!;
    expect(line.textContent).toBe(`From: ${from}`);
    expect(line.querySelector("b")?.textContent ?? null).toBe(from === "(unknown layer)" ? null : from);
    const shown = [...document.querySelectorAll<HTMLInputElement>('input[type="radio"]')];
    expect(shown.map((radio) => [radio.getAttribute("aria-label"), radio.parentElement?.textContent])).toStrictEqual(
      radios.map((label) => [label, label === "move-dest-new" ? "Create new layer…" : "breeze"]),
    );
    expect((byLabel("move-new-layer-name") as HTMLInputElement).placeholder).toBe(placeholder);
    expect(textOf("move-files-dialog")?.includes("No other layers of this kind to move into.")).toBe(none);
  });

  it.each([
    { name: "", dest: "new" as const, enabled: false },
    { name: "   ", dest: "new" as const, enabled: false },
    { name: "flight-archive", dest: "new" as const, enabled: true },
    { name: "", dest: 3, enabled: true },
  ])("enables Move for the name '$name' and destination $dest: $enabled", ({ name, dest, enabled }) => {
    project([gusts, breeze], 2);
    state().openMoveFilesDialog(2);
    render(<MoveFilesDialog />);
    type(byLabel("move-new-layer-name") as HTMLInputElement, name);
    act(() => (byLabel(dest === "new" ? "move-dest-new" : `move-dest-${dest}`) as HTMLInputElement).click());
    expect(moveButton().disabled).toBe(!enabled);
    expect(byLabel("move-new-layer-name") === null).toBe(dest !== "new");
  });
});

describe("move", () => {
  const archive = layerSummary(9, "sensor", { name: "flight-archive" });

  it("makes the new layer, moves inside the job, then bumps both layers, clears the selection and reloads", async () => {
    const moving = deferred<unknown>();
    bridge()
      .answer("layer_create", (args: Record<string, unknown>) => ({ ...archive, name: args.name }))
      .answer("layer_move_files", () => moving.promise)
      .answer("layer_list", [flight, archive])
      .answer("layer_files", []);
    project([flight], 1, [2, 4]);
    AppStore.setState({ sensorDataRev: { 1: 3 } });
    state().openMoveFilesDialog(1);
    render(<MoveFilesDialog />);
    type(byLabel("move-new-layer-name") as HTMLInputElement, "  flight-archive ");
    await click("move-files-apply");
    expect(sent(bridge())).toStrictEqual([
      { cmd: "layer_create", args: { name: "flight-archive", kind: "sensor" } },
      { cmd: "layer_move_files", args: { srcLayerId: 1, dstLayerId: 9, fileIdxs: [2, 4] } },
    ]);
    expect(Object.values(state().jobs).map((job) => [job.label, job.status])).toStrictEqual([["Moving files…", "running"]]);
    expect(textOf("move-files-apply")).toBe("Moving…");
    expect(moveButton().disabled).toBe(true);
    expect((byLabel("move-new-layer-name") as HTMLInputElement).closest("fieldset")?.disabled).toBe(true);

    moving.resolve({ filesMoved: 2, rowsMoved: 20 });
    await settle();
    expect(sent(bridge()).slice(2)).toStrictEqual([
      { cmd: "layer_list", args: {} },
      { cmd: "layer_files", args: { layerId: 1 } },
      { cmd: "layer_files", args: { layerId: 9 } },
    ]);
    expect(state().sensorDataRev).toStrictEqual({ 1: 4, 9: 1 });
    expect(state().fileSelection).toStrictEqual({});
    expect(state().moveFilesDialog).toBeNull();
    expect(byLabel("move-files-dialog")).toBeNull();
  });

  it("bumps the wind revision of both wind layers", async () => {
    bridge().answer("layer_move_files", { filesMoved: 1, rowsMoved: 3 }).answer("layer_list", [gusts, breeze]).answer("layer_files", []);
    project([gusts, breeze], 2, [1]);
    state().openMoveFilesDialog(2);
    state().setMoveFilesDest(3);
    expect(await state().runMoveFiles()).toStrictEqual({ filesMoved: 1, rowsMoved: 3 });
    expect(sent(bridge())[0]).toStrictEqual({ cmd: "layer_move_files", args: { srcLayerId: 2, dstLayerId: 3, fileIdxs: [1] } });
    expect(state().windDataRev).toStrictEqual({ 2: 1, 3: 1 });
    expect(state().sensorDataRev).toStrictEqual({});
  });

  it.each([
    { name: "a source no longer listed", layers: [gusts], newName: "x", error: "Source layer no longer exists." },
    { name: "a blank new name", layers: [flight], newName: "  ", error: "Enter a name for the new layer." },
  ])("refuses $name and sends nothing", async ({ layers, newName, error }) => {
    project(layers, 1);
    state().openMoveFilesDialog(1);
    state().setMoveFilesNewLayerName(newName);
    render(<MoveFilesDialog />);
    await act(() => state().runMoveFiles());
    expect(state().moveFilesDialog).toMatchObject({ busy: false, error });
    expect(textOf("move-files-error")).toBe(error);
    expect(sent(bridge())).toStrictEqual([]);
  });

  it("shows a refused move in the window and lists the layer it made", async () => {
    const message = "invalid argument: files 7 are not in layer 1";
    bridge().answer("layer_create", archive).fail("layer_move_files", { kind: "InvalidArgument", message }).answer("layer_list", [flight, archive]);
    project([flight], 1, [2]);
    state().openMoveFilesDialog(1);
    state().setMoveFilesNewLayerName("flight-archive");
    render(<MoveFilesDialog />);
    await click("move-files-apply");
    expect(state().moveFilesDialog).toMatchObject({ busy: false, error: message, destLayerId: "new", newLayerName: "flight-archive" });
    expect(textOf("move-files-error")).toBe(message);
    expect(state().layers.map((layer) => layer.id)).toStrictEqual([1, 9]);
    expect(state().lastError).toBeNull();
    expect(state().jobs).toStrictEqual({});
  });

  it("closes on Escape while the move runs, and a later failure goes to the toast", async () => {
    const moving = deferred<unknown>();
    bridge().answer("layer_move_files", () => moving.promise);
    project([gusts, breeze], 2, [1]);
    state().openMoveFilesDialog(2);
    state().setMoveFilesDest(3);
    render(<MoveFilesDialog />);
    await click("move-files-apply");
    await press("Escape");
    expect(state().moveFilesDialog).toBeNull();
    expect(byLabel("move-files-dialog")).toBeNull();
    moving.reject({ kind: "Internal", message: "internal: move failed" });
    await settle();
    expect(state().lastError).toStrictEqual({ kind: "Internal", message: "internal: move failed" });
    expect(state().moveFilesDialog).toBeNull();
  });
});
