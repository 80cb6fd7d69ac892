// One style layer per kind of drawing, with every layout and paint value.
// Pure: the layer sync puts them on the map.
import type {
  CircleLayerSpecification,
  DataDrivenPropertyValueSpecification,
  ExpressionSpecification,
  FillLayerSpecification,
  LineLayerSpecification,
  SymbolLayerSpecification,
} from "@maplibre/maplibre-gl-style-spec";
import type { LayerSummary } from "../../api";
import { colourAt } from "../../store";
import * as ids from "./ids";
import { colorExpression, isNumber } from "./palettes";
import type { LayerRenderOptions, SensorStyleRecord } from "./records";

export const CIRCLE_FILL_OPACITY = 0.9;
export const WIND_ARROW_OPACITY = 0.65;
// Points with more rows than this get no labels.
export const POINT_LABEL_ROW_LIMIT = 100;

// The top of the map's zoom range; zoom stops run over every integer zoom
// from 0 up to it.
const MAX_ZOOM = 22;
// Metres per pixel at zoom 0 on a 256-pixel tile at the equator.
const METRES_PER_PIXEL_AT_Z0 = 156543.03;

const zooms = Array.from({ length: MAX_ZOOM + 1 }, (_, zoom) => zoom);

const labelPaint = {
  "text-color": "#111827",
  "text-halo-color": "#ffffff",
  "text-halo-width": 1.5,
} as const;

type Visibility = "visible" | "none";

const visibility = (shown: boolean): Visibility => (shown ? "visible" : "none");

// `value` with exactly `digits` decimals. The map skips a plain 0 among the
// options as if it were absent (and shows up to three decimals), so no
// decimals are asked for as an expression.
function fixed(value: ExpressionSpecification, digits: number): ExpressionSpecification {
  const count: number | ExpressionSpecification = digits === 0 ? ["literal", 0] : digits;
  return ["number-format", value, { "min-fraction-digits": count, "max-fraction-digits": count }];
}

const get = (property: string): ExpressionSpecification => ["get", property];

export function circleRadius(style: SensorStyleRecord): DataDrivenPropertyValueSpecification<number> {
  if (style.radiusMode === "meters") {
    const stops = zooms.flatMap((zoom) => [zoom, (style.radiusMeters * 2 ** zoom) / METRES_PER_PIXEL_AT_Z0]);
    return ["interpolate", ["linear"], ["zoom"], ...stops] as ExpressionSpecification;
  }
  return ["interpolate", ["linear"], ["zoom"], 8, 1.5, 12, 2.5, 14, 3.5, 16, 5, 18, 7, 20, 10];
}

export function sensorCircleLayer(layer: LayerSummary, options: LayerRenderOptions): CircleLayerSpecification {
  const style = options.sensorStyle;
  const stroke =
    style.strokeColor !== null && style.strokeWidth > 0
      ? {
          "circle-stroke-color": style.strokeColor,
          "circle-stroke-width": style.strokeWidth,
          "circle-stroke-opacity": options.opacity,
        }
      : {};
  return {
    id: ids.sensorLayerId(layer.id),
    type: "circle",
    source: ids.layerSourceId(layer.id),
    "source-layer": ids.SENSOR_TILE_LAYER,
    layout: {
      visibility: visibility(layer.visible),
      // Higher values on top; points without one beneath all others.
      "circle-sort-key": ["case", isNumber("value"), get("value"), -Infinity],
    },
    paint: {
      "circle-radius": circleRadius(style),
      "circle-color": colorExpression(options.sensorPalette, options.sensorColorWindow),
      "circle-opacity": style.fillEnabled ? CIRCLE_FILL_OPACITY * options.opacity : 0,
      ...stroke,
    },
  };
}

export function sensorLabelLayer(layer: LayerSummary, shown: boolean): SymbolLayerSpecification {
  return {
    id: ids.sensorLabelLayerId(layer.id),
    type: "symbol",
    source: ids.sensorLabelsSourceId(layer.id),
    layout: {
      visibility: visibility(shown),
      "text-field": [
        "concat",
        fixed(get("lat"), 6),
        "\n",
        fixed(get("lon"), 6),
        "\n",
        ["case", isNumber("value"), fixed(get("value"), 1), "—"],
      ],
      "text-font": ["Open Sans Regular"],
      "text-size": 11,
      "text-anchor": "top",
      "text-offset": [0, 0.6],
      "text-justify": "center",
    },
    paint: { ...labelPaint },
  };
}

// The compass point of `direction_deg` among the 16, N from 348.75 on.
export function compassPoint(): ExpressionSpecification {
  const points = ["NNE", "NE", "ENE", "E", "ESE", "SE", "SSE", "S", "SSW", "SW", "WSW", "W", "WNW", "NW", "NNW", "N"];
  const steps = points.flatMap((point, index) => [11.25 + 22.5 * index, point]);
  return ["step", get("direction_deg"), "N", ...steps] as ExpressionSpecification;
}

export function windArrowColor(options: LayerRenderOptions): string {
  return colourAt(options.windArrowColorIdx).hex;
}

export function windArrowLayer(layer: LayerSummary, options: LayerRenderOptions): SymbolLayerSpecification {
  // At the anchor zoom a wind of the anchor speed draws the icon at size 1;
  // every zoom level scales it by √2.
  const speedFactor: ExpressionSpecification = ["/", ["to-number", get("speed_ms"), 0], options.windSpeedAtAnchor];
  const stops = zooms.flatMap((zoom) => [zoom, ["*", speedFactor, 2 ** ((zoom - options.windAnchorZoom) / 2)]]);
  return {
    id: ids.windLayerId(layer.id),
    type: "symbol",
    source: ids.layerSourceId(layer.id),
    metadata: {
      "korv:pixels-per-speed": options.windPixelsPerSpeed,
      "korv:speed-at-anchor": options.windSpeedAtAnchor,
      "korv:anchor-zoom": options.windAnchorZoom,
    },
    layout: {
      visibility: visibility(layer.visible),
      "icon-image": ids.windArrowImageId(windArrowColor(options)),
      "icon-rotate": ["to-number", get("direction_deg"), 0],
      "icon-rotation-alignment": "map",
      "icon-allow-overlap": true,
      "icon-ignore-placement": true,
      "icon-size": ["interpolate", ["linear"], ["zoom"], ...stops] as ExpressionSpecification,
    },
    paint: { "icon-opacity": WIND_ARROW_OPACITY * options.opacity },
  };
}

export function windLabelLayer(layer: LayerSummary, options: LayerRenderOptions): SymbolLayerSpecification {
  return {
    id: ids.windLabelLayerId(layer.id),
    type: "symbol",
    source: ids.layerSourceId(layer.id),
    filter: isNumber("speed_ms"),
    layout: {
      visibility: visibility(layer.visible && options.windAnnotationOn),
      "text-field": [
        "concat",
        fixed(get("speed_ms"), 1),
        " m/s\n",
        fixed(get("direction_deg"), 0),
        "° (",
        compassPoint(),
        ")",
      ],
      "text-font": ["Open Sans Bold"],
      "text-size": 12,
      "text-anchor": "top",
      "text-offset": [0, 0.8],
      "text-justify": "center",
    },
    paint: { ...labelPaint },
  };
}

// The fill stays transparent: it is there so that hover hints and
// double-click editing find the inside of a shape.
function shapeLayers(
  fillId: string,
  lineId: string,
  layer: LayerSummary,
  color: string,
  lineWidth: number,
  lineOpacity: number,
  lineLayout: LineLayerSpecification["layout"],
): [FillLayerSpecification, LineLayerSpecification] {
  const source = ids.layerSourceId(layer.id);
  const shown = visibility(layer.visible);
  return [
    {
      id: fillId,
      type: "fill",
      source,
      layout: { visibility: shown },
      paint: { "fill-color": color, "fill-opacity": 0 },
    },
    {
      id: lineId,
      type: "line",
      source,
      layout: { visibility: shown, ...lineLayout },
      paint: { "line-color": color, "line-width": lineWidth, "line-opacity": lineOpacity },
    },
  ];
}

export function boundaryLayers(layer: LayerSummary, options: LayerRenderOptions): [FillLayerSpecification, LineLayerSpecification] {
  const style = options.boundaryStyle;
  return shapeLayers(
    ids.boundFillLayerId(layer.id),
    ids.boundLineLayerId(layer.id),
    layer,
    style.color,
    style.lineWidth,
    options.boundOutlineOpacity,
    {},
  );
}

export function plumeLayers(layer: LayerSummary, options: LayerRenderOptions): [FillLayerSpecification, LineLayerSpecification] {
  const style = options.plumeStyle;
  return shapeLayers(
    ids.plumeFillLayerId(layer.id),
    ids.plumeLineLayerId(layer.id),
    layer,
    style.color,
    style.lineWidth,
    options.plumeLineOpacity,
    { "line-cap": "round", "line-join": "round" },
  );
}

function shapeLabelLayer(
  id: string,
  layer: LayerSummary,
  shown: boolean,
  filter: ExpressionSpecification,
  text: ExpressionSpecification,
): SymbolLayerSpecification {
  return {
    id,
    type: "symbol",
    source: ids.shapeLabelsSourceId(layer.id),
    filter,
    layout: {
      visibility: visibility(layer.visible && shown),
      "text-field": text,
      "text-font": ["Open Sans Bold"],
      "text-size": 13,
      "text-allow-overlap": true,
      "text-ignore-placement": true,
    },
    paint: { ...labelPaint },
  };
}

export function boundaryLabelLayer(layer: LayerSummary, options: LayerRenderOptions): SymbolLayerSpecification {
  return shapeLabelLayer(
    ids.boundLabelLayerId(layer.id),
    layer,
    options.boundaryAnnotationOn,
    ["==", ["typeof", get("name")], "string"],
    get("name"),
  );
}

export function plumeLabelLayer(layer: LayerSummary, options: LayerRenderOptions): SymbolLayerSpecification {
  const spread: ExpressionSpecification = [
    "case",
    ["all", isNumber("flowRateSpreadPct"), isNumber("flowRateMin"), isNumber("flowRateMax")],
    [
      "concat",
      "\nspread ",
      fixed(get("flowRateSpreadPct"), 0),
      "% (",
      fixed(get("flowRateMin"), 2),
      "–",
      fixed(get("flowRateMax"), 2),
      ")",
    ],
    "",
  ];
  return shapeLabelLayer(
    ids.plumeLabelLayerId(layer.id),
    layer,
    options.plumeAnnotationOn,
    isNumber("flowRate"),
    ["concat", fixed(get("flowRate"), 2), " kg/hr", spread],
  );
}

// Shown by the layer's own flux-plane toggle, whatever the layer's
// visibility.
export function fluxPlanesLayer(
  layer: LayerSummary,
  options: Pick<LayerRenderOptions, "sensorPalette" | "opacity">,
  shown: boolean,
): LineLayerSpecification {
  return {
    id: ids.fluxPlanesLayerId(layer.id),
    type: "line",
    source: ids.fluxSourceId(layer.id),
    layout: { visibility: visibility(shown), "line-cap": "round", "line-join": "round" },
    paint: {
      "line-color": colorExpression(options.sensorPalette, { minValue: 0, maxValue: 1 }, "valueNorm"),
      "line-width": 3,
      "line-opacity": ["case", ["==", get("withSignal"), true], options.opacity, 0.25 * options.opacity],
    },
  };
}
