// @vitest-environment jsdom
// The analysis dialogs' "Advanced" sections: collapsed whenever a project's
// window is shown, also when the same folder opens again.
import { act } from "react";
import { beforeEach, describe, expect, it } from "vitest";
import { AppShell } from "../../src/app";
import { AppStore } from "../../src/store";
import { layerSummary, useStoreFixture } from "./store_testing";
import { byLabel, click, render, useQuietConsoleErrors } from "./view_testing";

const fixture = useStoreFixture();
useQuietConsoleErrors();
beforeEach(() => {
  fixture.bridge().answer("ui_dialog_memory_set", null).answer("layer_value_quantiles", []);
});

const state = () => AppStore.getState();
const layers = [layerSummary(1, "sensor", { name: "flight", rowCount: 10, sensorType: "tdlas" })];

const dialogs = [
  { name: "leak detection", toggle: "leak-advanced-toggle", open: () => state().openLeakDialog(), close: () => state().closeLeakDialog() },
  { name: "wind estimation", toggle: "wind-advanced-toggle", open: () => state().openWindDialog(), close: () => state().closeWindDialog() },
];

const expanded = (toggle: string) => byLabel(toggle)?.getAttribute("aria-expanded");

describe.each(dialogs)("$name", ({ toggle, open, close }) => {
  // Each step shows a project (a new record, as every opening makes one)
  // and opens the dialog; the section is expanded in the first project only.
  it.each([
    { name: "A, B, then A again", dirs: ["/a", "/b", "/a"] },
    { name: "the same folder opened again", dirs: ["/a", "/a"] },
  ])("starts collapsed after $name", async ({ dirs }) => {
    render(<AppShell />);
    for (const [index, dir] of dirs.entries()) {
      act(() => AppStore.setState({ active: { dir }, layers }));
      act(open);
      expect(expanded(toggle), `${dir} at step ${index}`).toBe("false");
      if (index === 0) await click(toggle);
      act(close);
    }
  });

  it("stays expanded while the dialog closes and opens in one project", async () => {
    act(() => AppStore.setState({ active: { dir: "/a" }, layers }));
    render(<AppShell />);
    act(open);
    await click(toggle);
    act(close);
    act(open);
    expect(expanded(toggle)).toBe("true");
  });
});
