// @vitest-environment jsdom
// The log bridge: what reaches the application log, from where, and that a
// failing log never logs again.
import { afterAll, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { installLogBridge, locationFromStack } from "../../src/log";
import { type FakeBridge, installFakeBridge } from "../../src/testing/fakeBridge";
import { unhandledRejectionsDuring } from "./unhandled";

describe("locationFromStack", () => {
  const v8 = "Error\n    at send (a.js:1:1)\n    at warn (a.js:2:2)\n";
  it.each([
    { name: "V8, a named caller", stack: `${v8}    at doThing (http://h/i.js:10:20)`, location: "doThing@http://h/i.js:10:20" },
    { name: "V8, an anonymous caller", stack: `${v8}    at http://h/i.js:1:2`, location: "<anonymous>@http://h/i.js:1:2" },
    { name: "V8, later frames ignored", stack: `${v8}    at doThing (i.js:3:4)\n    at outer (i.js:9:9)`, location: "doThing@i.js:3:4" },
    {
      name: "JavaScriptCore, native frames skipped",
      stack: "send@a.js:1:1\nwarn@a.js:2:2\nwarn@[native code]\ndoThing@korv-app://localhost/i.js:3:4",
      location: "doThing@korv-app://localhost/i.js:3:4",
    },
    {
      name: "JavaScriptCore, an anonymous function",
      stack: "send@a.js:1:1\nwarn@a.js:2:2\n@korv-app://localhost/i.js:9:30",
      location: "@korv-app://localhost/i.js:9:30",
    },
    { name: "JavaScriptCore, code the window evaluated", stack: "send@a.js:1:1\nwarn@a.js:2:2\nouter@\n@", location: "outer@" },
    { name: "V8, two lines", stack: "Error\n    at send (a.js:1:1)", location: "" },
    { name: "JavaScriptCore, two lines", stack: "send@a.js:1:1\nwarn@a.js:2:2", location: "" },
    { name: "nothing", stack: "", location: "" },
  ])("$name", ({ stack, location }) => {
    expect(locationFromStack(stack)).toBe(location);
  });
});

describe("log bridge", () => {
  const originals = { warn: console.warn, error: console.error };
  const warn = vi.fn();
  const error = vi.fn();
  let bridge: FakeBridge;

  beforeAll(() => {
    console.warn = warn;
    console.error = error;
    installLogBridge();
    installLogBridge();
  });

  afterAll(() => {
    console.warn = originals.warn;
    console.error = originals.error;
  });

  beforeEach(() => {
    bridge = installFakeBridge().answer("plugin:log|log", null).answer("analytics_event", null);
    warn.mockClear();
    error.mockClear();
  });

  const records = () =>
    bridge.callsOf("plugin:log|log").map((call) => {
      const { level, message, location } = call.args as { level: number; message: string; location: string | null };
      return { level, message, location };
    });
  const reports = () => bridge.callsOf("analytics_event").map((call) => call.args);

  it("a warning reaches the replaced function unchanged and the log as text", () => {
    const detail = { b: 1 };
    console.warn("a", detail);
    expect(warn.mock.calls).toStrictEqual([["a", detail]]);
    expect(warn.mock.calls[0][1]).toBe(detail);
    const [record] = records();
    expect(record).toMatchObject({ level: 4, message: 'a {"b":1}' });
    // The caller is this test, not the bridge.
    expect(record.location).toMatch(/@.*log\.test\.ts:\d+:\d+$/);
    expect(bridge.callsOf("plugin:log|log")[0].args).toMatchObject({ file: null, line: null, keyValues: null });
  });

  it.each([
    { name: "an error object", args: [new TypeError("t")], message: "TypeError: t" },
    { name: "a cycle, as plain text", args: [(() => { const o: Record<string, unknown> = {}; o.self = o; return o; })()], message: "[object Object]" },
    { name: "numbers, null and undefined", args: [1, null, undefined, [2]], message: "1 null undefined [2]" },
  ])("console.error with $name", ({ args, message }) => {
    console.error(...args);
    expect(error).toHaveBeenCalledTimes(1);
    expect(records()).toMatchObject([{ level: 5, message }]);
  });

  it("an uncaught error is logged with its place and stack and reported", () => {
    const thrown = new Error("boom");
    window.dispatchEvent(
      new ErrorEvent("error", { message: "Uncaught Error: boom", error: thrown, filename: "http://h/i.js", lineno: 3, colno: 7 }),
    );
    expect(records()).toMatchObject([{ level: 5, message: `uncaught: boom http://h/i.js:3:7 ${thrown.stack}` }]);
    expect(reports()).toStrictEqual([{ name: "error", props: { error: "uncaught: boom" } }]);
  });

  it("an uncaught error without a file or an error object keeps the event's message", () => {
    window.dispatchEvent(new ErrorEvent("error", { message: "Script error." }));
    expect(records()).toMatchObject([{ level: 5, message: "uncaught: Script error.  " }]);
  });

  it("an unhandled rejection is logged and reported", () => {
    window.dispatchEvent(Object.assign(new Event("unhandledrejection"), { reason: "nope" }));
    expect(records()).toMatchObject([{ level: 5, message: "unhandledrejection: nope" }]);
    expect(reports()).toStrictEqual([{ name: "error", props: { error: "unhandledrejection: nope" } }]);
  });

  it.each([
    { name: "rejects", fail: (b: FakeBridge) => b.fail("plugin:log|log", new Error("log down")) },
    { name: "throws", fail: (b: FakeBridge) => b.throwOnInvoke("plugin:log|log", new Error("log down")) },
  ])("a log that $name is tried once and never logs again", async ({ fail }) => {
    fail(bridge);
    const unhandled = await unhandledRejectionsDuring(() => console.error("x"));
    expect(bridge.callsOf("plugin:log|log")).toHaveLength(1);
    expect(error.mock.calls).toStrictEqual([["x"]]);
    expect(unhandled).toStrictEqual([]);
  });

  it("console calls made while a record is sent reach only the original console", () => {
    bridge.answer("plugin:log|log", () => {
      console.error("inside");
      return null;
    });
    console.error("x");
    expect(error.mock.calls).toStrictEqual([["x"], ["inside"]]);
    expect(records().map((record) => record.message)).toStrictEqual(["x"]);
  });
});
