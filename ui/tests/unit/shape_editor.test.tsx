// @vitest-environment jsdom
// The shape editor's pure parts and its toolbar: shapes as the drawing
// library takes them, the library's own style layer names, the nearest
// leak to a click, and what the toolbar shows for each layer and state.
import { afterEach, describe, expect, it, vi } from "vitest";
import type { BoundaryEntry, PlumeEntry } from "../../src/api";
import { ShapeEditToolbar, ShapeSaves, addShapes } from "../../src/map/edit";
import { COORDINATE_PRECISION, createDraw, loadDrawingLibrary } from "../../src/map/edit/library";
import { nearestLeak } from "../../src/map/edit/mapClicks";
import { boundaryModeStyles, boundaryShapes, idStrategy, plumeShapes } from "../../src/map/edit/shapes";
import { AppStore } from "../../src/store";
import { deferred, layerSummary, sent, useStoreFixture } from "./store_testing";
import { byLabel, click, render, textOf } from "./view_testing";

const { bridge } = useStoreFixture();

afterEach(() => {
  vi.restoreAllMocks();
});

const square: [number, number][] = [
  [11, 48],
  [11.01, 48],
  [11.01, 48.01],
  [11, 48.01],
  [11, 48],
];
const hole: [number, number][] = [
  [11.002, 48.002],
  [11.004, 48.002],
  [11.004, 48.004],
  [11.002, 48.002],
];

describe("shapes as the editor loads them", () => {
  it.each([
    {
      case: "a boundary with a hole keeps both rings, an open one is closed",
      load: () => boundaryShapes(4, [{ idx: 0, name: "Site", rings: [square, hole.slice(0, 3)] }]),
      ids: ["boundary-4-0"],
      rings: [[square, hole]],
      warnings: [],
    },
    {
      case: "a clockwise outer ring is turned round, its holes kept as they are",
      load: () => boundaryShapes(4, [{ idx: 5, name: null, rings: [[...square].reverse(), hole] }]),
      ids: ["boundary-4-5"],
      rings: [[square, hole]],
      warnings: [],
    },
    {
      case: "a boundary with a 2-point ring or no ring is skipped",
      load: () =>
        boundaryShapes(4, [
          { idx: 1, name: null, rings: [square, square.slice(0, 2)] },
          { idx: 2, name: null, rings: [] },
          { idx: 3, name: "Kept", rings: [square] },
        ] as BoundaryEntry[]),
      ids: ["boundary-4-3"],
      rings: [[square]],
      warnings: [
        "[edit-shapes] skipping boundary idx=1: ring with fewer than 3 vertices",
        "[edit-shapes] skipping boundary idx=2: ring with fewer than 3 vertices",
      ],
    },
    {
      case: "a plume is one closed ring; fewer than 3 vertices are skipped",
      load: () =>
        plumeShapes(9, [
          { idx: 0, name: "P", vertices: square.slice(0, 4) },
          { idx: 2, name: null, vertices: square.slice(0, 2) },
        ] as PlumeEntry[]),
      ids: ["plume-9-0"],
      rings: [[square]],
      warnings: ["[edit-shapes] skipping plume idx=2: <3 vertices"],
    },
  ])("$case", ({ load, ids, rings, warnings }) => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const shapes = load();
    expect(shapes.map((shape) => shape.feature.id)).toStrictEqual(ids);
    expect(shapes.map((shape) => shape.feature.geometry.coordinates)).toStrictEqual(rings);
    expect(shapes.every((shape) => shape.feature.properties.mode === "polygon")).toBe(true);
    expect(warn.mock.calls.map((call) => call[0])).toStrictEqual(warnings);
  });

  it("takes any non-empty id and makes version-4 UUIDs", () => {
    expect([idStrategy.isValidId("boundary-4-0"), idStrategy.isValidId(""), idStrategy.isValidId(3)]).toStrictEqual([
      true,
      false,
      false,
    ]);
    expect(idStrategy.getId()).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  });
});

// Just enough of a map for the adapter to register its sources and layers.
function recordingMap() {
  const layers: string[] = [];
  const canvas = document.createElement("canvas");
  const container = document.createElement("div");
  container.append(canvas);
  const handler = { isEnabled: () => true, enable() {}, disable() {} };
  const map = {
    version: "5.24.0",
    getContainer: () => container,
    getCanvas: () => canvas,
    getCanvasContainer: () => container,
    dragRotate: handler,
    dragPan: handler,
    doubleClickZoom: handler,
    addSource() {},
    getSource: () => ({ setData() {} }),
    addLayer(layer: { id: string }) {
      layers.push(layer.id);
    },
    removeLayer() {},
    removeSource() {},
    moveLayer() {},
    project: ([lng, lat]: [number, number]) => ({ x: lng, y: lat }),
    unproject: ([x, y]: [number, number]) => ({ lng: x, lat: y }),
    on() {},
    off() {},
  };
  return { map, layers };
}

describe("the saves of one editing run", () => {
  const settleAll = (saves: ShapeSaves) => saves.settled().then(() => saves.settled());
  const edits = () =>
    sent(bridge())
      .filter((call) => /^(boundary|plume)_/.test(call.cmd))
      .map((call) => [call.cmd, (call.args as { idx?: number }).idx ?? null]);

  it.each([
    {
      case: "two finishes before the addition answers add once, then update the answered idx",
      steps: (saves: ShapeSaves) => {
        saves.finish("new", [square]);
        saves.finish("new", [square]);
      },
      addAnswer: 6,
      expected: [
        ["boundary_add", null],
        ["boundary_update", 6],
      ],
    },
    {
      case: "a delete while the addition is pending deletes the answered idx",
      steps: (saves: ShapeSaves) => {
        saves.finish("new", [square]);
        expect(saves.delete("new")).toBe(true);
        expect(saves.delete("new")).toBe(false);
      },
      addAnswer: 6,
      expected: [
        ["boundary_add", null],
        ["boundary_delete", 6],
      ],
    },
    {
      case: "after a failed addition the next finish adds again",
      steps: (saves: ShapeSaves) => {
        saves.finish("new", [square]);
        saves.finish("new", [square]);
      },
      addAnswer: null,
      expected: [
        ["boundary_add", null],
        ["boundary_add", null],
      ],
    },
    {
      case: "a loaded shape is updated and deleted by its idx",
      steps: (saves: ShapeSaves) => {
        saves.loaded("boundary-5-2", 2, "Site");
        saves.finish("boundary-5-2", [square, hole]);
        saves.delete("boundary-5-2");
      },
      addAnswer: 0,
      expected: [
        ["boundary_update", 2],
        ["boundary_delete", 2],
      ],
    },
  ])("$case", async ({ steps, addAnswer, expected }) => {
    AppStore.setState({ active: { dir: "/surveys/site" }, layers: [layerSummary(5, "boundaries")] });
    const answer = deferred<number | null>();
    let adds = 0;
    bridge()
      .answer("boundary_add", () => (adds++ === 0 ? answer.promise : 7))
      .answer("boundary_update", null)
      .answer("boundary_delete", null)
      .answer("layer_list", []);
    if (addAnswer === null) bridge().answer("boundary_add", () => (adds++ === 0 ? Promise.reject({ kind: "Core", message: "refused" }) : 7));
    const saves = new ShapeSaves("boundary", 5);
    steps(saves);
    await Promise.resolve();
    expect(edits().length).toBeLessThanOrEqual(1);
    answer.resolve(addAnswer);
    await settleAll(saves);
    expect(edits()).toStrictEqual(expected);
  });

  it("keeps the name of a loaded boundary and lists reshaped plumes that were not deleted", async () => {
    AppStore.setState({ active: { dir: "/surveys/site" }, layers: [layerSummary(5, "boundaries"), layerSummary(6, "plumes")] });
    bridge().answer("boundary_update", null).answer("plume_update", null).answer("plume_delete", null).answer("layer_list", []);
    const boundaries = new ShapeSaves("boundary", 5);
    boundaries.loaded("boundary-5-0", 0, "Site A");
    boundaries.finish("boundary-5-0", [square, hole]);
    const plumes = new ShapeSaves("plume", 6);
    for (const idx of [0, 1, 2]) {
      plumes.loaded(`plume-6-${idx}`, idx, null);
      plumes.finish(`plume-6-${idx}`, [square]);
    }
    plumes.delete("plume-6-1");
    await settleAll(boundaries);
    await settleAll(plumes);
    expect(bridge().callsOf("boundary_update")[0].args).toStrictEqual({ layerId: 5, idx: 0, name: "Site A", rings: [square, hole] });
    expect(bridge().callsOf("plume_update")[0].args).toStrictEqual({ layerId: 6, idx: 0, name: null, vertices: square });
    expect([...plumes.editedPlumes].sort()).toStrictEqual([0, 2]);
  });
});

describe("shapes the library refuses", () => {
  it("are forgotten with the reason, \"unknown\" without one, or the error thrown", () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const shapes = plumeShapes(2, [0, 1, 2, 3].map((idx) => ({ idx, name: null, vertices: square }) as PlumeEntry));
    const boom = new Error("boom");
    const verdicts: Array<() => { valid: boolean; reason?: string }> = [
      () => ({ valid: true }),
      () => ({ valid: false, reason: "Feature intersects itself" }),
      () => ({ valid: false }),
      () => {
        throw boom;
      },
    ];
    let call = 0;
    const draw = { addFeatures: () => [verdicts[call++]()] };
    const saves = new ShapeSaves("plume", 2);
    addShapes(draw as never, "plume", shapes, saves);
    expect(["plume-2-0", "plume-2-1", "plume-2-2", "plume-2-3"].map((id) => saves.has(id))).toStrictEqual([true, false, false, false]);
    expect(warn.mock.calls).toStrictEqual([
      ["[edit-shapes] terra-draw rejected plume idx=1: Feature intersects itself"],
      ["[edit-shapes] terra-draw rejected plume idx=2: unknown"],
      ["[edit-shapes] terra-draw threw on plume idx=3:", boom],
    ]);
  });
});

describe("the installed drawing library", () => {
  it("draws in the style layers the map keeps on top, and accepts a boundary with a hole", async () => {
    const library = await loadDrawingLibrary();
    const { map, layers } = recordingMap();
    const draw = createDraw(library, map as never, boundaryModeStyles({ fillEnabled: false, lineWidth: 2, color: "#1d4ed8" }));
    draw.start();
    expect([...layers].sort()).toStrictEqual(["td-linestring", "td-point", "td-point-marker", "td-polygon", "td-polygon-outline"]);
    const [shape] = boundaryShapes(4, [{ idx: 0, name: null, rings: [square, hole] }]);
    const precise: [number, number][] = [
      [11.1234567890123, 48],
      [11.2, 48],
      [11.2, 48.1],
      [11.1234567890123, 48],
    ];
    const [fine] = boundaryShapes(4, [{ idx: 1, name: null, rings: [precise] }]);
    const verdicts = draw.addFeatures([shape.feature, fine.feature] as never);
    expect(verdicts.map((verdict) => verdict.valid)).toStrictEqual([true, true]);
    expect(draw.getSnapshotFeature("boundary-4-0")?.geometry.coordinates).toStrictEqual([square, hole]);
    expect(COORDINATE_PRECISION).toBe(16);
    draw.stop();
  });
});

describe("the leak nearest to a click", () => {
  const leaks = [
    { idx: 0, lon: 100, lat: 100, value: 1 },
    { idx: 4, lon: 110, lat: 100, value: null },
  ];
  const project = (lon: number, lat: number) => ({ x: lon, y: lat });
  it.each([
    { click: { x: 100, y: 90 }, idx: 0, distance: 10 },
    { click: { x: 108, y: 100 }, idx: 4, distance: 2 },
    { click: { x: 130, y: 100 }, idx: 4, distance: 20 },
  ])("$click is nearest to leak $idx", ({ click, idx, distance }) => {
    expect(nearestLeak(leaks, click, project)).toStrictEqual({ leak: leaks.find((leak) => leak.idx === idx), distance });
  });

  it("is none without leaks", () => {
    expect(nearestLeak([], { x: 0, y: 0 }, project)).toBeNull();
  });
});

describe("the toolbar", () => {
  function show(
    kind: "boundaries" | "plumes" | "leaks",
    name: string,
    drawMode: "polygon" | "select",
    selected: string | null,
    started = true,
  ) {
    AppStore.setState({ layers: [layerSummary(7, kind, { name })], editingLayerId: 7 });
    const setMode = vi.fn();
    const deleteFeature = vi.fn();
    const onDrawState = vi.fn();
    const drawRef = {
      current: started ? { setMode, deleteFeature, getMode: () => drawMode, applyBoundaryStyle() {}, applyPlumeStyle() {} } : null,
    };
    render(<ShapeEditToolbar drawMode={drawMode} selectedFeatureId={selected} drawRef={drawRef} onDrawState={onDrawState} />);
    return { setMode, deleteFeature, onDrawState };
  }

  it.each([
    {
      kind: "leaks" as const,
      name: "",
      mode: "select" as const,
      text: "Placing leaks in #7DoneClick a sensor point to add a leak there; click a leak to remove it.",
    },
    {
      kind: "boundaries" as const,
      name: "Sites",
      mode: "select" as const,
      text:
        "Editing layer Sites+ Add polygonDoneClick a polygon to select it. Drag vertices to move; drag midpoints to insert a new vertex. Press Delete to remove the selected polygon.",
    },
    {
      kind: "boundaries" as const,
      name: "Sites",
      mode: "polygon" as const,
      text: "Editing layer SitesCancelDoneClick to add vertices. Click the first vertex (or double-click) to finish.",
    },
    {
      kind: "plumes" as const,
      name: "Plumes",
      mode: "select" as const,
      text:
        "Editing layer Plumes+ Add plumeDoneClick a plume to select it. Drag vertices to move; drag midpoints to insert a new vertex. Press Delete to remove the selected plume.",
    },
  ])("reads for $kind in $mode mode", ({ kind, name, mode, text }) => {
    show(kind, name, mode, null);
    expect(textOf("edit-shapes-toolbar")).toBe(text);
  });

  it("presses the add button while drawing and switches the mode both ways", async () => {
    const drawing = show("boundaries", "Sites", "polygon", null);
    const add = byLabel("edit-shapes-add-polygon")!;
    expect([add.getAttribute("aria-pressed"), add.className]).toStrictEqual(["true", "is-active"]);
    await click("edit-shapes-add-polygon");
    expect(drawing.setMode).toHaveBeenCalledWith("select");
    expect(drawing.onDrawState).toHaveBeenCalledWith({ drawMode: "select" });
  });

  it("stays out of drawing while the drawing library has not started", async () => {
    const toolbar = show("boundaries", "Sites", "select", null, false);
    await click("edit-shapes-add-polygon");
    expect(toolbar.onDrawState).not.toHaveBeenCalled();
    expect(byLabel("edit-shapes-add-polygon")!.getAttribute("aria-pressed")).toBe("false");
  });

  it.each([
    { mode: "select" as const, selected: "boundary-7-2", shown: true },
    { mode: "select" as const, selected: null, shown: false },
    { mode: "polygon" as const, selected: "boundary-7-2", shown: false },
  ])("shows Delete in $mode mode with $selected selected: $shown", async ({ mode, selected, shown }) => {
    const toolbar = show("boundaries", "Sites", mode, selected);
    expect(byLabel("edit-shapes-delete") !== null).toBe(shown);
    if (!shown) return;
    await click("edit-shapes-delete");
    expect(toolbar.deleteFeature).toHaveBeenCalledWith("boundary-7-2");
  });

  it("ends the mode with Done", async () => {
    show("leaks", "Leaks", "select", null);
    await click("edit-shapes-done");
    expect(AppStore.getState().editingLayerId).toBeNull();
  });
});
