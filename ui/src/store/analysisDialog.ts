// What the analysis dialogs that run one back-end job share: choosing
// layers by kind, the name suggested from the source, changing the open
// record, closing into the project's memory, and the run frame with its
// busy state, foreground job and error line.
import type { LayerKind } from "../api";
import { normaliseError } from "../errors";
import { runForegroundJob } from "../jobs/table";
import { type ProjectScope, projectScope } from "./bound";
import type { StoreApi } from "./createStore";
import { saveDialogMemory } from "./prefs";
import type { AppData, AppState } from "./state";

type Store = StoreApi<AppState>;

// The id when it names a layer of that kind, else null.
export function layerOfKind(state: AppState, id: number | null | undefined, kind: LayerKind): number | null {
  if (id === null || id === undefined) return null;
  return state.layers.some((layer) => layer.id === id && layer.kind === kind) ? id : null;
}

export function firstOfKind(state: AppState, kind: LayerKind): number | null {
  return state.layers.find((layer) => layer.kind === kind)?.id ?? null;
}

// The source a dialog opens with: a given sensor layer, else the
// remembered one while it still exists, else (without a memory) the first.
export function openingSource(
  state: AppState,
  layerId: number | null | undefined,
  memory: { sourceLayerId?: unknown } | null,
): number | null {
  if (layerId !== null && layerId !== undefined) return layerOfKind(state, layerId, "sensor");
  if (memory) return layerOfKind(state, typeof memory.sourceLayerId === "number" ? memory.sourceLayerId : null, "sensor");
  return firstOfKind(state, "sensor");
}

// "{source}{suffix}", or the empty text without a known source.
export function suffixedName(state: AppState, sourceLayerId: number | null, suffix: string): string {
  const source = state.layers.find((layer) => layer.id === sourceLayerId);
  return source ? `${source.name}${suffix}` : "";
}

export function rememberedText(value: unknown): string {
  return typeof value === "string" ? value : "";
}

// A key without a value drops that override.
export function mergeOverrides<O extends object>(overrides: O, partial: Partial<Record<keyof O, number | undefined>>): O {
  const merged: Record<string, number | undefined> = { ...(overrides as Record<string, number | undefined>) };
  for (const [key, value] of Object.entries(partial)) {
    if (value === undefined || value === null) delete merged[key];
    else merged[key] = value as number;
  }
  return merged as O;
}

interface RunState {
  busy: boolean;
  error: string | null;
}

// The dialogs that remember their last state under "{key}Memory".
export type AnalysisDialogKey = "leakDialog" | "windDialog" | "lateralDialog" | "trackSegmentationDialog" | "plumeDialog";
type RecordOf<K extends AnalysisDialogKey> = NonNullable<AppData[K]> & RunState;

// The record as remembered: not running, no error.
export function remembered<D extends RunState>(dialog: D): D {
  return { ...dialog, busy: false, error: null };
}

// Changes the open record; nothing while the dialog is closed.
export function changeDialog<K extends AnalysisDialogKey>(
  store: Store,
  key: K,
  update: (dialog: RecordOf<K>, state: AppState) => Partial<RecordOf<K>>,
): void {
  store.setState((state) => {
    const dialog = state[key] as RecordOf<K> | null;
    return dialog ? ({ [key]: { ...dialog, ...update(dialog, state) } } as Partial<AppState>) : state;
  });
}

// Clears the record and, when one was open, remembers it for the project.
export function closeDialog(store: Store, key: AnalysisDialogKey): void {
  const dialog = store.getState()[key] as RecordOf<typeof key> | null;
  if (!dialog) return;
  store.setState({ [key]: null, [`${key}Memory`]: remembered(dialog) } as Partial<AppState>);
  void saveDialogMemory(store);
}

// Ends a successful run: the memory takes the record as it was when the
// run started, and the project saves it.
export async function rememberRun<K extends AnalysisDialogKey>(
  store: Store,
  key: K,
  started: RecordOf<K>,
  open: RecordOf<K> | null,
): Promise<void> {
  store.setState({ [key]: open, [`${key}Memory`]: remembered(started) } as Partial<AppState>);
  await saveDialogMemory(store);
}

export interface RunOutcome<R> {
  result: R;
  scope: ProjectScope;
}

// Marks the record busy and sends the run inside a foreground job. A
// failure goes to the error line while the dialog is open (to the toast
// once it is closed) and gives null, as does an answer that arrives after
// another project was opened.
export async function runDialogJob<K extends AnalysisDialogKey, R>(
  store: Store,
  key: K,
  label: string,
  send: () => Promise<R>,
): Promise<RunOutcome<R> | null> {
  const scope = projectScope(store);
  changeDialog(store, key, () => ({ busy: true, error: null }) as Partial<RecordOf<K>>);
  let result: R;
  try {
    result = await runForegroundJob(store, label, send);
  } catch (failure) {
    const error = normaliseError(failure);
    if (!scope.live()) return null;
    if (store.getState()[key]) changeDialog(store, key, () => ({ busy: false, error: error.message }) as Partial<RecordOf<K>>);
    else scope.set({ lastError: error });
    return null;
  }
  return scope.live() ? { result, scope } : null;
}
