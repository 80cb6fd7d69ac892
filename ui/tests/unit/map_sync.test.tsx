// @vitest-environment jsdom
// The layer sync over a stand-in of the map's style: drawing order,
// removal, sources, visibility, the file filter and the hover highlights,
// flux planes, point labels, the GeoJSON renewal and the data ranges.
import { act } from "react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import type { LayerSummary } from "../../src/api";
import {
  GeoJsonRenewal,
  LayerDataRangeRefresher,
  type SyncInputs,
  applyFluxPlanes,
  applySensorLabels,
  fileSelectionFilter,
  loadGeoJson,
  normaliseFluxPlanes,
  reconcileLayers,
} from "../../src/map/sync";
import { AppStore } from "../../src/store";
import { FakeMap } from "../../src/testing/fakeMap";
import { deferred, layerSummary, sent, sourceFile, useStoreFixture } from "./store_testing";
import { render, settle } from "./view_testing";

const { bridge } = useStoreFixture();

// jsdom draws nothing; the arrow images are the real map's business.
beforeEach(() => {
  vi.spyOn(HTMLCanvasElement.prototype, "getContext").mockReturnValue(null);
});

function inputs(layers: LayerSummary[], extra: Partial<SyncInputs> = {}): SyncInputs {
  return {
    layers,
    sensorPalette: "rainbow",
    sensorColorWindow: { minValue: 0, maxValue: 900 },
    sensorColorAttr: "value",
    sensorDataRev: {},
    layerDataRange: {},
    layerOpacity: {},
    plumeColorIdx: {},
    plumeLineWidth: {},
    plumeAnnotationVisible: {},
    windAnnotationVisible: {},
    boundaryAnnotationVisible: {},
    is3D: false,
    fileSelection: {},
    files: {},
    hoveredFile: null,
    hoveredPlume: null,
    ...extra,
  };
}

const DRAWING = ["td-polygon", "td-polygon-outline", "td-linestring", "td-point", "td-point-marker"];

function withDrawingLayers(map: FakeMap): FakeMap {
  map.addSource("td", { type: "geojson", data: { type: "FeatureCollection", features: [] } });
  for (const id of [...DRAWING].reverse()) map.addLayer({ id, type: "line", source: "td" });
  return map;
}

function answerGeoJson(): void {
  const empty = JSON.stringify({ type: "FeatureCollection", features: [] });
  for (const cmd of ["layer_wind_geojson", "layer_boundaries_geojson", "layer_plumes_geojson", "layer_flux_planes_geojson"]) {
    bridge().answer(cmd, empty);
  }
}

describe("reconciliation", () => {
  const a = layerSummary(1, "sensor", { rowCount: 500 });
  const b = layerSummary(2, "sensor", { rowCount: 500 });
  const c = layerSummary(3, "sensor", { rowCount: 500 });
  const leaks = layerSummary(4, "leaks", { rowCount: 0 });
  const bounds = layerSummary(5, "boundaries", { rowCount: 1 });
  const plumes = layerSummary(6, "plumes", { rowCount: 1 });
  const wind = layerSummary(7, "wind", { rowCount: 3 });
  const all = [wind, leaks, b, plumes, a, bounds, c];
  const ranges = { 1: { min: 1, max: 300 }, 2: { min: 1, max: 900 } };
  const labelsOn = { plumeAnnotationVisible: { 6: true }, windAnnotationVisible: { 7: true }, boundaryAnnotationVisible: { 5: true } };

  it("puts every layer in its fixed place and a second run changes nothing", async () => {
    answerGeoJson();
    const map = withDrawingLayers(new FakeMap());
    const given = inputs(all, { layerDataRange: ranges, ...labelsOn });
    reconcileLayers(map, given);
    applyFluxPlanes(map, { layers: all, fluxPlanesVisible: {}, sensorPalette: "rainbow", layerOpacity: {} });
    reconcileLayers(map, given);
    await settle();
    expect(map.layerIds()).toStrictEqual([
      "osm",
      "layer-3-sensor",
      "layer-1-sensor",
      "layer-2-sensor",
      "layer-4-sensor",
      "layer-5-bound-fill",
      "layer-5-bound-line",
      "layer-5-bound-label",
      "layer-6-plume-fill",
      "layer-6-flux-planes",
      "layer-6-plume-line",
      "layer-6-plume-label",
      "layer-7-wind",
      "layer-7-wind-label",
      ...DRAWING,
    ]);

    const before = map.snapshot();
    const fetches = bridge().calls.length;
    reconcileLayers(map, given);
    await settle();
    expect(map.snapshot()).toStrictEqual(before);
    expect(bridge().calls.length).toBe(fetches);
  });

  it("drops a deleted layer's sources and style layers and nothing else", () => {
    answerGeoJson();
    const map = new FakeMap();
    const seven = layerSummary(7, "plumes");
    const seventy = layerSummary(70, "sensor", { rowCount: 5 });
    reconcileLayers(map, inputs([seven, seventy]));
    applyFluxPlanes(map, { layers: [seven], fluxPlanesVisible: {}, sensorPalette: "rainbow", layerOpacity: {} });
    expect(map.layerIds().filter((id) => id.startsWith("layer-7-"))).not.toHaveLength(0);

    reconcileLayers(map, inputs([seventy]));
    expect(map.layerIds()).toStrictEqual(["osm", "layer-70-sensor"]);
    expect(map.sourceIds()).toStrictEqual(["osm", "layer-70"]);
  });

  it("replaces a point source when its address changes, and fills a new GeoJSON source", async () => {
    const text = deferred<string>();
    bridge().answer("layer_boundaries_geojson", () => text.promise);
    const map = new FakeMap();
    const sensor = layerSummary(1, "sensor", { rowCount: 5 });
    reconcileLayers(map, inputs([sensor, bounds]));
    expect(map.getSource("layer-5")?.data).toStrictEqual({ type: "FeatureCollection", features: [] });
    const collection = { type: "FeatureCollection", features: [{ type: "Feature", id: 0, geometry: null, properties: {} }] };
    text.resolve(JSON.stringify(collection));
    await settle();
    expect(map.getSource("layer-5")?.data).toStrictEqual(collection);

    reconcileLayers(map, inputs([sensor, bounds], { sensorColorAttr: "alt_ttf", sensorDataRev: { 1: 2 } }));
    expect(map.getSource("layer-1")?.spec).toStrictEqual({
      type: "vector",
      tiles: ["korv://tile/1/alt_ttf/{z}/{x}/{y}.mvt?k=r2"],
      minzoom: 0,
      maxzoom: 22,
    });
    expect(map.getLayer("layer-1-sensor")).toBeDefined();
    expect(sent(bridge()).filter((call) => call.cmd === "layer_boundaries_geojson")).toHaveLength(1);
  });

  it("leaves hidden and 3D point layers without circles and keeps flux planes of a hidden plumes layer", () => {
    bridge().answer("layer_sensor_points_geojson", JSON.stringify({ type: "FeatureCollection", features: [] }));
    answerGeoJson();
    const map = new FakeMap();
    const hidden = layerSummary(1, "sensor", { rowCount: 5, visible: false });
    const shown = layerSummary(2, "leaks", { rowCount: 5 });
    const plume = layerSummary(3, "plumes", { visible: false });
    reconcileLayers(map, inputs([hidden, shown, plume]));
    applySensorLabels(map, { layers: [hidden, shown], sensorAnnotationVisible: { 1: true }, sensorColorAttr: "value" });
    applyFluxPlanes(map, { layers: [plume], fluxPlanesVisible: { 3: true }, sensorPalette: "rainbow", layerOpacity: {} });
    expect(map.getLayer("layer-1-sensor")).toBeUndefined();
    expect(map.getLayer("layer-2-sensor")).toBeDefined();
    expect(map.getLayer("layer-1-sensor-label")?.layout.visibility).toBe("visible");
    expect(map.getLayer("layer-3-flux-planes")?.layout.visibility).toBe("visible");
    expect(map.getLayer("layer-3-plume-line")?.layout.visibility).toBe("none");

    reconcileLayers(map, inputs([hidden, shown, plume], { is3D: true }));
    expect(map.layerIds().filter((id) => id.endsWith("-sensor"))).toStrictEqual([]);
  });
});

describe("file selection and hover", () => {
  const files = { 1: [sourceFile(1), sourceFile(2), sourceFile(3)] };
  it.each([
    { name: "no selection", selection: undefined, filter: null },
    { name: "every loaded file", selection: [1, 2, 3], filter: null },
    { name: "an empty selection", selection: [], filter: ["in", ["get", "file_idx"], ["literal", []]] },
    {
      name: "one file",
      selection: [2],
      filter: ["any", ["!", ["has", "file_idx"]], ["in", ["get", "file_idx"], ["literal", [2]]]],
    },
  ])("filters for $name", ({ selection, filter }) => {
    const fileSelection: Record<number, number[]> = selection === undefined ? {} : { 1: selection };
    expect(fileSelectionFilter(1, { fileSelection, files })).toStrictEqual(filter);
  });

  it("outlines the hovered file and keeps the highlight across a rebuild", () => {
    const map = new FakeMap();
    const plain = layerSummary(1, "sensor", { rowCount: 5 });
    const stroked = layerSummary(2, "sensor", { rowCount: 5, sensorStrokeColor: "#000000", sensorStrokeWidth: 2 });
    const hovered = inputs([plain, stroked], { hoveredFile: { layerId: 2, fileIdx: 4 }, fileSelection: { 2: [4] } });
    reconcileLayers(map, hovered);
    reconcileLayers(map, hovered);
    const paint = (id: string) => {
      const { "circle-stroke-color": color, "circle-stroke-width": width, "circle-stroke-opacity": opacity } = map.getLayer(id)!.paint;
      return { color, width, opacity };
    };
    expect(paint("layer-2-sensor")).toStrictEqual({
      color: "#ffeb3b",
      width: ["case", ["==", ["get", "file_idx"], 4], 3, 2],
      opacity: 1,
    });
    expect(map.getLayer("layer-2-sensor")?.filter).toStrictEqual(fileSelectionFilter(2, { fileSelection: { 2: [4] }, files: {} }));
    expect(paint("layer-1-sensor")).toStrictEqual({ color: undefined, width: undefined, opacity: undefined });

    reconcileLayers(map, inputs([plain, stroked], { hoveredFile: { layerId: 1, fileIdx: 4 } }));
    expect(paint("layer-1-sensor").width).toStrictEqual(["case", ["==", ["get", "file_idx"], 4], 3, 0]);
    reconcileLayers(map, inputs([plain, stroked]));
    expect(paint("layer-2-sensor")).toStrictEqual({ color: "#000000", width: 2, opacity: 1 });
  });

  it("highlights the hovered plume by its id", () => {
    answerGeoJson();
    const map = new FakeMap();
    const plume = layerSummary(3, "plumes");
    reconcileLayers(map, inputs([plume], { plumeLineWidth: { 3: 4 }, hoveredPlume: { layerId: 3, idx: 2 } }));
    const { "line-color": color, "line-width": width } = map.getLayer("layer-3-plume-line")!.paint;
    expect(color).toStrictEqual(["case", ["==", ["id"], 2], "#ffeb3b", "#ea580c"]);
    expect(width).toStrictEqual(["case", ["==", ["id"], 2], 7, 4]);
  });
});

describe("flux planes", () => {
  const plane = (plumeIdx: number, value: number | null) => ({
    type: "Feature",
    geometry: null,
    properties: { plumeIdx, value, withSignal: true },
  });

  it("normalises each plume's values on its own", () => {
    const planes = [plane(0, 2), plane(0, 4), plane(1, 3), plane(0, 6), plane(1, 3), plane(2, 0), plane(2, 0), plane(2, null)];
    const norms = normaliseFluxPlanes({ type: "FeatureCollection", features: planes }).features!.map(
      (feature) => (feature as { properties: { valueNorm?: number } }).properties.valueNorm,
    );
    expect(norms).toStrictEqual([0, 0.5, 1, 1, 1, 0, 0, undefined]);
  });

  it("sits directly below the plume line and loads while its toggle is on", async () => {
    answerGeoJson();
    bridge().answer("layer_flux_planes_geojson", JSON.stringify({ type: "FeatureCollection", features: [plane(0, 1), plane(0, 3)] }));
    const map = new FakeMap();
    const plume = layerSummary(3, "plumes");
    reconcileLayers(map, inputs([plume]));
    applyFluxPlanes(map, { layers: [plume], fluxPlanesVisible: { 3: true }, sensorPalette: "rainbow", layerOpacity: {} });
    await settle();
    const ids = map.layerIds();
    expect(ids.indexOf("layer-3-flux-planes")).toBe(ids.indexOf("layer-3-plume-line") - 1);
    const data = map.getSource("layer-3-flux-src")?.data as { features: { properties: { valueNorm: number } }[] };
    expect(data.features.map((feature) => feature.properties.valueNorm)).toStrictEqual([0, 1]);
  });
});

describe("labels and renewal", () => {
  it.each([
    { rows: 99, shown: true },
    { rows: 100, shown: false },
  ])("labels a point layer of $rows rows: $shown", ({ rows, shown }) => {
    bridge().answer("layer_sensor_points_geojson", JSON.stringify({ type: "FeatureCollection", features: [] }));
    const map = new FakeMap();
    const layer = layerSummary(1, "sensor", { rowCount: rows });
    applySensorLabels(map, { layers: [layer], sensorAnnotationVisible: { 1: true }, sensorColorAttr: "alt_ttf" });
    expect(map.getLayer("layer-1-sensor-label") !== undefined).toBe(shown);
    expect(sent(bridge())).toStrictEqual(
      shown ? [{ cmd: "layer_sensor_points_geojson", args: { layerId: 1, attr: "alt_ttf" } }] : [],
    );
  });

  it("refetches only the layers whose revision moved", async () => {
    answerGeoJson();
    const map = new FakeMap();
    const windA = layerSummary(3, "wind");
    const windB = layerSummary(4, "wind");
    reconcileLayers(map, inputs([windA, windB]));
    const renewal = new GeoJsonRenewal(map);
    renewal.renew([windA, windB], "wind", { 3: 1, 4: 1 });
    bridge().clear();
    renewal.renew([windA, windB], "wind", { 3: 2, 4: 1 });
    await settle();
    expect(sent(bridge())).toStrictEqual([{ cmd: "layer_wind_geojson", args: { layerId: 3 } }]);
  });

  // The labels read from one point per shape, so a shape cut into tile
  // pieces still shows one label.
  it.each(["boundaries", "plumes"] as const)("gives each %s shape one label point from the same answer, renewed with it", async (kind) => {
    const square = (west: number) => [[[west, 48], [west + 1, 48], [west + 1, 49], [west, 49], [west, 48]]];
    const shapes = (count: number) => ({
      type: "FeatureCollection",
      features: Array.from({ length: count }, (_, idx) => ({
        type: "Feature",
        id: idx,
        properties: { name: `s${idx}`, flowRate: idx },
        geometry: { type: "Polygon", coordinates: square(idx * 2) },
      })),
    });
    let answers = 0;
    const command = kind === "plumes" ? "layer_plumes_geojson" : "layer_boundaries_geojson";
    bridge().answer(command, () => JSON.stringify(shapes(++answers)));
    const map = new FakeMap();
    const layer = layerSummary(8, kind);
    reconcileLayers(map, inputs([layer]));
    await settle();
    const anchors = () =>
      (map.getSource("layer-8-shape-labels")?.data as { features: { id: number; geometry: { type: string } }[] }).features.map(
        (feature) => [feature.id, feature.geometry.type],
      );
    expect(anchors()).toStrictEqual([[0, "Point"]]);
    const label = map.getLayer(kind === "plumes" ? "layer-8-plume-label" : "layer-8-bound-label") as { source: string };
    expect(label.source).toBe("layer-8-shape-labels");
    new GeoJsonRenewal(map).renew([layer], kind, { 8: 1 });
    await settle();
    expect(anchors()).toStrictEqual([
      [0, "Point"],
      [1, "Point"],
    ]);
    expect(sent(bridge()).filter((call) => call.cmd === command)).toHaveLength(2);
  });

  it("drops an answer overtaken by a newer request, and a text that does not parse", async () => {
    const map = new FakeMap();
    map.addSource("layer-1", { type: "geojson", data: { type: "FeatureCollection", features: [] } });
    const late = deferred<string>();
    const first = loadGeoJson(map, "layer-1", () => late.promise);
    const second = loadGeoJson(map, "layer-1", async () => JSON.stringify({ type: "FeatureCollection", features: [1] }));
    expect(await second).toBe(true);
    late.resolve(JSON.stringify({ type: "FeatureCollection", features: [0] }));
    expect(await first).toBe(false);
    expect(await loadGeoJson(map, "layer-1", async () => "{not json")).toBe(false);
    expect(map.getSource("layer-1")?.data).toStrictEqual({ type: "FeatureCollection", features: [1] });
  });
});

describe("data ranges", () => {
  it("asks for the visible point layers' ranges only when the signature changes", async () => {
    const refresh = vi.fn(async (_layerId: number) => {});
    const layers = [
      layerSummary(1, "sensor", { rowCount: 10 }),
      layerSummary(2, "leaks", { rowCount: 3 }),
      layerSummary(3, "sensor", { rowCount: 10, visible: false }),
      layerSummary(4, "wind", { rowCount: 10 }),
    ];
    AppStore.setState({ layers, refreshLayerDataRange: refresh });
    render(<LayerDataRangeRefresher />);
    const asked = () => refresh.mock.calls.map(([layerId]) => layerId);
    expect(asked()).toStrictEqual([1, 2]);

    act(() => AppStore.setState({ layers: [...layers], plumesRev: { 9: 1 }, layerOpacity: { 1: 0.5 } }));
    expect(asked()).toStrictEqual([1, 2]);
    act(() => AppStore.setState({ sensorDataRev: { 2: 1 } }));
    expect(asked()).toStrictEqual([1, 2, 1, 2]);
    act(() => AppStore.setState({ sensorColorAttr: "altitude" }));
    act(() => AppStore.setState({ layers: [layers[0], { ...layers[1], rowCount: 4 }] }));
    expect(asked()).toStrictEqual([1, 2, 1, 2, 1, 2, 1, 2]);
  });
});
