// @vitest-environment jsdom
// One frame of the hover hint on a stand-in map: the popup's content is
// set again only when the hint's text changes or after the popup was hidden.
import type { Map as MapLibreMap } from "maplibre-gl";
import { describe, expect, it, vi } from "vitest";
import { hintPainter, startHint } from "../../src/map/hover/MapHoverHint";
import { hintTargets } from "../../src/map/hover/hint";
import { layerSummary } from "./store_testing";

const popups = vi.hoisted(() => [] as { html: string[]; open: boolean }[]);

vi.mock("maplibre-gl", () => ({
  Popup: class {
    state = { html: [] as string[], open: false };
    constructor() {
      popups.push(this.state);
    }
    setLngLat() {
      return this;
    }
    setHTML(html: string) {
      this.state.html.push(html);
      return this;
    }
    isOpen() {
      return this.state.open;
    }
    addTo() {
      this.state.open = true;
      return this;
    }
    remove() {
      this.state.open = false;
      return this;
    }
  },
}));

function standInMap(values: (number | null)[]) {
  const canvas = { style: { cursor: "" } };
  const map = {
    getLayer: () => ({}),
    queryRenderedFeatures: () => {
      const value = values.shift();
      return value === null || value === undefined
        ? []
        : [{ layer: { id: "layer-7-sensor" }, properties: { value, count: 1 }, geometry: { type: "Point", coordinates: [8, 47] } }];
    },
    project: () => ({ x: 0, y: 0 }),
    getCanvas: () => canvas,
  };
  return { map: map as unknown as MapLibreMap, canvas };
}

describe("hover hint frame", () => {
  it.each([
    ["the same value twice", [412.36, 412.36], ["412.4"]],
    ["a changed value", [412.36, 12], ["412.4", "12.0"]],
    ["the same value after nothing was under the pointer", [412.36, null, 412.36], ["412.4", "412.4"]],
  ])("sets the popup's content for %s", (_, values, shown) => {
    const { map, canvas } = standInMap([...values]);
    const painter = hintPainter(map, hintTargets([layerSummary(7, "sensor")]));
    for (let move = 0; move < values.length; move++) painter.show({ point: { x: 5, y: 5 }, lngLat: { lng: 8, lat: 47 } } as never);
    const [popup] = popups.splice(0);
    expect(popup.html.map((html) => /<b class="map-hint-value">([^<]*)<\/b>/.exec(html)?.[1])).toStrictEqual(shown);
    expect(popup.open).toBe(values.at(-1) !== null);
    expect(canvas.style.cursor).toBe("pointer");
  });
});

describe("hover hint and the map's movement", () => {
  it("goes when the map starts to move and comes back at the next pointer move after it", () => {
    const { map } = standInMap([412.36, 412.36, 412.36]);
    const handlers = new Map<string, (event?: unknown) => void>();
    let moving = false;
    Object.assign(map, {
      on: (name: string, handler: (event?: unknown) => void) => handlers.set(name, handler),
      off: (name: string) => handlers.delete(name),
      isMoving: () => moving,
    });
    const frames: FrameRequestCallback[] = [];
    vi.stubGlobal("requestAnimationFrame", (callback: FrameRequestCallback) => frames.push(callback));
    vi.stubGlobal("cancelAnimationFrame", () => frames.splice(0));
    const stop = startHint(map, hintTargets([layerSummary(7, "sensor")]));
    const popup = popups.at(-1)!;
    const move = () => {
      handlers.get("mousemove")?.({ point: { x: 5, y: 5 }, lngLat: { lng: 8, lat: 47 } });
      frames.splice(0).forEach((frame) => frame(0));
    };
    move();
    expect(popup.open).toBe(true);
    moving = true;
    handlers.get("movestart")?.();
    expect(popup.open).toBe(false);
    move();
    expect(popup.open).toBe(false);
    moving = false;
    move();
    expect(popup.open).toBe(true);
    stop();
    expect([...handlers.keys()]).toStrictEqual([]);
    vi.unstubAllGlobals();
    popups.splice(0);
  });
});
