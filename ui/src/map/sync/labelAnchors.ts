// One label anchor per shape. A GeoJSON source is cut into tiles, and a
// symbol layer over polygons places one label on every tile piece, so the
// shapes' labels read from points of their own: one per feature, inside
// its polygon, with the feature's id and properties.
import type { GeoJsonData } from "./geojson";

type Position = readonly number[];
type Ring = readonly Position[];

interface Geometry {
  type?: unknown;
  coordinates?: unknown;
}

interface ShapeFeature {
  id?: unknown;
  properties?: unknown;
  geometry?: Geometry | null;
}

interface Span {
  width: number;
  at: [number, number];
}

// Where a horizontal line at `y` crosses the rings, as the inside spans of
// the even-odd rule (holes leave gaps), widest first.
function widestSpan(rings: readonly Ring[], y: number): Span | null {
  const crossings: number[] = [];
  for (const ring of rings) {
    for (let index = 0; index < ring.length; index += 1) {
      const [x1, y1] = ring[index];
      const [x2, y2] = ring[(index + 1) % ring.length];
      if (y1 > y !== y2 > y) crossings.push(x1 + ((y - y1) * (x2 - x1)) / (y2 - y1));
    }
  }
  crossings.sort((a, b) => a - b);
  let best: Span | null = null;
  for (let index = 0; index + 1 < crossings.length; index += 2) {
    const width = crossings[index + 1] - crossings[index];
    if (best === null || width > best.width) best = { width, at: [(crossings[index] + crossings[index + 1]) / 2, y] };
  }
  return best;
}

// Lines across the outer ring's height; the widest inside span wins.
const SCAN_FRACTIONS = [0.5, 0.3, 0.7, 0.15, 0.85];

function polygonSpan(rings: readonly Ring[]): Span | null {
  const outer = rings[0];
  if (!outer || outer.length < 3) return null;
  const ys = outer.map((position) => position[1]);
  const low = Math.min(...ys);
  const high = Math.max(...ys);
  let best: Span | null = null;
  for (const fraction of SCAN_FRACTIONS) {
    const span = widestSpan(rings, low + (high - low) * fraction);
    if (span !== null && (best === null || span.width > best.width)) best = span;
  }
  return best;
}

const isPosition = (value: unknown): value is Position =>
  Array.isArray(value) && value.length >= 2 && value.every((part) => typeof part === "number" && Number.isFinite(part));

const positionsOf = (value: unknown): Position[] => (Array.isArray(value) ? value.filter(isPosition) : []);
const ringsOf = (value: unknown): Ring[] => (Array.isArray(value) ? value.map(positionsOf) : []);

function middleOf(line: readonly Position[]): Position | null {
  return line.length === 0 ? null : line[Math.floor(line.length / 2)];
}

// A point inside a polygon (of the widest of a multipolygon's parts), a
// line's middle vertex, or the point itself.
export function anchorOf(geometry: Geometry | null | undefined): [number, number] | null {
  const coordinates = geometry?.coordinates;
  switch (geometry?.type) {
    case "Point":
      return isPosition(coordinates) ? [coordinates[0], coordinates[1]] : null;
    case "LineString": {
      const middle = middleOf(positionsOf(coordinates));
      return middle ? [middle[0], middle[1]] : null;
    }
    case "Polygon":
      return polygonSpan(ringsOf(coordinates))?.at ?? null;
    case "MultiPolygon": {
      const parts = Array.isArray(coordinates) ? coordinates.map(ringsOf) : [];
      let best: Span | null = null;
      for (const part of parts) {
        const span = polygonSpan(part);
        if (span !== null && (best === null || span.width > best.width)) best = span;
      }
      return best?.at ?? null;
    }
    default:
      return null;
  }
}

export function labelAnchors(data: GeoJsonData): GeoJsonData {
  const features = (data.features ?? []) as ShapeFeature[];
  const anchors = features.flatMap((feature) => {
    const at = anchorOf(feature.geometry);
    if (at === null) return [];
    const point = { type: "Feature", properties: feature.properties ?? {}, geometry: { type: "Point", coordinates: at } };
    return [feature.id === undefined ? point : { ...point, id: feature.id }];
  });
  return { type: "FeatureCollection", features: anchors };
}
