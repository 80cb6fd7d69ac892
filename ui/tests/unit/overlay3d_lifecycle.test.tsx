// @vitest-environment jsdom
// The 3D overlay's life on a stand-in map, in React's strict mode: one
// control while 3D is on, baselines asked once per layer and project, the
// camera's moves, and the control gone in 2D and with the view.
import { act } from "react";
import { describe, expect, it, vi } from "vitest";
import type { Map as MapLibreMap } from "maplibre-gl";
import { useSensorOverlay3D } from "../../src/map/overlay3d/SensorOverlay3D";
import type { MapHandle } from "../../src/map/useMapInstance";
import { AppStore } from "../../src/store";
import { activities, deferred, layerSummary, useStoreFixture } from "./store_testing";
import { render, settle } from "./view_testing";

// The overlay only keeps its props here; drawing needs WebGL.
vi.mock("@deck.gl/mapbox", () => ({
  MapboxOverlay: class {
    props: Record<string, unknown>;
    constructor(props: Record<string, unknown>) {
      this.props = { ...props };
    }
    setProps(props: Record<string, unknown>) {
      Object.assign(this.props, props);
    }
  },
}));

interface Overlay {
  props: { layers: { id: string; props: { renderSubLayers: (props: unknown) => { props: Record<string, unknown> } } }[] };
}

function standInMap() {
  const toggles = () => ({ enable: vi.fn(), disable: vi.fn(), enableRotation: vi.fn(), disableRotation: vi.fn() });
  const map = {
    controls: [] as Overlay[],
    eases: [] as unknown[],
    maxPitch: 60,
    addControl(control: Overlay) {
      map.controls.push(control);
    },
    removeControl(control: Overlay) {
      map.controls = map.controls.filter((other) => other !== control);
    },
    once: vi.fn(),
    pitch: 0,
    easeTo(options: { pitch: number }) {
      map.eases.push(options);
      map.pitch = options.pitch;
    },
    getPitch: () => map.pitch,
    getBearing: () => 0,
    setMaxPitch(pitch: number) {
      map.maxPitch = pitch;
    },
    dragRotate: toggles(),
    touchZoomRotate: toggles(),
    touchPitch: toggles(),
  };
  return map;
}

function mount(map: ReturnType<typeof standInMap>) {
  const handle = { mapRef: { current: map as unknown as MapLibreMap } } as MapHandle;
  function Overlay3D() {
    useSensorOverlay3D(handle, "/survey");
    return null;
  }
  return render(<Overlay3D />, { strict: true });
}

// The height the overlay gives a point at 542 m in layer 7's first tile.
function heightAt542(overlay: Overlay): number {
  const sub = overlay.props.layers[0].props.renderSubLayers({
    id: "t",
    data: [{ type: "Feature", geometry: { type: "Point", coordinates: [0, 0] }, properties: { alt: 542 } }],
    tile: { index: { x: 0, y: 0, z: 1 } },
  });
  const getPosition = sub.props.getPosition as (point: unknown) => number[];
  return getPosition(sub.props.data && (sub.props.data as unknown[])[0])[2];
}

const { bridge, warnings } = useStoreFixture();

describe("3D overlay lifecycle", () => {
  it("keeps one control in strict mode, rebuilds it when the baseline arrives and removes it in 2D and at unmount", async () => {
    const baseline = deferred<{ min: number; max: number } | null>();
    bridge().answer("sensor_alt_baseline", () => baseline.promise);
    AppStore.setState({ layers: [layerSummary(7, "sensor"), layerSummary(8, "boundaries")], is3D: true });
    const map = standInMap();
    const view = mount(map);
    await settle();
    expect(map.controls).toHaveLength(1);
    expect(bridge().callsOf("sensor_alt_baseline").map((call) => call.args)).toStrictEqual([{ layerId: 7 }]);
    expect(activities(bridge()).filter((a) => (a as { action: string }).action === "map.3d.overlay").at(-1)).toStrictEqual({
      action: "map.3d.overlay",
      detail: { layers: 1 },
    });
    const [overlay] = map.controls;
    expect(overlay.props.layers.map((layer) => layer.id)).toStrictEqual(["deck3d-7-value"]);
    expect(heightAt542(overlay)).toBe(542);

    await act(async () => baseline.resolve({ min: 500, max: 600 }));
    await settle();
    expect(map.controls).toStrictEqual([overlay]);
    expect(heightAt542(overlay)).toBe(42);

    act(() => AppStore.setState({ is3D: false }));
    expect(map.controls).toHaveLength(0);
    act(() => AppStore.setState({ is3D: true }));
    await settle();
    expect(map.controls).toHaveLength(1);
    // Kept across the switch: no second request.
    expect(bridge().callsOf("sensor_alt_baseline")).toHaveLength(1);
    expect(heightAt542(map.controls[0])).toBe(42);
    view.unmount();
    expect(map.controls).toHaveLength(0);
  });

  it.each([
    ["a failed request", (b: ReturnType<typeof bridge>) => b.fail("sensor_alt_baseline", { kind: "Io", message: "gone" }), true],
    ["a layer without altitudes", (b: ReturnType<typeof bridge>) => b.answer("sensor_alt_baseline", null), false],
  ])("counts %s as baseline 0", async (_, answer, warned) => {
    answer(bridge());
    AppStore.setState({ layers: [layerSummary(7, "sensor")], is3D: true });
    const map = standInMap();
    mount(map);
    await settle();
    expect(heightAt542(map.controls[0])).toBe(542);
    const logged = warnings().some(([text]) => text === "3D: altitude baseline fetch failed (layer 7)");
    expect(logged).toBe(warned);
  });

  it.each([
    ["the layer list", { layers: [layerSummary(7, "sensor"), layerSummary(9, "boundaries")] }, true],
    ["the file selection", { fileSelection: { 7: [1] } }, true],
    ["the hovered file", { hoveredFile: { layerId: 7, fileIdx: 1 } }, true],
    ["the palette", { sensorPalette: "blackhot" as const }, true],
    ["the colour attribute", { sensorColorAttr: "altitude" as const }, true],
    ["an edit mode elsewhere", { editingLayerId: 8 }, false],
  ])("gives the overlay new layers when %s changes", async (_, change, rebuilt) => {
    bridge().answer("sensor_alt_baseline", null);
    AppStore.setState({ layers: [layerSummary(7, "sensor")], is3D: true });
    const map = standInMap();
    mount(map);
    await settle();
    const [overlay] = map.controls;
    const before = overlay.props.layers;
    act(() => AppStore.setState(change));
    expect(map.controls).toStrictEqual([overlay]);
    expect(overlay.props.layers !== before).toBe(rebuilt);
  });

  it("tilts, frees rotation and raises the pitch limit in 3D, and levels the map in 2D", async () => {
    bridge().answer("sensor_alt_baseline", null);
    AppStore.setState({ layers: [], is3D: false });
    const map = standInMap();
    mount(map);
    // Level already: no move at the start.
    expect(map.eases).toStrictEqual([]);
    act(() => AppStore.setState({ is3D: true }));
    expect(map.eases).toStrictEqual([{ pitch: 55, duration: 400 }]);
    expect(map.maxPitch).toBe(85);
    expect([map.dragRotate.enable, map.touchZoomRotate.enableRotation, map.touchPitch.enable].map((f) => f.mock.calls.length)).toStrictEqual([1, 1, 1]);
    act(() => AppStore.setState({ is3D: false }));
    expect(map.eases).toStrictEqual([{ pitch: 55, duration: 400 }, { pitch: 0, bearing: 0, duration: 300 }]);
    expect(map.dragRotate.disable).toHaveBeenCalled();
    await settle();
    // An empty overlay while it was 3D: recorded with no layers.
    expect(activities(bridge())).toContainEqual({ action: "map.3d.overlay", detail: { layers: 0 } });
  });
});
