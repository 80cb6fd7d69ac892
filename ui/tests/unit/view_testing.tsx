// Rendering components of the page in jsdom against the fake bridge: one
// container per test, clicks and keys by accessible label, and a way to
// let every pending answer arrive.
import { type ReactNode, StrictMode, act } from "react";
import { type Root, createRoot } from "react-dom/client";
import { afterEach, beforeEach, vi } from "vitest";
import type { FakeBridge } from "../../src/testing/fakeBridge";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let mounted: { root: Root; element: HTMLElement }[] = [];

afterEach(() => {
  for (const { root, element } of mounted) {
    act(() => root.unmount());
    element.remove();
  }
  mounted = [];
});

export interface View {
  element: HTMLElement;
  unmount(): void;
}

export function render(node: ReactNode, options: { strict?: boolean } = {}): View {
  const element = document.createElement("div");
  document.body.append(element);
  const root = createRoot(element);
  const entry = { root, element };
  mounted.push(entry);
  act(() => root.render(options.strict ? <StrictMode>{node}</StrictMode> : node));
  return {
    element,
    unmount() {
      act(() => root.unmount());
      mounted = mounted.filter((other) => other !== entry);
    },
  };
}

// Lets answers, their follow-up commands and the renders they cause land.
export async function settle(): Promise<void> {
  for (let round = 0; round < 10; round += 1) {
    await act(() => new Promise<void>((resolve) => setTimeout(resolve, 0)));
  }
}

export function byLabel(label: string): HTMLElement | null {
  const labelled = document.querySelectorAll<HTMLElement>("[aria-label]");
  return [...labelled].find((element) => element.getAttribute("aria-label") === label) ?? null;
}

export function textOf(label: string): string | null {
  return byLabel(label)?.textContent ?? null;
}

// `after` lets the answers land; tests on fake timeouts pass their own.
export async function click(label: string, after: () => Promise<void> = settle): Promise<void> {
  const target = byLabel(label);
  if (!target) throw new Error(`nothing labelled ${label}`);
  act(() => target.click());
  await after();
}

// Keeps each test's console errors off the output (a project window's map,
// for one, cannot draw in jsdom and says so there).
export function useQuietConsoleErrors(): void {
  beforeEach(() => {
    const errors = vi.spyOn(console, "error").mockImplementation(() => {});
    return () => errors.mockRestore();
  });
}

export async function press(key: string, target: EventTarget = document): Promise<void> {
  act(() => {
    target.dispatchEvent(new KeyboardEvent("keydown", { key, bubbles: true, cancelable: true }));
  });
  await settle();
}

// Types into a controlled field as a user would.
export function type(field: HTMLInputElement, text: string): void {
  const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!;
  act(() => {
    setter.call(field, text);
    field.dispatchEvent(new Event("input", { bubbles: true }));
  });
}

// What a start needs answered: terms accepted and tour seen unless the
// test says otherwise, no stored preferences, no open project.
export function answerStart(bridge: FakeBridge, active: string | null = null): FakeBridge {
  return bridge
    .answer("tos_status", { accepted: true, currentHash: "h" })
    .answer("onboarding_status", { seen: true, currentVersion: 1 })
    .answer("ui_prefs_get", null)
    .answer("project_active", active)
    .answer("project_recent", [])
    .answer("layer_list", [])
    .answer("ui_dialog_memory_get", null)
    .answer("update_check", null)
    .answer("plugin:app|version", "0.19.0");
}
