// @vitest-environment jsdom
// The store mechanism on a small store of its own, and the selector hook
// in a rendered component.
import { act } from "react";
import { createRoot } from "react-dom/client";
import { describe, expect, it, vi } from "vitest";
import { AppStore, createStore } from "../../src/store";
import { layerSummary } from "./store_testing";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

interface Counter {
  count: number;
  label: string;
  bump(): void;
}

function counterStore() {
  return createStore<Counter>((set, get) => ({
    count: 0,
    label: "a",
    bump: () => set({ count: get().count + 1 }),
  }));
}

describe("store mechanism", () => {
  it("calls no subscriber when the update gives back the same state", () => {
    const store = counterStore();
    const listener = vi.fn();
    store.subscribe(listener);
    store.setState((state) => state);
    store.setState(store.getState(), true);
    expect(listener).not.toHaveBeenCalled();
  });

  it.each([
    { name: "an object merges shallowly", update: { count: 5 }, replace: false, expected: { count: 5, label: "a" } },
    { name: "a function's object merges too", update: () => ({ label: "b" }), replace: false, expected: { count: 0, label: "b" } },
    { name: "replace true puts the result in place", update: { count: 7 }, replace: true, expected: { count: 7 } },
  ])("$name", ({ update, replace, expected }) => {
    const store = counterStore();
    store.setState(update as Partial<Counter>, replace);
    const { bump: _bump, ...data } = store.getState();
    expect(data).toStrictEqual(expected);
  });

  it("puts a result that is not an object in place of the state", () => {
    const store = counterStore();
    store.setState((() => 42) as unknown as () => Counter);
    expect(store.getState()).toBe(42);
    store.setState((() => null) as unknown as () => Counter);
    expect(store.getState()).toBeNull();
  });

  it("tells subscribers the new and the previous state; an unsubscribed one hears nothing", () => {
    const store = counterStore();
    const initial = store.getState();
    const heard: [number, number][] = [];
    const gone = vi.fn();
    store.subscribe((state, previous) => heard.push([state.count, previous.count]));
    const unsubscribe = store.subscribe(gone);
    unsubscribe();
    store.getState().bump();
    store.getState().bump();
    expect(heard).toStrictEqual([
      [1, 0],
      [2, 1],
    ]);
    expect(gone).not.toHaveBeenCalled();
    expect(store.getInitialState()).toBe(initial);
    expect(initial.count).toBe(0);
  });

  it("re-renders a component selecting layers when layers change, not when jobs do", () => {
    AppStore.setState(AppStore.getInitialState(), true);
    let renders = 0;
    function LayerCount() {
      renders += 1;
      const layers = AppStore((state) => state.layers);
      return <span>{layers.length}</span>;
    }
    const element = document.createElement("div");
    const root = createRoot(element);
    act(() => root.render(<LayerCount />));
    expect(renders).toBe(1);

    act(() => AppStore.setState({ jobs: { j: { jobId: "j", label: "x", current: 0, total: null, status: "running", message: null } } }));
    expect(renders).toBe(1);

    act(() => AppStore.setState({ layers: [layerSummary(1, "sensor")] }));
    expect(renders).toBe(2);
    expect(element.textContent).toBe("1");
    act(() => root.unmount());
  });
});
