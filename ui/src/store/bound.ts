// Answers that arrive after another project was opened, created or closed
// belong to the old project and must not land in the new one. Every
// project change bumps the epoch; an action takes a scope when it starts
// and reads and writes through it after each await.
import type { AppError } from "../api";
import { normaliseError } from "../errors";
import type { StoreApi, Update } from "./createStore";
import { type AppData, type AppState, projectChangeReset } from "./state";

let projectEpoch = 0;

export interface ProjectScope {
  // False once the project changed since the scope was taken.
  live(): boolean;
  // The state as it is now; read again after every await.
  now(): AppState;
  // Dropped once the project changed.
  set(update: Update<AppState>): void;
  // Normalises the failure and shows it in the toast, unless the project
  // changed; returns it either way.
  fail(error: unknown): AppError;
}

export function projectScope(store: StoreApi<AppState>): ProjectScope {
  const epoch = projectEpoch;
  const live = () => epoch === projectEpoch;
  return {
    live,
    now: () => store.getState(),
    set(update) {
      if (live()) store.setState(update);
    },
    fail(error) {
      const normalised = normaliseError(error);
      if (live()) store.setState({ lastError: normalised });
      return normalised;
    },
  };
}

// Replaces everything bound to the project, with `values` on top.
export function resetProject(store: StoreApi<AppState>, values: Partial<AppData>): void {
  projectEpoch += 1;
  store.setState({ ...projectChangeReset(), ...values });
}
