// Helpers for the window tests that run on fake timeouts: answers land
// through setImmediate, which the fake clock leaves alone.
import { act } from "react";
import { vi } from "vitest";
import { byLabel, click } from "./view_testing";

export function useFakeTimeouts(): void {
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "Date"] });
}

export async function flush(): Promise<void> {
  for (let round = 0; round < 10; round += 1) {
    await act(() => new Promise<void>((resolve) => setImmediate(resolve)));
  }
}

export function tap(label: string): Promise<void> {
  return click(label, flush);
}

export async function advance(ms: number): Promise<void> {
  act(() => vi.advanceTimersByTime(ms));
  await flush();
}

export function isDisabled(label: string): boolean {
  const element = byLabel(label) as HTMLButtonElement | HTMLInputElement | null;
  if (!element) throw new Error(`nothing labelled ${label}`);
  return element.disabled;
}

// A clipboard whose writes the test sees; `refuse` makes them fail.
export function installClipboard(): { written: string[]; refuse(on: boolean): void } {
  const written: string[] = [];
  let refusing = false;
  const clipboard = {
    writeText: (text: string) => {
      if (refusing) return Promise.reject(new DOMException("denied", "NotAllowedError"));
      written.push(text);
      return Promise.resolve();
    },
  };
  Object.defineProperty(navigator, "clipboard", { value: clipboard, configurable: true });
  return { written, refuse: (on) => (refusing = on) };
}
