// @vitest-environment jsdom
// The map pane where the web view gives no WebGL: the map cannot be made,
// and the pane, its controls and the rest of the window stay.
import { act } from "react";
import { createRoot } from "react-dom/client";
import { expect, it, vi } from "vitest";
import { MapView } from "../../src/map";
import { AppStore } from "../../src/store";
import { layerSummary, useStoreFixture } from "./store_testing";

useStoreFixture();

it("keeps the pane and its controls when the map cannot be made", async () => {
  (globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
  const errors = vi.spyOn(console, "error").mockImplementation(() => {});
  AppStore.setState({ active: { dir: "/surveys/site" }, layers: [layerSummary(1, "sensor")] });
  const element = document.createElement("div");
  document.body.append(element);
  const root = createRoot(element);
  await act(async () => root.render(<MapView />));

  const pane = element.querySelector('[aria-label="map-view"]')!;
  expect(pane.getAttribute("data-active")).toBe("/surveys/site");
  // The pane's own controls; the canvas the failed map left behind is labelled "Map".
  const labels = [...pane.querySelectorAll("[aria-label]")].map((node) => node.getAttribute("aria-label"));
  expect(labels.filter((label) => label !== "Map")).toStrictEqual([
    "map-palette-control",
    "sensor-color-attr",
    "sensor-palette",
    "basemap-switcher",
    "basemap-osm",
    "basemap-gmaps",
    "view-mode-switcher",
    "view-2d",
    "view-3d",
  ]);
  expect("map" in pane).toBe(false);
  expect(errors.mock.calls.map(([first]) => first)).toContain("map could not be created:");

  act(() => root.unmount());
  element.remove();
  errors.mockRestore();
});
