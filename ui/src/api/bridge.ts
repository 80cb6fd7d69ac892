// The page's one road to the back end: the window shell's bridge object
// `window.__KORV__`. Commands are sent with `invoke`; event handlers are
// registered as callbacks that the shell calls by number.

// What an event handler receives: the event's name, the subscription's id
// and the event's record.
export interface BridgeEvent<P = unknown> {
  event: string;
  id: number;
  payload: P;
}

export type BridgeCallback = (event: BridgeEvent) => void;

export interface KorvBridge {
  invoke(cmd: string, args?: unknown, options?: unknown): Promise<unknown>;
  registerCallback(callback: BridgeCallback): number;
  unregisterCallback(id: number): void;
  dispatch(handler: number, event: string, id: number, payload: string): void;
}

declare global {
  interface Window {
    __KORV__?: KorvBridge;
  }
}

function bridge(): KorvBridge {
  const found = window.__KORV__;
  if (!found) throw new Error("the window shell's bridge is missing");
  return found;
}

// Sends one command. The promise rejects with the failure exactly as the
// back end or the shell gave it: an {kind, message} object for a command's
// own failure, a text when the arguments could not be read or the name is
// unknown. Async, so that a bridge that throws still rejects.
export async function invokeCommand<T = unknown>(
  cmd: string,
  args: Record<string, unknown> = {},
  options?: unknown,
): Promise<T> {
  return (await bridge().invoke(cmd, args, options)) as T;
}

// Returns the number under which the shell calls `callback`. A call-once
// callback forgets itself before it runs.
export function registerCallback(callback: BridgeCallback, once = false): number {
  const korv = bridge();
  if (!once) return korv.registerCallback(callback);
  const id = korv.registerCallback((event) => {
    korv.unregisterCallback(id);
    callback(event);
  });
  return id;
}

export function unregisterCallback(id: number): void {
  bridge().unregisterCallback(id);
}
