// @vitest-environment jsdom
// The 3D overlay's layers built from the store's inputs: ids and tile
// addresses, heights over the baseline, the file selection, the hovered
// file's outline and which accessor each change reruns.
import { describe, expect, it } from "vitest";
import type { ScatterplotLayer } from "@deck.gl/layers";
import {
  HIGHLIGHT_RGBA,
  type OverlayInputs,
  type TilePoint,
  overlayLayers,
} from "../../src/map/overlay3d/layers";
import { paletteColorAt } from "../../src/map/style";
import { layerSummary, sourceFile } from "./store_testing";

function inputs(extra: Partial<OverlayInputs> = {}): OverlayInputs {
  return {
    layers: [layerSummary(7, "sensor"), layerSummary(8, "leaks"), layerSummary(9, "wind"), layerSummary(10, "sensor", { visible: false })],
    sensorColorAttr: "value",
    sensorPalette: "rainbow",
    colorWindow: { minValue: 0, maxValue: 100 },
    sensorDataRev: { 7: 3 },
    fileSelection: {},
    files: {},
    hoveredFile: null,
    baselines: new Map([[7, 100]]),
    ...extra,
  };
}

const point = (properties: Record<string, unknown>): TilePoint => ({
  type: "Feature",
  geometry: { type: "Point", coordinates: [0.25, 0.75] },
  properties,
});

// The tile's points layer as deck.gl would make it for a tile at z 10.
function pointsOf(built: OverlayInputs, points: TilePoint[], layer = 0): ScatterplotLayer<TilePoint> {
  const mvt = overlayLayers(built)[layer];
  const render = mvt.props.renderSubLayers as (props: Record<string, unknown>) => ScatterplotLayer<TilePoint> | null;
  return render({ id: `${mvt.id}-10-3-4`, data: points, tile: { index: { x: 3, y: 4, z: 10 } } })!;
}

type Accessor<T> = (point: TilePoint) => T;
const call = <T>(layer: ScatterplotLayer<TilePoint>, name: string, p: TilePoint): T =>
  (layer.props as unknown as Record<string, Accessor<T>>)[name](p);

describe("3D overlay layers", () => {
  it("builds one vector-tile layer per visible point layer, on the flat map's tile address", () => {
    const built = overlayLayers(inputs());
    expect(built.map((layer) => layer.id)).toStrictEqual(["deck3d-7-value", "deck3d-8-value"]);
    expect(built[0].props.data).toBe("korv://tile/7/value/{z}/{x}/{y}.mvt?k=r3");
    expect(built[0].props).toMatchObject({ minZoom: 0, maxZoom: 22, binary: false, loadOptions: { core: { worker: false } } });
    expect(overlayLayers(inputs({ layers: [] }))).toStrictEqual([]);
  });

  it("draws a tile's points as a pixel-sized scatterplot, and nothing for an empty tile", () => {
    const layer = pointsOf(inputs(), [point({ value: 50 })]);
    expect(layer.id).toBe("deck3d-7-value-10-3-4-pts");
    expect(layer.props).toMatchObject({ billboard: true, radiusUnits: "pixels", lineWidthUnits: "pixels", opacity: 0.9 });
    expect(call(layer, "getFillColor", point({ value: 50 }))).toStrictEqual(paletteColorAt("rainbow", { minValue: 0, maxValue: 100 }, 50));
    expect(call(layer, "getFillColor", point({ value: "x" }))).toStrictEqual([0x9a, 0xa0, 0xa6, 255]);
    expect(pointsOf(inputs(), [])).toBeNull();
  });

  it.each([
    ["above the baseline", new Map([[7, 100]]), { alt: 142.5 }, 42.5],
    ["without an altitude", new Map([[7, 100]]), {}, 0],
    ["with an altitude as text", new Map([[7, 100]]), { alt: "150" }, 0],
    ["of a layer without altitudes", new Map([[7, null]]), { alt: 12 }, 12],
    ["while the baseline is asked", new Map<number, number | null>(), { alt: 12 }, 12],
  ])("a point %s sits at its height", (_, baselines, properties, height) => {
    const layer = pointsOf(inputs({ baselines }), [point(properties)]);
    expect(call(layer, "getPosition", point(properties))).toStrictEqual([0.25, 0.75, height]);
  });

  it.each([
    ["no selection", {}, {}, [3, 3, 3]],
    ["every file selected", { 7: [0, 1] }, { 7: [sourceFile(0), sourceFile(1)] }, [3, 3, 3]],
    ["file 1 of two", { 7: [1] }, { 7: [sourceFile(0), sourceFile(1)] }, [0, 3, 3]],
    ["file 1, the list not loaded", { 7: [1] }, {}, [0, 3, 3]],
    ["nothing", { 7: [] }, { 7: [sourceFile(0), sourceFile(1)] }, [0, 0, 0]],
  ])("with %s, files 0 and 1 and a grid cell get the radii %j", (_, fileSelection, files, radii) => {
    const points = [point({ file_idx: 0 }), point({ file_idx: 1 }), point({ count: 4 })];
    const layer = pointsOf(inputs({ fileSelection, files }), points);
    expect(points.map((p) => call(layer, "getRadius", p))).toStrictEqual(radii);
  });

  it("outlines the hovered file's points only in its own layer", () => {
    const hovered = pointsOf(inputs({ hoveredFile: { layerId: 7, fileIdx: 1 } }), [point({})]);
    expect(hovered.props.stroked).toBe(true);
    expect(hovered.props.getLineColor).toStrictEqual(HIGHLIGHT_RGBA);
    expect([0, 1].map((fileIdx) => call(hovered, "getLineWidth", point({ file_idx: fileIdx })))).toStrictEqual([0, 2]);
    expect(pointsOf(inputs({ hoveredFile: { layerId: 7, fileIdx: 1 } }), [point({})], 1).props.stroked).toBe(false);
    expect(pointsOf(inputs(), [point({})]).props.stroked).toBe(false);
  });

  it.each([
    ["the selection", { fileSelection: { 7: [0] } }, ["getRadius"]],
    ["the baseline", { baselines: new Map([[7, 5]]) }, ["getPosition"]],
    ["the palette", { sensorPalette: "blackhot" as const }, ["getFillColor"]],
    ["the window's top", { colorWindow: { minValue: 0, maxValue: 90 } }, ["getFillColor"]],
    ["the hovered file", { hoveredFile: { layerId: 7, fileIdx: 0 } }, ["getLineWidth"]],
  ])("a change of %s changes only the triggers of %j", (_, change, changed) => {
    const before = pointsOf(inputs(), [point({})]).props.updateTriggers as Record<string, unknown>;
    const after = pointsOf(inputs(change), [point({})]).props.updateTriggers as Record<string, unknown>;
    const differing = Object.keys(before).filter((name) => JSON.stringify(before[name]) !== JSON.stringify(after[name]));
    expect(differing).toStrictEqual(changed);
  });
});
