// GeoJSON texts from the back end into the map's sources. Per map and
// source only the latest request's answer is set; an answer that fails,
// does not parse or arrives after the source went is dropped unreported.
import * as api from "../../api";
import type { LayerKind } from "../../api";
import { layerSourceId, shapeLabelsSourceId } from "../style/ids";
import { labelAnchors } from "./labelAnchors";
import type { StyleMap } from "./styleMap";

export const EMPTY_COLLECTION = { type: "FeatureCollection", features: [] } as const;

export interface GeoJsonData {
  type: string;
  features?: unknown[];
}

const latest = new WeakMap<StyleMap, Map<string, number>>();
const retired = new WeakSet<StyleMap>();
let nextRequest = 1;

// A map that was removed (another project opened) takes no more answers.
export function retireMap(map: StyleMap): void {
  retired.add(map);
  latest.delete(map);
}

function requestsOf(map: StyleMap): Map<string, number> {
  let requests = latest.get(map);
  if (!requests) {
    requests = new Map();
    if (!retired.has(map)) latest.set(map, requests);
  }
  return requests;
}


function parse(text: string): GeoJsonData | null {
  try {
    const data: unknown = JSON.parse(text);
    return typeof data === "object" && data !== null ? (data as GeoJsonData) : null;
  } catch {
    return null;
  }
}

export function ensureGeoJsonSource(map: StyleMap, sourceId: string): void {
  if (!map.getSource(sourceId)) map.addSource(sourceId, { type: "geojson", data: EMPTY_COLLECTION });
}

// Asks for the text and sets it, after `transform`, as the source's data.
// Resolves once the answer is handled, true when it was set.
export async function loadGeoJson(
  map: StyleMap,
  sourceId: string,
  fetch: () => Promise<string>,
  transform: (data: GeoJsonData) => GeoJsonData = (data) => data,
): Promise<boolean> {
  const requests = requestsOf(map);
  const request = nextRequest++;
  requests.set(sourceId, request);
  let text: string;
  try {
    text = await fetch();
  } catch {
    return false;
  }
  if (latest.get(map) !== requests || requests.get(sourceId) !== request) return false;
  const data = typeof text === "string" ? parse(text) : null;
  const source = map.getSource(sourceId);
  if (data === null || !source?.setData) return false;
  source.setData(transform(data));
  return true;
}

// The layer's own text for the kinds drawn from GeoJSON.
export function shapesText(kind: LayerKind, layerId: number): Promise<string> {
  if (kind === "wind") return api.layerWindGeojson(layerId);
  if (kind === "plumes") return api.layerPlumesGeojson(layerId);
  return api.layerBoundariesGeojson(layerId);
}

export const hasShapeLabels = (kind: LayerKind) => kind === "boundaries" || kind === "plumes";

// The layer's shapes into its source and, for the labelled kinds, their
// label anchors into the labels source, both from one answer.
export function loadShapes(map: StyleMap, kind: LayerKind, layerId: number): Promise<boolean> {
  const labelled = hasShapeLabels(kind);
  if (labelled) ensureGeoJsonSource(map, shapeLabelsSourceId(layerId));
  return loadGeoJson(map, layerSourceId(layerId), () => shapesText(kind, layerId), (data) => {
    if (labelled) map.getSource(shapeLabelsSourceId(layerId))?.setData?.(labelAnchors(data));
    return data;
  });
}
