// @vitest-environment jsdom
// The bridge and the shell's own operations, against the recording fake.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { invokeCommand, registerCallback } from "../../src/api/bridge";
import * as shell from "../../src/api/shell";
import { type FakeBridge, installFakeBridge, removeFakeBridge } from "../../src/testing/fakeBridge";

let bridge: FakeBridge;

beforeEach(() => {
  bridge = installFakeBridge();
});

afterEach(() => removeFakeBridge());

describe("invokeCommand", () => {
  it("sends an empty object by default and passes the options through untouched", async () => {
    bridge.answer("a", 1).answer("b", 2);
    const options = { headers: { x: "1" } };
    await invokeCommand("a");
    await invokeCommand("b", { k: null }, options);
    expect(bridge.calls).toStrictEqual([
      { cmd: "a", args: {} },
      { cmd: "b", args: { k: null }, options },
    ]);
    expect(bridge.calls[1].options).toBe(options);
  });

  it.each([
    ["an AppError object, as the same object", { kind: "NoActiveProject", message: "no project is currently open" }],
    ["a reading failure's text", "invalid args `jobId` for command `progress_cancel`: command progress_cancel missing required key jobId"],
  ])("rejects with %s", async (_, failure) => {
    bridge.fail("progress_cancel", failure);
    await expect(invokeCommand("progress_cancel")).rejects.toBe(failure);
  });

  it("turns a bridge that throws, or no bridge at all, into a rejection", async () => {
    const thrown = new Error("bridge gone");
    bridge.throwOnInvoke("x", thrown);
    const sent = invokeCommand("x");
    await expect(sent).rejects.toBe(thrown);
    removeFakeBridge();
    await expect(invokeCommand("x")).rejects.toThrow("the window shell's bridge is missing");
  });
});

describe("callbacks and event subscription", () => {
  it("a call-once callback runs once and leaves the registry", () => {
    const seen = vi.fn();
    const id = registerCallback(seen, true);
    bridge.dispatch(id, "e", 9, '{"a":1}');
    bridge.dispatch(id, "e", 9, '{"a":2}');
    expect(seen).toHaveBeenCalledTimes(1);
    expect(seen).toHaveBeenCalledWith({ event: "e", id: 9, payload: { a: 1 } });
    expect(bridge.callbackCount()).toBe(0);
  });

  it("listen subscribes for every window; unsubscribing drops the handler and the subscription", async () => {
    const seen = vi.fn();
    const unsubscribe = await shell.listen("korv://progress", seen);
    const [listened] = bridge.callsOf("plugin:event|listen");
    expect(listened.args).toStrictEqual({ event: "korv://progress", target: { kind: "Any" }, handler: 1 });
    bridge.emit("korv://progress", { kind: "started", jobId: "j", label: "L", total: null });
    expect(seen).toHaveBeenCalledWith({
      event: "korv://progress",
      id: 1,
      payload: { kind: "started", jobId: "j", label: "L", total: null },
    });

    await unsubscribe();
    expect(bridge.callsOf("plugin:event|unlisten").map((call) => call.args)).toStrictEqual([
      { event: "korv://progress", eventId: 1 },
    ]);
    expect(bridge.callbackCount()).toBe(0);
    bridge.emit("korv://progress", {});
    expect(seen).toHaveBeenCalledTimes(1);
  });

  it("a refused subscription leaves no callback behind", async () => {
    bridge.fail("plugin:event|listen", "Command plugin:event|listen not allowed by ACL");
    await expect(shell.listen("korv://progress", () => {})).rejects.toBe("Command plugin:event|listen not allowed by ACL");
    expect(bridge.callbackCount()).toBe(0);
  });
});

describe("shell operations", () => {
  it.each([
    {
      call: () => shell.openDialog({ multiple: true, filters: [{ name: "CSV", extensions: ["csv"] }] }),
      sent: {
        cmd: "plugin:dialog|open",
        args: { options: { directory: false, multiple: true, filters: [{ name: "CSV", extensions: ["csv"] }] } },
      },
    },
    {
      call: () => shell.openDialog({ directory: true }),
      sent: { cmd: "plugin:dialog|open", args: { options: { directory: true, multiple: false, filters: [] } } },
    },
    {
      call: () => shell.saveDialog({ defaultPath: "flight.csv", filters: [{ name: "CSV", extensions: ["csv"] }] }),
      sent: {
        cmd: "plugin:dialog|save",
        args: { options: { defaultPath: "flight.csv", filters: [{ name: "CSV", extensions: ["csv"] }] } },
      },
    },
    { call: () => shell.revealItemInDir("/d/a.zip"), sent: { cmd: "plugin:opener|reveal_item_in_dir", args: { paths: ["/d/a.zip"] } } },
    { call: () => shell.exitProcess(), sent: { cmd: "plugin:process|exit", args: { code: 0 } } },
    { call: () => shell.appVersion(), sent: { cmd: "plugin:app|version", args: {} } },
    {
      call: () => shell.writeLog({ level: 4, message: "m", location: "f@a.js:1:2" }),
      sent: {
        cmd: "plugin:log|log",
        args: { level: 4, message: "m", location: "f@a.js:1:2", file: null, line: null, keyValues: null },
      },
    },
  ])("$sent.cmd $sent.args", async ({ call, sent }) => {
    bridge.answer(sent.cmd, null);
    await call();
    expect(bridge.calls).toStrictEqual([sent]);
  });
});
