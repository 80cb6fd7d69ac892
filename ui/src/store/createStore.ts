// A small external store for React: one state object, shallow-merged
// updates, subscribers told (new, previous), and a hook that re-renders a
// component only when the value its selector picks changes.
import { useSyncExternalStore } from "react";

export type Listener<S> = (state: S, previous: S) => void;
export type Update<S> = Partial<S> | S | ((state: S) => Partial<S> | S);

export interface StoreApi<S> {
  getState(): S;
  getInitialState(): S;
  // The result replaces the state when `replace` is true or it is not an
  // object; else it is merged over the current state's top-level keys.
  setState(update: Update<S>, replace?: boolean): void;
  subscribe(listener: Listener<S>): () => void;
}

export type SetState<S> = StoreApi<S>["setState"];
export type GetState<S> = StoreApi<S>["getState"];

export interface UseStore<S> extends StoreApi<S> {
  <T>(selector: (state: S) => T): T;
}

export function createStore<S extends object>(
  create: (set: SetState<S>, get: GetState<S>, api: StoreApi<S>) => S,
): UseStore<S> {
  let state: S;
  const listeners = new Set<Listener<S>>();

  const api: StoreApi<S> = {
    getState: () => state,
    getInitialState: () => initialState,
    setState(update, replace = false) {
      const result = typeof update === "function" ? update(state) : update;
      if (Object.is(result, state)) return;
      const previous = state;
      // Spread, not Object.assign: V8 copies a state of this size far
      // faster that way, and progress events merge one per event.
      state = replace || typeof result !== "object" || result === null ? (result as S) : { ...state, ...result };
      for (const listener of listeners) listener(state, previous);
    },
    subscribe(listener) {
      listeners.add(listener);
      return () => {
        listeners.delete(listener);
      };
    },
  };

  state = create(api.setState, api.getState, api);
  const initialState = state;

  function useStore<T>(selector: (state: S) => T): T {
    return useSyncExternalStore(
      api.subscribe,
      () => selector(api.getState()),
      () => selector(api.getInitialState()),
    );
  }
  return Object.assign(useStore, api);
}
