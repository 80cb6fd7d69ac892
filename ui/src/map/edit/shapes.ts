// The shapes the editor works on: a layer's boundaries and plumes as the
// drawing library's polygon features, the editor's feature ids and the
// styles of both modes.
import type { BoundaryEntry, PlumeEntry, Position, Ring } from "../../api";
import type { BoundaryStyleRecord, PlumeStyleRecord } from "../style/records";

export type ShapeKind = "boundary" | "plume";
export type DrawMode = "polygon" | "select";

export interface EditorFeature {
  id: string;
  type: "Feature";
  geometry: { type: "Polygon"; coordinates: Ring[] };
  properties: { mode: "polygon" };
}

// A loaded shape: its editor feature with the row index and name it came with.
export interface LoadedShape {
  feature: EditorFeature;
  idx: number;
  name: string | null;
}

export const editorFeatureId = (kind: ShapeKind, layerId: number, idx: number) => `${kind}-${layerId}-${idx}`;

export const FILL_OPACITY = 0.3;

// The ring closed (its first position repeated at its end), or null when it
// has fewer than 3 positions.
export function closeRing(ring: readonly Position[]): Ring | null {
  if (ring.length < 3) return null;
  const first = ring[0];
  const last = ring[ring.length - 1];
  const closed = ring.map((position) => [position[0], position[1]] as Position);
  if (first[0] !== last[0] || first[1] !== last[1]) closed.push([first[0], first[1]]);
  return closed;
}

// Twice the signed area of a closed ring: positive when it runs
// counter-clockwise.
function signedArea(ring: Ring): number {
  let sum = 0;
  for (let i = 0; i + 1 < ring.length; i += 1) sum += (ring[i + 1][0] - ring[i][0]) * (ring[i + 1][1] + ring[i][1]);
  return -sum;
}

// The outer ring runs counter-clockwise: the library turns a clockwise one
// round on its first edit and keeps only that ring, losing the holes.
function polygonFeature(id: string, rings: Ring[]): EditorFeature {
  const [outer, ...holes] = rings;
  const oriented = signedArea(outer) < 0 ? [[...outer].reverse(), ...holes] : rings;
  return { id, type: "Feature", geometry: { type: "Polygon", coordinates: oriented }, properties: { mode: "polygon" } };
}

export function boundaryShapes(layerId: number, entries: readonly BoundaryEntry[]): LoadedShape[] {
  const shapes: LoadedShape[] = [];
  for (const entry of entries) {
    const rings = (entry.rings ?? []).map(closeRing);
    if (rings.length === 0 || rings.some((ring) => ring === null)) {
      console.warn(`[edit-shapes] skipping boundary idx=${entry.idx}: ring with fewer than 3 vertices`);
      continue;
    }
    const feature = polygonFeature(editorFeatureId("boundary", layerId, entry.idx), rings as Ring[]);
    shapes.push({ feature, idx: entry.idx, name: entry.name ?? null });
  }
  return shapes;
}

export function plumeShapes(layerId: number, entries: readonly PlumeEntry[]): LoadedShape[] {
  const shapes: LoadedShape[] = [];
  for (const entry of entries) {
    const ring = closeRing(entry.vertices ?? []);
    if (ring === null) {
      console.warn(`[edit-shapes] skipping plume idx=${entry.idx}: <3 vertices`);
      continue;
    }
    const feature = polygonFeature(editorFeatureId("plume", layerId, entry.idx), [ring]);
    shapes.push({ feature, idx: entry.idx, name: entry.name ?? null });
  }
  return shapes;
}

// The rings of a feature's current geometry, or null when it is not a
// polygon with at least one ring.
export function polygonRings(geometry: { type: string; coordinates?: unknown } | undefined): Ring[] | null {
  if (!geometry || geometry.type !== "Polygon" || !Array.isArray(geometry.coordinates)) return null;
  const rings = geometry.coordinates as Ring[];
  return rings.length > 0 ? rings : null;
}

// The drawing library's ids: any non-empty text; new ones are version-4 UUIDs.
export const idStrategy = {
  isValidId: (id: unknown) => typeof id === "string" && id.length > 0,
  getId: () => crypto.randomUUID(),
};

export interface ModeStyles {
  polygon: Record<string, string | number>;
  select: Record<string, string | number>;
}

function modeStyles(color: string, lineWidth: number, fillOpacity: number): ModeStyles {
  return {
    polygon: { fillColor: color, outlineColor: color, fillOpacity, outlineWidth: lineWidth },
    select: {
      selectedPolygonColor: color,
      selectedPolygonOutlineColor: color,
      selectedPolygonFillOpacity: fillOpacity,
      selectedPolygonOutlineWidth: lineWidth,
    },
  };
}

export function boundaryModeStyles(style: BoundaryStyleRecord): ModeStyles {
  return modeStyles(style.color, style.lineWidth, style.fillEnabled ? FILL_OPACITY : 0);
}

export function plumeModeStyles(style: PlumeStyleRecord): ModeStyles {
  return modeStyles(style.color, style.lineWidth, FILL_OPACITY);
}
