// The map's style layers, colours and tile addresses. Each builder is held
// to a golden file in src/map/style/__golden__/ (KORV_UPDATE_GOLDEN=1
// writes them anew), checked by the style validator, and its expressions
// evaluated the way the map evaluates them.
import { readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import {
  type Feature,
  type LayerSpecification,
  type StylePropertySpecification,
  createPropertyExpression,
  latest,
  validateStyleMin,
} from "@maplibre/maplibre-gl-style-spec";
import { describe, expect, it } from "vitest";
import type { LayerSummary, ValueRange } from "../../src/api";
import * as style from "../../src/map/style";
import { layerSummary } from "./store_testing";

const goldenDir = join(import.meta.dirname, "..", "..", "src", "map", "style", "__golden__");

// JSON has no infinities; the golden files spell them out.
function goldenText(layer: LayerSpecification): string {
  const replacer = (_key: string, value: unknown) =>
    typeof value === "number" && !Number.isFinite(value) ? String(value) : value;
  return JSON.stringify(layer, replacer, 2) + "\n";
}

function options(extra: Partial<style.LayerRenderOptions> = {}): style.LayerRenderOptions {
  return {
    sensorPalette: "rainbow",
    sensorColorWindow: { minValue: 0, maxValue: 100 },
    windArrowColorIdx: 2,
    windPixelsPerSpeed: style.WIND_PIXELS_PER_SPEED,
    windSpeedAtAnchor: style.WIND_SPEED_AT_ANCHOR,
    windAnchorZoom: style.WIND_ANCHOR_ZOOM,
    boundOutlineOpacity: 0.8,
    plumeLineOpacity: 0.8,
    opacity: 0.8,
    sensorStyle: style.sensorStyleOf(sensorLayer),
    boundaryStyle: style.boundaryStyleOf(boundaryLayer),
    plumeStyle: style.plumeStyleOf(5, 3),
    plumeAnnotationOn: true,
    windAnnotationOn: true,
    boundaryAnnotationOn: false,
    is3D: false,
    ...extra,
  };
}

const sensorLayer = layerSummary(7, "sensor", { rowCount: 40, sensorStrokeColor: "#ffffff", sensorStrokeWidth: 1 });
const windLayer = layerSummary(8, "wind", { rowCount: 12, arrowColorIdx: 2 });
const boundaryLayer = layerSummary(9, "boundaries", { boundaryColorIdx: 3, boundaryLineWidth: 3 });
const plumeLayer = layerSummary(10, "plumes");

const golden: { name: string; build: () => LayerSpecification }[] = [
  { name: "sensor", build: () => style.sensorCircleLayer(sensorLayer, options()) },
  { name: "sensor-label", build: () => style.sensorLabelLayer(sensorLayer, true) },
  { name: "wind", build: () => style.windArrowLayer(windLayer, options()) },
  { name: "wind-label", build: () => style.windLabelLayer(windLayer, options()) },
  { name: "bound-fill", build: () => style.boundaryLayers(boundaryLayer, options())[0] },
  { name: "bound-line", build: () => style.boundaryLayers(boundaryLayer, options())[1] },
  { name: "bound-label", build: () => style.boundaryLabelLayer(boundaryLayer, options()) },
  { name: "plume-fill", build: () => style.plumeLayers(plumeLayer, options())[0] },
  { name: "plume-line", build: () => style.plumeLayers(plumeLayer, options())[1] },
  { name: "plume-label", build: () => style.plumeLabelLayer(plumeLayer, options()) },
  { name: "flux-planes", build: () => style.fluxPlanesLayer(plumeLayer, options(), true) },
];

// A style that holds the layer and the sources it names.
function styleWith(layer: LayerSpecification) {
  const source = "source" in layer ? layer.source : "";
  const vector = "source-layer" in layer && layer["source-layer"] !== undefined;
  return {
    version: 8 as const,
    glyphs: "/glyphs/{fontstack}/{range}.pbf",
    sources: {
      [source]: vector
        ? { type: "vector" as const, tiles: [style.sensorTileUrl(7, "value", "r0", "")] }
        : { type: "geojson" as const, data: { type: "FeatureCollection" as const, features: [] } },
    },
    layers: [layer],
  };
}

describe("style layers", () => {
  it.each(golden)("$name matches its golden file and validates", ({ name, build }) => {
    const layer = build();
    const path = join(goldenDir, `${name}.json`);
    if (process.env.KORV_UPDATE_GOLDEN === "1") writeFileSync(path, goldenText(layer));
    expect(goldenText(layer)).toBe(readFileSync(path, "utf8"));
    expect(validateStyleMin(styleWith(layer))).toStrictEqual([]);
  });

  it("gives every style layer its own id under the layer's", () => {
    const names = golden.map(({ build }) => build().id);
    expect(new Set(names).size).toBe(golden.length);
    for (const id of names) expect(id).toMatch(/^layer-(7|8|9|10)-/);
  });
});

// Evaluates a layout or paint value of `layer` as the map would.
function evaluate(
  layer: LayerSpecification,
  group: "layout" | "paint",
  property: string,
  properties: Record<string, unknown> = {},
  zoom = 14,
): unknown {
  const values = (layer as unknown as Record<string, Record<string, unknown>>)[group];
  const spec = (latest as unknown as Record<string, Record<string, StylePropertySpecification>>)[
    `${group}_${layer.type}`
  ][property];
  const compiled = createPropertyExpression(values[property], spec);
  if (compiled.result !== "success") throw new Error(JSON.stringify(compiled.value));
  const feature: Feature = { type: 1, properties, geometry: [] } as unknown as Feature;
  const result = compiled.value.evaluate({ zoom }, feature);
  return typeof result === "object" && result !== null && "toString" in result ? String(result) : result;
}

describe("expressions", () => {
  it.each([
    { zoom: 16, speed: 10, size: 4 },
    { zoom: 14, speed: 5, size: 1 },
    { zoom: 13, speed: 5, size: Math.SQRT1_2 },
  ])("a $speed m/s arrow at z$zoom has icon size $size", ({ zoom, speed, size }) => {
    const layer = style.windArrowLayer(windLayer, options());
    expect(evaluate(layer, "layout", "icon-size", { speed_ms: speed }, zoom)).toBeCloseTo(size, 12);
  });

  it("spreads the metre radius over 23 zoom stops", () => {
    const metres = layerSummary(7, "sensor", { sensorRadiusMode: "meters", sensorRadiusMeters: 3 });
    const layer = style.sensorCircleLayer(metres, options({ sensorStyle: style.sensorStyleOf(metres) }));
    const radius = layer.paint!["circle-radius"] as unknown[];
    expect((radius.length - 3) / 2).toBe(23);
    expect(evaluate(layer, "paint", "circle-radius", {}, 16)).toBeCloseTo((3 * 65536) / 156543.03, 9);
    expect(evaluate(layer, "paint", "circle-radius", {}, 0)).toBeCloseTo(3 / 156543.03, 12);
  });

  it("draws pixel radii between their stops and constant outside", () => {
    const layer = style.sensorCircleLayer(sensorLayer, options());
    expect([4, 13, 16, 21].map((zoom) => evaluate(layer, "paint", "circle-radius", {}, zoom))).toStrictEqual([
      1.5, 3, 5, 10,
    ]);
  });

  it.each([
    { strokeColor: "#ff0000", strokeWidth: 2, stroked: true },
    { strokeColor: "#ff0000", strokeWidth: 0, stroked: false },
    { strokeColor: null, strokeWidth: 2, stroked: false },
  ])("stroke colour $strokeColor and width $strokeWidth: stroked $stroked", ({ strokeColor, strokeWidth, stroked }) => {
    const sensorStyle = { ...style.sensorStyleOf(sensorLayer), strokeColor, strokeWidth };
    const paint = style.sensorCircleLayer(sensorLayer, options({ sensorStyle })).paint!;
    const strokeKeys = Object.keys(paint).filter((key) => key.startsWith("circle-stroke"));
    expect(strokeKeys).toStrictEqual(stroked ? ["circle-stroke-color", "circle-stroke-width", "circle-stroke-opacity"] : []);
  });

  it("hides the fill when it is off and the layer when it is hidden", () => {
    const sensorStyle = { ...style.sensorStyleOf(sensorLayer), fillEnabled: false };
    expect(style.sensorCircleLayer(sensorLayer, options({ sensorStyle })).paint!["circle-opacity"]).toBe(0);
    const hidden: LayerSummary = { ...sensorLayer, visible: false };
    const builders = [
      style.sensorCircleLayer(hidden, options()),
      style.windArrowLayer({ ...windLayer, visible: false }, options()),
      style.windLabelLayer({ ...windLayer, visible: false }, options()),
      ...style.boundaryLayers({ ...boundaryLayer, visible: false }, options()),
      ...style.plumeLayers({ ...plumeLayer, visible: false }, options()),
      style.plumeLabelLayer({ ...plumeLayer, visible: false }, options()),
    ];
    for (const layer of builders) expect(layer.layout!.visibility, layer.id).toBe("none");
  });

  it("shows the flux planes by their own toggle, whatever the layer's visibility", () => {
    expect(style.fluxPlanesLayer({ ...plumeLayer, visible: false }, options(), true).layout!.visibility).toBe("visible");
    expect(style.fluxPlanesLayer(plumeLayer, options(), false).layout!.visibility).toBe("none");
    const layer = style.fluxPlanesLayer(plumeLayer, options(), true);
    expect([true, false].map((withSignal) => evaluate(layer, "paint", "line-opacity", { withSignal }))).toStrictEqual([
      0.8, 0.25 * 0.8,
    ]);
  });

  it.each([
    {
      name: "point label",
      layer: () => style.sensorLabelLayer(sensorLayer, true),
      properties: { lat: 50.1, lon: 8.25 } as Record<string, unknown>,
      text: "50.100000\n8.250000\n—",
    },
    {
      name: "point label with a value",
      layer: () => style.sensorLabelLayer(sensorLayer, true),
      properties: { lat: -1, lon: 179.9999999, value: 2.25 },
      text: "-1.000000\n180.000000\n2.3",
    },
    {
      name: "wind label",
      layer: () => style.windLabelLayer(windLayer, options()),
      properties: { speed_ms: 3.25, direction_deg: 90 },
      text: "3.3 m/s\n90° (E)",
    },
    {
      name: "plume label",
      layer: () => style.plumeLabelLayer(plumeLayer, options()),
      properties: { flowRate: 1.5, flowRateSpreadPct: 12.4, flowRateMin: 1.234, flowRateMax: 2 },
      text: "1.50 kg/hr\nspread 12% (1.23–2.00)",
    },
    {
      name: "plume label without a spread",
      layer: () => style.plumeLabelLayer(plumeLayer, options()),
      properties: { flowRate: 1234.5, flowRateMin: 1 },
      text: "1,234.50 kg/hr",
    },
  ])("the $name reads $text", ({ layer, properties, text }) => {
    expect(evaluate(layer(), "layout", "text-field", properties)).toBe(text);
  });

  it("colours points by value and greys those without one", () => {
    const layer = style.sensorCircleLayer(sensorLayer, options());
    const colour = (value: unknown) => String(evaluate(layer, "paint", "circle-color", { value }));
    expect(colour(50)).toBe("rgba(60,212,95,1)");
    expect(colour(-5)).toBe("rgba(29,58,169,1)");
    expect(colour(500)).toBe("rgba(215,32,32,1)");
    expect(colour("high")).toBe("rgba(154,160,166,1)");
    expect(colour(undefined)).toBe("rgba(154,160,166,1)");
  });

  it("sorts points by value, those without one beneath all", () => {
    const layer = style.sensorCircleLayer(sensorLayer, options());
    expect(evaluate(layer, "layout", "circle-sort-key", { value: 3.5 })).toBe(3.5);
    expect(evaluate(layer, "layout", "circle-sort-key", {})).toBe(-Infinity);
  });
});

describe("compass and colours", () => {
  it("names the compass point by a step over the direction", () => {
    const layer = style.windLabelLayer(windLayer, options());
    const point = (direction: number) =>
      /\((\w+)\)$/.exec(String(evaluate(layer, "layout", "text-field", { speed_ms: 1, direction_deg: direction })))![1];
    expect([0, 11.24, 11.25, 348.74, 348.75, 359.9].map(point)).toStrictEqual(["N", "N", "NNE", "NNW", "N", "N"]);
    expect([33.75, 90, 180, 270].map(point)).toStrictEqual(["NE", "E", "S", "W"]);
  });

  it("takes colour indexes modulo 9 and each kind's default without one", () => {
    expect(style.windArrowColor(options({ windArrowColorIdx: 10 }))).toBe("#1d4ed8");
    expect(style.boundaryStyleOf(layerSummary(1, "boundaries", { boundaryColorIdx: 10 })).color).toBe("#1d4ed8");
    expect(style.boundaryStyleOf(layerSummary(1, "boundaries")).color).toBe("#1d4ed8");
    expect(style.plumeStyleOf(undefined, undefined)).toStrictEqual({ color: "#ea580c", lineWidth: 2 });
    expect(style.windArrowImageId(style.windArrowColor(options({ windArrowColorIdx: 0 })))).toBe("wind-arrow-#111111");
  });
});

describe("colour window", () => {
  const point = (id: number, visible = true) => layerSummary(id, "sensor", { visible });
  it.each<{ name: string; layers: LayerSummary[]; ranges: Record<number, ValueRange>; window: style.ColorWindow }>([
    { name: "no known range", layers: [point(1)], ranges: {}, window: { minValue: 0, maxValue: 1000 } },
    { name: "all values 5", layers: [point(1)], ranges: { 1: { min: 5, max: 5 } }, window: { minValue: 5, maxValue: 6 } },
    { name: "a NaN min", layers: [point(1)], ranges: { 1: { min: NaN, max: 4 } }, window: { minValue: 0, maxValue: 1000 } },
    {
      name: "a hidden layer",
      layers: [point(1), point(2, false)],
      ranges: { 1: { min: 2, max: 9 }, 2: { min: -50, max: 500 } },
      window: { minValue: 2, maxValue: 9 },
    },
    {
      name: "two layers",
      layers: [point(1), layerSummary(2, "leaks"), layerSummary(3, "wind")],
      ranges: { 1: { min: 2, max: 9 }, 2: { min: 1, max: 4 }, 3: { min: -9, max: 99 } },
      window: { minValue: 1, maxValue: 9 },
    },
  ])("$name gives $window", ({ layers, ranges, window }) => {
    expect(style.sensorColorWindow(layers, ranges)).toStrictEqual(window);
  });

  it("places the rainbow's stops across the window, and hi at or below lo spans one", () => {
    const stops = (window: style.ColorWindow) => {
      const expression = style.colorExpression("rainbow", window) as unknown[];
      return (expression[2] as unknown[]).slice(3);
    };
    expect(stops({ minValue: 0, maxValue: 100 })).toStrictEqual([
      0, "#1d3aa9", 25, "#11c2ff", 50, "#3cd45f", 75, "#f3c12c", 100, "#d72020",
    ]);
    expect(stops({ minValue: 4, maxValue: 4 }).filter((_, index) => index % 2 === 0)).toStrictEqual([4, 4.25, 4.5, 4.75, 5]);
  });

  it.each([
    { value: 50, rgba: [60, 212, 95, 255] },
    { value: 0, rgba: [29, 58, 169, 255] },
    { value: 12.5, rgba: [23, 126, 212, 255] },
    { value: 150, rgba: [215, 32, 32, 255] },
    { value: null, rgba: [154, 160, 166, 255] },
    { value: NaN, rgba: [154, 160, 166, 255] },
  ])("paletteColorAt(rainbow, {0,100}, $value) is $rgba", ({ value, rgba }) => {
    expect(style.paletteColorAt("rainbow", { minValue: 0, maxValue: 100 }, value)).toStrictEqual(rgba);
  });

  it("blends blackhot from white to black", () => {
    expect(style.paletteColorAt("blackhot", { minValue: 10, maxValue: 10 }, 10.5)).toStrictEqual([128, 128, 128, 255]);
  });
});

describe("tile addresses", () => {
  const linux = "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko)";
  const windows = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36";
  it.each([
    { agent: linux, attr: "value", key: "r3", url: "korv://tile/7/value/{z}/{x}/{y}.mvt?k=r3" },
    { agent: windows, attr: "value", key: "r3", url: "http://korv.localhost/tile/7/value/{z}/{x}/{y}.mvt?k=r3" },
    { agent: linux, attr: "value", key: "r 1", url: "korv://tile/7/value/{z}/{x}/{y}.mvt?k=r%201" },
    { agent: linux, attr: "alt_ttf", key: "r3", url: "korv://tile/7/alt_ttf/{z}/{x}/{y}.mvt?k=r3" },
    { agent: linux, attr: "value", key: null, url: "korv://tile/7/value/{z}/{x}/{y}.mvt" },
  ] as const)("$attr with key $key: $url", ({ agent, attr, key, url }) => {
    expect(style.sensorTileUrl(7, attr, key, agent)).toBe(url);
  });

  it("keys a layer by its data revision, 0 without one", () => {
    expect([style.sensorTileKey(undefined), style.sensorTileKey(4)]).toStrictEqual(["r0", "r4"]);
  });

  it("changes the address with the attribute but not with the palette", () => {
    const circle = (attr: "value" | "altitude", palette: "rainbow" | "blackhot") => ({
      url: style.sensorTileUrl(7, attr, "r0", linux),
      color: style.sensorCircleLayer(sensorLayer, options({ sensorPalette: palette })).paint!["circle-color"],
    });
    expect(circle("value", "rainbow").url).not.toBe(circle("altitude", "rainbow").url);
    expect(circle("value", "rainbow").url).toBe(circle("value", "blackhot").url);
    expect(circle("value", "rainbow").color).not.toStrictEqual(circle("value", "blackhot").color);
  });
});
