// What the hover hint says about the features drawn under the pointer: the
// point value, the nearest wind arrow, the boundary's name and the plume's
// flow rate, each a section of one ".map-hint" element. Numbers enter the
// HTML through Number(...).toFixed, texts from the project escaped.
import { type LayerSummary, isPointLayerKind } from "../../api";
import { translate } from "../../i18n";
import { boundFillLayerId, boundLineLayerId, plumeFillLayerId, sensorLayerId, windLayerId } from "../style";
import { compassPoint16 } from "./compass";
import { escapeHtml } from "./escape";
import { type WindRose, renderWindRoseSvg } from "./windRose";

// Style layer ids, by the kind of section they feed, mapped to the name of
// the project layer they draw.
export interface HintTargets {
  point: ReadonlyMap<string, string>;
  wind: ReadonlySet<string>;
  boundary: ReadonlyMap<string, string>;
  plume: ReadonlyMap<string, string>;
}

export function hintTargets(layers: readonly LayerSummary[]): HintTargets {
  const point = new Map<string, string>();
  const wind = new Set<string>();
  const boundary = new Map<string, string>();
  const plume = new Map<string, string>();
  for (const layer of layers) {
    if (!layer.visible) continue;
    if (isPointLayerKind(layer.kind)) point.set(sensorLayerId(layer.id), layer.name);
    else if (layer.kind === "wind") wind.add(windLayerId(layer.id));
    else if (layer.kind === "boundaries") {
      boundary.set(boundFillLayerId(layer.id), layer.name);
      boundary.set(boundLineLayerId(layer.id), layer.name);
    } else if (layer.kind === "plumes") plume.set(plumeFillLayerId(layer.id), layer.name);
  }
  return { point, wind, boundary, plume };
}

export function targetLayerIds(targets: HintTargets): string[] {
  return [...targets.point.keys(), ...targets.wind, ...targets.boundary.keys(), ...targets.plume.keys()];
}

// The part of a rendered feature the hint reads.
export interface HintFeature {
  layer: { id: string };
  properties: Readonly<Record<string, unknown>> | null;
  geometry: { type: string; coordinates?: unknown };
}

export interface ScreenPoint {
  x: number;
  y: number;
}

// A wind arrow counts when its centre is this close to the pointer.
export const WIND_PICK_PIXELS = 16;

const isNumber = (value: unknown): value is number => typeof value === "number";

function section(title: string, content: string, footnote: string | null = null): string {
  const head = title === "" ? "" : `<div class="map-hint-layer">${escapeHtml(title)}</div>`;
  const foot = footnote === null ? "" : `<small>${escapeHtml(footnote)}</small>`;
  return `<div class="map-hint-section">${head}${content}${foot}</div>`;
}

const bold = (text: string) => `<b class="map-hint-value">${text}</b>`;

function pointSection(feature: HintFeature, name: string): string | null {
  const { value, count } = feature.properties ?? {};
  if (!isNumber(value)) return null;
  const footnote = isNumber(count) && count > 1 ? translate("useHoverHint.maxOf", { count: Number(count).toFixed(0) }) : null;
  return section(name, bold(Number(value).toFixed(1)), footnote);
}

// A rose is an object with `counts` and `speed_bin_edges` arrays, or such an
// object as JSON text.
export function windRoseOf(value: unknown): WindRose | null {
  let rose = value;
  if (typeof rose === "string") {
    try {
      rose = JSON.parse(rose);
    } catch {
      return null;
    }
  }
  if (typeof rose !== "object" || rose === null) return null;
  const { counts, speed_bin_edges } = rose as Record<string, unknown>;
  return Array.isArray(counts) && Array.isArray(speed_bin_edges) ? (rose as WindRose) : null;
}

export function windDirectionText(direction: number): string {
  return `${Number(direction).toFixed(0)}° (${compassPoint16(direction)})`;
}

function windSection(feature: HintFeature): string | null {
  const { speed_ms: speed, direction_deg: direction, rose: roseValue } = feature.properties ?? {};
  if (!isNumber(speed) || !isNumber(direction)) return null;
  const speedText = `${Number(speed).toFixed(1)} m/s`;
  const title = translate("useHoverHint.windHeader");
  const rose = windRoseOf(roseValue);
  if (rose === null) return section(title, bold(speedText), windDirectionText(direction));
  const total = Number(rose.total);
  const windows = translate("useHoverHint.windRose", { n: String(Number.isFinite(total) ? total : 0) });
  const content =
    bold(speedText) +
    `<small>${windDirectionText(direction)}</small>` +
    renderWindRoseSvg(rose, translate("useHoverHint.windRoseUnit")) +
    `<small>${escapeHtml(windows)}</small>`;
  return section(title, content);
}

function nearestWind(
  features: readonly HintFeature[],
  targets: HintTargets,
  pointer: ScreenPoint,
  project: (lngLat: [number, number]) => ScreenPoint,
): HintFeature | null {
  let best: HintFeature | null = null;
  let bestDistance = Infinity;
  for (const feature of features) {
    if (!targets.wind.has(feature.layer.id) || feature.geometry.type !== "Point") continue;
    const coordinates = feature.geometry.coordinates as [number, number];
    const at = project([coordinates[0], coordinates[1]]);
    const distance = Math.hypot(at.x - pointer.x, at.y - pointer.y);
    if (distance < bestDistance) {
      best = feature;
      bestDistance = distance;
    }
  }
  return bestDistance <= WIND_PICK_PIXELS ? best : null;
}

function boundarySection(feature: HintFeature, name: string): string | null {
  const label = feature.properties?.name;
  if (typeof label !== "string" || label.trim() === "") return null;
  return section(name, bold(escapeHtml(label.trim())));
}

function plumeSection(feature: HintFeature, name: string): string | null {
  const p = feature.properties ?? {};
  if (!isNumber(p.flowRate)) return null;
  const notes: string[] = [];
  if (isNumber(p.flowRateMean)) notes.push(translate("useHoverHint.flowRateMean", { value: Number(p.flowRateMean).toFixed(2) }));
  if (isNumber(p.flowRateSpreadPct) && isNumber(p.flowRateMin) && isNumber(p.flowRateMax)) {
    notes.push(
      translate("useHoverHint.flowRateSpread", {
        pct: Number(p.flowRateSpreadPct).toFixed(0),
        min: Number(p.flowRateMin).toFixed(2),
        max: Number(p.flowRateMax).toFixed(2),
      }),
    );
  }
  return section(name, bold(`${Number(p.flowRate).toFixed(2)} kg/hr`), notes.length > 0 ? notes.join(" · ") : null);
}

function firstIn(features: readonly HintFeature[], layers: ReadonlyMap<string, string>): [HintFeature, string] | null {
  const feature = features.find((candidate) => layers.has(candidate.layer.id));
  return feature ? [feature, layers.get(feature.layer.id)!] : null;
}

// The popup's HTML, or null when nothing under the pointer has a section.
export function buildHintHtml(
  features: readonly HintFeature[],
  targets: HintTargets,
  pointer: ScreenPoint,
  project: (lngLat: [number, number]) => ScreenPoint,
): string | null {
  const point = firstIn(features, targets.point);
  const wind = nearestWind(features, targets, pointer, project);
  const boundary = firstIn(features, targets.boundary);
  const plume = firstIn(features, targets.plume);
  const sections = [
    point && pointSection(...point),
    wind && windSection(wind),
    boundary && boundarySection(...boundary),
    plume && plumeSection(...plume),
  ].filter((part): part is string => typeof part === "string");
  return sections.length === 0 ? null : `<div class="map-hint">${sections.join("")}</div>`;
}
