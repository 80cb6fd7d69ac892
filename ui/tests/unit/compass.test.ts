import { describe, expect, it } from "vitest";
import { compassPoint16 } from "../../src/map/hover/compass";

describe("compassPoint16", () => {
  it.each([
    [0, "N"],
    [11.24, "N"],
    [11.25, "NNE"],
    [44.4, "NE"],
    [348, "NNW"],
    [348.75, "N"],
    [359.9, "N"],
    [-10, "N"],
    [-90, "W"],
    [720 + 180, "S"],
  ])("%s° is %s", (degrees, name) => {
    expect(compassPoint16(degrees)).toBe(name);
  });
});
