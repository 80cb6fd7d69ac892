// No two front-end modules may import values from each other: a circle of
// value imports makes one of them see the other half-evaluated.
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import { valueImportCycles } from "../import_cycles";

const here = import.meta.dirname;

describe("value import circles", () => {
  it("finds none in the front end's sources", () => {
    expect(valueImportCycles(join(here, "../../src"))).toStrictEqual([]);
  });

  it("finds two modules that import values from each other", () => {
    expect(valueImportCycles(join(here, "../data/import-cycles/values"))).toStrictEqual([["a.ts", "b.ts"]]);
  });

  it("leaves out imports that are erased as types only", () => {
    expect(valueImportCycles(join(here, "../data/import-cycles/types"))).toStrictEqual([]);
  });
});
