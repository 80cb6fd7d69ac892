// @vitest-environment jsdom
// The style controls of a layer row: value range, opacity, stroke, size,
// the colour pickers and the label toggles.
import { act } from "react";
import { describe, expect, it } from "vitest";
import type { LayerSummary } from "../../src/api";
import { InlineStyleControls, LayerStyleControls, rangeText } from "../../src/layers";
import { strokePaint } from "../../src/map/sync";
import { sensorStyleOf } from "../../src/map/style";
import { AppStore } from "../../src/store";
import { layerSummary, useStoreFixture } from "./store_testing";
import { byLabel, click, press, render, settle, textOf } from "./view_testing";

const { bridge } = useStoreFixture();

function show(layer: LayerSummary, extra: Partial<ReturnType<typeof AppStore.getState>> = {}): void {
  bridge().answer("layer_list", () => AppStore.getState().layers);
  AppStore.setState({ active: { dir: "/surveys/site" }, layers: [layer], ...extra });
  render(<Live />);
}

// The controls re-rendered from the store, as the panel's row does.
function Live() {
  const layer = AppStore((state) => state.layers[0]);
  return (
    <>
      <InlineStyleControls layer={layer} />
      <LayerStyleControls layer={layer} />
    </>
  );
}

describe("value range and opacity", () => {
  it.each([
    { range: { min: 0.0123, max: 250.4 }, text: "0.01 – 250" },
    { range: { min: 12.34, max: 56.78 }, text: "12.3 – 56.8" },
    { range: { min: -150, max: 5 }, text: "-150 – 5.00" },
    { range: undefined, text: "…" },
    { range: { min: null, max: null }, text: "no values" },
    { range: { min: 1, max: Number.NaN }, text: "1.00 – —" },
  ])("writes $text", ({ range, text }) => {
    expect(rangeText(range)).toBe(text);
  });

  it("shows the range and opacity and sets the opacity", async () => {
    show(layerSummary(1, "sensor", { rowCount: 5 }), { layerDataRange: { 1: { min: 12.34, max: 56.78 } }, layerOpacity: { 1: 0.456 } });
    expect(textOf("value-range-1")).toBe("12.3 – 56.8");
    expect(textOf("opacity-value-1")).toBe("46%");
    const slider = byLabel("opacity-1") as HTMLInputElement;
    act(() => {
      Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!.call(slider, "20");
      slider.dispatchEvent(new Event("input", { bubbles: true }));
    });
    expect(AppStore.getState().layerOpacity[1]).toBe(0.2);
  });
});

describe("stroke and size", () => {
  const styleSent = () => bridge().callsOf("layer_set_sensor_style").map((call) => {
    const { strokeColor, strokeWidth } = call.args as { strokeColor: unknown; strokeWidth: unknown };
    return { strokeColor, strokeWidth };
  });

  it("clears both with no stroke, starts a colour at width 1 and keeps a width", async () => {
    bridge().answer("layer_set_sensor_style", null);
    show(layerSummary(1, "sensor", { rowCount: 5, sensorStrokeColor: "#ffffff", sensorStrokeWidth: 3 }));
    expect(byLabel("White stroke-1")!.getAttribute("aria-checked")).toBe("true");
    await click("Red stroke-1");
    await click("No stroke-1");
    expect(byLabel("stroke-width-1")).toBeNull();
    expect(byLabel("No stroke-1")!.getAttribute("aria-checked")).toBe("true");
    await click("Black stroke-1");
    expect(styleSent()).toStrictEqual([
      { strokeColor: "#d72020", strokeWidth: 3 },
      { strokeColor: null, strokeWidth: null },
      { strokeColor: "#000000", strokeWidth: 1 },
    ]);
    expect(textOf("stroke-width-value-1")).toBe("1px");
  });

  it("keeps the colour at width 0 while the map draws no outline", () => {
    const layer = layerSummary(1, "sensor", { sensorStrokeColor: "#000000", sensorStrokeWidth: 0 });
    expect(strokePaint(sensorStyleOf(layer), 1, null)).toStrictEqual({
      "circle-stroke-color": undefined,
      "circle-stroke-width": undefined,
      "circle-stroke-opacity": undefined,
    });
    show(layer);
    expect(byLabel("Black stroke-1")!.getAttribute("aria-checked")).toBe("true");
    expect(textOf("stroke-width-value-1")).toBe("0px");
  });

  it("shows the radius slider only in metres", async () => {
    show(layerSummary(1, "leaks", { sensorRadiusMode: "meters", sensorRadiusMeters: null }));
    const radius = byLabel("radius-meters-1") as HTMLInputElement;
    expect([radius.min, radius.max, radius.value]).toStrictEqual(["1", "30", "1"]);
    expect(textOf("radius-meters-value-1")).toBe("1m");
    AppStore.setState({ layers: [layerSummary(1, "leaks")] });
    await settle();
    expect(byLabel("radius-meters-1")).toBeNull();
    expect((byLabel("radius-mode-1") as HTMLSelectElement).value).toBe("pixels");
  });
});

describe("colour pickers", () => {
  it("lists the nine colours, applies one and closes", async () => {
    bridge().answer("layer_set_arrow_color", null);
    show(layerSummary(2, "wind"));
    expect(byLabel("wind-color-2")!.getAttribute("title")).toBe("Arrow color: Black");
    await click("wind-color-2");
    const items = [...byLabel("wind-color-popover-2")!.querySelectorAll('[role="menuitemradio"]')];
    expect(items.map((item) => item.getAttribute("aria-label"))).toStrictEqual(
      ["black", "blue", "red", "green", "orange", "purple", "cyan", "pink", "yellow"].map((name) => `wind-color-2-${name}`),
    );
    expect(items[0].getAttribute("aria-checked")).toBe("true");
    await click("wind-color-2-red");
    expect(byLabel("wind-color-popover-2")).toBeNull();
    expect(bridge().callsOf("layer_set_arrow_color")[0].args).toStrictEqual({ layerId: 2, colorIdx: 2 });
    expect(byLabel("wind-color-2")!.getAttribute("title")).toBe("Arrow color: Red");
  });

  it("closes on Escape and on a press outside", async () => {
    show(layerSummary(5, "plumes"));
    expect(byLabel("plume-color-5")!.getAttribute("title")).toBe("Plume color: Orange");
    await click("plume-color-5");
    await press("Escape");
    expect(byLabel("plume-color-popover-5")).toBeNull();
    await click("plume-color-5");
    act(() => {
      document.body.dispatchEvent(new MouseEvent("mousedown", { bubbles: true }));
    });
    expect(byLabel("plume-color-popover-5")).toBeNull();
    await click("plume-color-5");
    await click("plume-color-5-cyan");
    expect(AppStore.getState().plumeColorIdx[5]).toBe(6);
  });
});

describe("label toggles", () => {
  const pointsReason = "Point labels are available for layers with fewer than 100 points";
  it.each([
    { layer: layerSummary(1, "sensor", { rowCount: 100 }), label: "sensor-annotation-1", on: true, disabled: true, title: pointsReason },
    { layer: layerSummary(1, "leaks", { rowCount: 99 }), label: "sensor-annotation-1", on: true, disabled: false, title: "Hide labels" },
    { layer: layerSummary(1, "boundaries", { boundaryHasText: false }), label: "boundary-annotation-1", on: true, disabled: true, title: "Layer has no text data" },
    { layer: layerSummary(1, "boundaries", { boundaryHasText: true }), label: "boundary-annotation-1", on: false, disabled: false, title: "Show labels" },
    { layer: layerSummary(1, "wind"), label: "wind-annotation-1", on: false, disabled: false, title: "Show labels" },
  ])("$label with the flag $on reads $title", async ({ layer, label, on, disabled, title }) => {
    bridge().answer("layer_set_annotation_visible", null);
    const flags = { 1: on };
    show(layer, { sensorAnnotationVisible: flags, boundaryAnnotationVisible: flags, windAnnotationVisible: flags });
    const toggle = byLabel(label) as HTMLButtonElement;
    expect([toggle.textContent, toggle.title, toggle.disabled]).toStrictEqual(["T", title, disabled]);
    expect(toggle.getAttribute("aria-pressed")).toBe(String(on && !disabled));
    act(() => toggle.click());
    await settle();
    expect(bridge().callsOf("layer_set_annotation_visible").map((call) => call.args)).toStrictEqual(
      disabled ? [] : [{ layerId: 1, visible: !on }],
    );
  });
});
