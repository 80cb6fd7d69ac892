// @vitest-environment jsdom
// The entry script installs the log bridge, then the click analytics, and
// only then renders, so both see everything the interface does.
import { expect, it, vi } from "vitest";

const order = vi.hoisted(() => [] as string[]);
vi.mock("../../src/log", () => ({ installLogBridge: () => order.push("log bridge") }));
vi.mock("../../src/analytics", () => ({ installClickAnalytics: () => order.push("click analytics") }));
vi.mock("../../src/mount", () => ({ mountInterface: (element: HTMLElement) => order.push(`render into ${element.id}`) }));

it("installs the log bridge and the click listener before the first render", async () => {
  document.body.innerHTML = '<div id="root"></div>';
  await import("../../src/main");
  expect(order).toStrictEqual(["log bridge", "click analytics", "render into root"]);
});
