// translate(): lookup, one left-to-right pass over {name} placeholders.
import { describe, expect, it } from "vitest";
import { type MessageKey, translate } from "../../src/i18n";

describe("translate", () => {
  it.each([
    { name: "both values", params: { current: 2, total: 3 }, text: "2 of 3" },
    { name: "one value; the other placeholder stays", params: { current: 2 }, text: "2 of {total}" },
    { name: "no parameters", params: undefined, text: "{current} of {total}" },
    { name: "an empty record", params: {}, text: "{current} of {total}" },
    { name: "a value holding a placeholder, never filled again", params: { current: "{total}", total: 3 }, text: "{total} of 3" },
    { name: "zero", params: { current: 0, total: 0 }, text: "0 of 0" },
    { name: "null and undefined held", params: { current: null, total: undefined }, text: "null of undefined" },
    { name: "numbers in their shortest form", params: { current: 0.1 + 0.2, total: 1e21 }, text: "0.30000000000000004 of 1e+21" },
  ])("over {current} of {total}: $name", ({ params, text }) => {
    expect(translate("onboarding.step", params)).toBe(text);
  });

  it("fills a placeholder every time it occurs", () => {
    expect(translate("shapeEditToolbar.selectHint", { shapeNoun: "plume" })).toBe(
      "Click a plume to select it. Drag vertices to move; drag midpoints to insert a new vertex. Press Delete to remove the selected plume.",
    );
  });

  it("gives an unknown key back as itself, with or without parameters", () => {
    const unknown = "layersPanel.noSuchText" as MessageKey;
    expect(translate(unknown)).toBe("layersPanel.noSuchText");
    expect(translate(unknown, { count: 1 })).toBe("layersPanel.noSuchText");
    // Inherited members of the catalogue object are no entries either.
    expect(translate("toString" as MessageKey)).toBe("toString");
  });

  it("refuses a misspelt literal key at compile time", () => {
    // @ts-expect-error: not a key of the catalogue
    expect(translate("common.okay")).toBe("common.okay");
  });
});
