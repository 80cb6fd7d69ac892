// Decodes the built glyph files with a reader of our own over pbf, not with
// the code that wrote them.
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { PbfReader } from "pbf";
import { describe, expect, it } from "vitest";

interface Glyph {
  id: number;
  bitmap?: Uint8Array;
  width: number;
  height: number;
  left: number;
  top: number;
  advance: number;
}

interface FontStack {
  name: string;
  range: string;
  glyphs: Glyph[];
}

function readGlyph(pbf: PbfReader): Glyph {
  return pbf.readFields<Glyph>(
    (tag, glyph, reader) => {
      if (tag === 1) glyph.id = reader.readVarint();
      else if (tag === 2) glyph.bitmap = reader.readBytes();
      else if (tag === 3) glyph.width = reader.readVarint();
      else if (tag === 4) glyph.height = reader.readVarint();
      else if (tag === 5) glyph.left = reader.readSVarint();
      else if (tag === 6) glyph.top = reader.readSVarint();
      else if (tag === 7) glyph.advance = reader.readVarint();
    },
    { id: -1, width: -1, height: -1, left: 0, top: 0, advance: -1 },
    pbf.readVarint() + pbf.pos,
  );
}

function readStack(pbf: PbfReader): FontStack {
  return pbf.readFields<FontStack>(
    (tag, stack, reader) => {
      if (tag === 1) stack.name = reader.readString();
      else if (tag === 2) stack.range = reader.readString();
      else if (tag === 3) stack.glyphs.push(readGlyph(reader));
    },
    { name: "", range: "", glyphs: [] },
    pbf.readVarint() + pbf.pos,
  );
}

function readStacks(path: string): FontStack[] {
  const pbf = new PbfReader(readFileSync(path));
  return pbf.readFields<FontStack[]>((tag, stacks, reader) => {
    if (tag === 1) stacks.push(readStack(reader));
  }, []);
}

const dist = join(import.meta.dirname, "..", "..", "dist");
const glyphFile = (stack: string, range: string) => join(dist, "glyphs", stack, `${range}.pbf`);
const idsBetween = (first: number, last: number) => Array.from({ length: last - first + 1 }, (_, i) => first + i);

const ranges = [
  { range: "0-255", count: 191, ids: [...idsBetween(32, 126), ...idsBetween(160, 255)] },
  { range: "8192-8447", count: 47, firstId: 8192, lastId: 8364 },
];

describe.each(["Open Sans Regular", "Open Sans Bold"])("glyphs of %s", (stackName) => {
  it.each(ranges)("$range holds one stack with the range's glyphs", ({ range, count, ids, firstId, lastId }) => {
    const stacks = readStacks(glyphFile(stackName, range));
    expect(stacks).toHaveLength(1);
    const [stack] = stacks;
    expect(stack.name).toBe(stackName);
    expect(stack.range).toBe(range);
    expect(stack.glyphs).toHaveLength(count);
    const glyphIds = stack.glyphs.map((glyph) => glyph.id);
    if (ids) expect(glyphIds).toEqual(ids);
    expect(glyphIds[0]).toBe(firstId ?? 32);
    expect(glyphIds.at(-1)).toBe(lastId ?? 255);
    expect([...glyphIds].sort((a, b) => a - b)).toEqual(glyphIds);
    expect(new Set(glyphIds).size).toBe(glyphIds.length);
  });

  it.each(ranges)("$range: each bitmap is (width+6)×(height+6) bytes", ({ range }) => {
    const [stack] = readStacks(glyphFile(stackName, range));
    for (const glyph of stack.glyphs) {
      if (glyph.bitmap === undefined) {
        expect({ id: glyph.id, width: glyph.width, height: glyph.height }).toEqual({ id: glyph.id, width: 0, height: 0 });
      } else {
        expect({ id: glyph.id, bytes: glyph.bitmap.length }).toEqual({
          id: glyph.id,
          bytes: (glyph.width + 6) * (glyph.height + 6),
        });
      }
    }
  });

  it("the space has an advance and no bitmap; a letter has a distance field", () => {
    const [stack] = readStacks(glyphFile(stackName, "0-255"));
    const byId = new Map(stack.glyphs.map((glyph) => [glyph.id, glyph]));
    const space = byId.get(32)!;
    expect(space.bitmap).toBeUndefined();
    expect(space.advance).toBeGreaterThan(0);

    // "l": a tall stem. The buffer's corner is outside (below the edge value
    // 191), the stem's centre inside, and the edge lies in between.
    const ell = byId.get("l".charCodeAt(0))!;
    expect(ell.height).toBeGreaterThanOrEqual(15);
    expect(ell.advance).toBeGreaterThan(0);
    const columns = ell.width + 6;
    const bitmap = ell.bitmap!;
    expect(bitmap[0]).toBeLessThan(100);
    const middleRow = Math.floor((ell.height + 6) / 2) * columns;
    const row = Array.from(bitmap.subarray(middleRow, middleRow + columns));
    expect(Math.max(...row)).toBeGreaterThan(191);
    expect(row[0]).toBeLessThan(Math.max(...row));
    expect(row.some((value) => value > 100 && value < 240)).toBe(true);
  });
});

describe("glyph sizes", () => {
  it("bold letters are wider than regular ones", () => {
    const widthOf = (stackName: string) =>
      readStacks(glyphFile(stackName, "0-255"))[0].glyphs.find((glyph) => glyph.id === "m".charCodeAt(0))!.advance;
    expect(widthOf("Open Sans Bold")).toBeGreaterThan(widthOf("Open Sans Regular"));
  });
});
