// A stand-in for the window shell's bridge in unit tests. It records every
// command the page sends and answers from what the test set:
//
//   const bridge = installFakeBridge();            // window.__KORV__ = bridge
//   bridge.answer("layer_list", []);               // resolve with a value
//   bridge.answer("project_open", (args) => ...);  // or from the arguments
//   bridge.fail("project_close", {kind: "Io", message: "io: gone"});
//   bridge.throwOnInvoke("plugin:log|log", new Error("x")); // throw outright
//   await somethingThatSends();
//   expect(bridge.calls).toStrictEqual([{cmd, args}]);
//   bridge.emit("korv://progress", {...});         // to every listener
//
// A command with no answer rejects with "Command {name} not found", as the
// back end does for a command it does not have. "plugin:event|listen" and
// "|unlisten" are answered like the shell does, so listen() and emit() work
// without set-up.
import type { BridgeCallback, KorvBridge } from "../api/bridge";

export interface RecordedCall {
  cmd: string;
  args: unknown;
  options?: unknown;
}

type Answer =
  | { kind: "value"; value: (args: Record<string, unknown>) => unknown }
  | { kind: "reject"; error: unknown }
  | { kind: "throw"; error: unknown };

interface Subscription {
  event: string;
  handler: number;
}

export class FakeBridge implements KorvBridge {
  readonly calls: RecordedCall[] = [];
  private readonly answers = new Map<string, Answer>();
  private readonly callbacks = new Map<number, BridgeCallback>();
  private readonly subscriptions = new Map<number, Subscription>();
  private nextCallback = 1;
  private nextEventId = 1;

  answer(cmd: string, reply: (args: Record<string, unknown>) => unknown): this;
  answer(cmd: string, value: unknown): this;
  answer(cmd: string, value: unknown): this {
    const reply = typeof value === "function" ? (value as (args: Record<string, unknown>) => unknown) : () => value;
    this.answers.set(cmd, { kind: "value", value: reply });
    return this;
  }

  fail(cmd: string, error: unknown): this {
    this.answers.set(cmd, { kind: "reject", error });
    return this;
  }

  throwOnInvoke(cmd: string, error: unknown): this {
    this.answers.set(cmd, { kind: "throw", error });
    return this;
  }

  // The calls of one command, or the names of every call in order.
  callsOf(cmd: string): RecordedCall[] {
    return this.calls.filter((call) => call.cmd === cmd);
  }

  names(): string[] {
    return this.calls.map((call) => call.cmd);
  }

  clear(): void {
    this.calls.length = 0;
  }

  // Delivers an event to every subscription of that name, as the shell does.
  emit(event: string, payload: unknown): void {
    for (const [id, subscription] of this.subscriptions) {
      if (subscription.event === event) this.dispatch(subscription.handler, event, id, JSON.stringify(payload));
    }
  }

  listenerCount(event: string): number {
    return [...this.subscriptions.values()].filter((subscription) => subscription.event === event).length;
  }

  callbackCount(): number {
    return this.callbacks.size;
  }

  invoke(cmd: string, args: unknown = {}, options?: unknown): Promise<unknown> {
    this.calls.push(options === undefined ? { cmd, args } : { cmd, args, options });
    const record = (args ?? {}) as Record<string, unknown>;
    const answer = this.answers.get(cmd);
    if (answer?.kind === "throw") throw answer.error;
    if (answer?.kind === "reject") return Promise.reject(answer.error);
    if (answer?.kind === "value") return Promise.resolve(answer.value(record));
    if (cmd === "plugin:event|listen") {
      const id = this.nextEventId++;
      this.subscriptions.set(id, { event: String(record.event), handler: Number(record.handler) });
      return Promise.resolve(id);
    }
    if (cmd === "plugin:event|unlisten") {
      this.subscriptions.delete(Number(record.eventId));
      return Promise.resolve(null);
    }
    return Promise.reject(`Command ${cmd} not found`);
  }

  registerCallback(callback: BridgeCallback): number {
    const id = this.nextCallback++;
    this.callbacks.set(id, callback);
    return id;
  }

  unregisterCallback(id: number): void {
    this.callbacks.delete(id);
  }

  dispatch(handler: number, event: string, id: number, payload: string): void {
    this.callbacks.get(handler)?.({ event, id, payload: JSON.parse(payload) });
  }
}

export function installFakeBridge(): FakeBridge {
  const bridge = new FakeBridge();
  window.__KORV__ = bridge;
  return bridge;
}

export function removeFakeBridge(): void {
  delete window.__KORV__;
}
