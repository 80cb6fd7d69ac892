// Label anchors of boundary and plume shapes: one point per feature, inside
// its polygon also where the middle of the box is not.
import { describe, expect, it } from "vitest";
import { anchorOf, labelAnchors } from "../../src/map/sync/labelAnchors";

type Ring = number[][];

// Even-odd point-in-polygon over all rings.
function inside([x, y]: number[], rings: Ring[]): boolean {
  let odd = false;
  for (const ring of rings) {
    for (let index = 0, last = ring.length - 1; index < ring.length; last = index++) {
      const [x1, y1] = ring[index];
      const [x2, y2] = ring[last];
      if (y1 > y !== y2 > y && x < x1 + ((y - y1) * (x2 - x1)) / (y2 - y1)) odd = !odd;
    }
  }
  return odd;
}

const square = (x: number, y: number, size: number): Ring => [
  [x, y],
  [x + size, y],
  [x + size, y + size],
  [x, y + size],
  [x, y],
];

// A "U": its box's middle lies in the gap between the arms.
const horseshoe: Ring = [
  [0, 0],
  [3, 0],
  [3, 3],
  [2, 3],
  [2, 1],
  [1, 1],
  [1, 3],
  [0, 3],
  [0, 0],
];

describe("label anchor", () => {
  it.each([
    { name: "a square", rings: [square(11, 48, 0.01)] },
    { name: "a horseshoe", rings: [horseshoe] },
    { name: "a square with a hole at its middle", rings: [square(0, 0, 4), square(1, 1, 2)] },
    { name: "a thin sliver", rings: [[[0, 0], [10, 0.001], [0, 0.002], [0, 0]]] },
  ])("lies inside $name", ({ rings }) => {
    const at = anchorOf({ type: "Polygon", coordinates: rings });
    expect(at).not.toBeNull();
    expect(inside(at!, rings)).toBe(true);
  });

  it("takes the widest part of a multipolygon", () => {
    const at = anchorOf({ type: "MultiPolygon", coordinates: [[square(0, 0, 1)], [square(5, 5, 3)]] });
    expect(inside(at!, [square(5, 5, 3)])).toBe(true);
  });

  it.each([
    { name: "a point", geometry: { type: "Point", coordinates: [11, 48] }, at: [11, 48] },
    { name: "a line", geometry: { type: "LineString", coordinates: [[0, 0], [1, 1], [2, 2]] }, at: [1, 1] },
    { name: "no geometry", geometry: null, at: null },
    { name: "a ring of two points", geometry: { type: "Polygon", coordinates: [[[0, 0], [1, 1]]] }, at: null },
    { name: "coordinates that are not numbers", geometry: { type: "Point", coordinates: ["a", "b"] }, at: null },
  ])("for $name is $at", ({ geometry, at }) => {
    expect(anchorOf(geometry)).toStrictEqual(at);
  });
});

describe("label anchors", () => {
  it("gives each shape one point with its id and properties, and skips what has none", () => {
    const data = {
      type: "FeatureCollection",
      features: [
        { type: "Feature", id: 0, properties: { flowRate: 24.72 }, geometry: { type: "Polygon", coordinates: [square(0, 0, 1)] } },
        { type: "Feature", id: 1, properties: { name: "site" }, geometry: { type: "Polygon", coordinates: [horseshoe] } },
        { type: "Feature", id: 2, properties: { name: "broken" }, geometry: null },
      ],
    };
    const anchors = labelAnchors(data).features as { id: number; properties: object; geometry: { type: string } }[];
    expect(anchors.map((anchor) => [anchor.id, anchor.properties, anchor.geometry.type])).toStrictEqual([
      [0, { flowRate: 24.72 }, "Point"],
      [1, { name: "site" }, "Point"],
    ]);
  });
});
