// Folds every korv://progress event into the job table while mounted.
import { type ProgressEvent, PROGRESS_EVENT } from "../api";
import { useBackendEvent } from "../events";
import { AppStore } from "../store";
import { applyProgressEvent } from "./table";

export function useProgressListener(): void {
  useBackendEvent<ProgressEvent>(PROGRESS_EVENT, "progress", (event) => applyProgressEvent(AppStore, event));
}

export function ProgressListener(): null {
  useProgressListener();
  return null;
}
