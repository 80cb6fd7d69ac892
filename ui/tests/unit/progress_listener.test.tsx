// @vitest-environment jsdom
// The progress listener: events reach the job table while it is mounted,
// and its subscription goes with it, also when it was made after the
// unmount.
import { act } from "react";
import { createRoot } from "react-dom/client";
import { describe, expect, it } from "vitest";
import { ProgressListener } from "../../src/jobs";
import { AppStore } from "../../src/store";
import { useStoreFixture } from "./store_testing";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const fixture = useStoreFixture();

describe("progress listener", () => {
  it("folds events into the job table until it unmounts", async () => {
    const bridge = fixture.bridge();
    const root = createRoot(document.createElement("div"));
    await act(async () => root.render(<ProgressListener />));
    expect(bridge.listenerCount("korv://progress")).toBe(1);
    bridge.emit("korv://progress", { kind: "started", jobId: "job-1", label: "QC", total: null });
    expect(AppStore.getState().jobs["job-1"]).toMatchObject({ label: "QC", status: "running" });
    await act(async () => root.unmount());
    expect(bridge.listenerCount("korv://progress")).toBe(0);
    bridge.emit("korv://progress", { kind: "started", jobId: "job-2", label: "QC", total: null });
    expect(AppStore.getState().jobs["job-2"]).toBeUndefined();
  });

  it("drops a subscription that completes after the unmount", async () => {
    const bridge = fixture.bridge();
    const root = createRoot(document.createElement("div"));
    act(() => {
      root.render(<ProgressListener />);
    });
    act(() => root.unmount());
    await act(async () => {});
    expect(bridge.names().filter((name) => name.startsWith("plugin:event|"))).toStrictEqual([
      "plugin:event|listen",
      "plugin:event|unlisten",
    ]);
    expect(bridge.listenerCount("korv://progress")).toBe(0);
    expect(bridge.callbackCount()).toBe(0);
  });
});
