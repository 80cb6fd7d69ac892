// Shared set-up of the store tests: a fresh store and fake bridge per
// test, and layer and file records with only the members a case names.
import { afterEach, beforeEach, vi } from "vitest";
import { AppStore } from "../../src/store";
import { type FakeBridge, installFakeBridge } from "../../src/testing/fakeBridge";

export { layerSummary, sourceFile } from "../records";

// Installs a fresh bridge and store before each test; `bridge()` is the
// current test's. The activity and analytics senders are answered so that
// they stay out of the way; console warnings are captured.
export function useStoreFixture(): { bridge: () => FakeBridge; warnings: () => unknown[][] } {
  let bridge: FakeBridge;
  let warn: ReturnType<typeof vi.spyOn>;
  beforeEach(() => {
    bridge = installFakeBridge().answer("record_activity", null).answer("analytics_event", null);
    AppStore.setState(AppStore.getInitialState(), true);
    warn = vi.spyOn(console, "warn").mockImplementation(() => {});
  });
  afterEach(() => {
    warn.mockRestore();
    vi.useRealTimers();
  });
  return { bridge: () => bridge, warnings: () => warn.mock.calls };
}

// The commands sent, without the activity and analytics senders.
export function sent(bridge: FakeBridge): { cmd: string; args: unknown }[] {
  return bridge.calls.filter((call) => call.cmd !== "record_activity" && call.cmd !== "analytics_event");
}

export function activities(bridge: FakeBridge): unknown[] {
  return bridge.callsOf("record_activity").map((call) => call.args);
}

// A promise the test settles by hand, for answers that must arrive late.
export function deferred<T>(): { promise: Promise<T>; resolve: (value: T) => void; reject: (error: unknown) => void } {
  let resolve!: (value: T) => void;
  let reject!: (error: unknown) => void;
  const promise = new Promise<T>((ok, fail) => {
    resolve = ok;
    reject = fail;
  });
  return { promise, resolve, reject };
}
