// Folds every korv://progress event into the job table while mounted.
import { useEffect } from "react";
import { type ProgressEvent, type Unsubscribe, PROGRESS_EVENT, listen } from "../api";
import { AppStore } from "../store";
import { applyProgressEvent } from "./table";

function quietly(unsubscribe: Unsubscribe): void {
  unsubscribe().catch((error: unknown) => console.warn("progress unlisten failed", error));
}

export function useProgressListener(): void {
  useEffect(() => {
    let unmounted = false;
    let unsubscribe: Unsubscribe | null = null;
    listen<ProgressEvent>(PROGRESS_EVENT, (event) => applyProgressEvent(AppStore, event.payload)).then(
      (done) => {
        // Unmounted before the subscription was made: drop it at once.
        if (unmounted) quietly(done);
        else unsubscribe = done;
      },
      (error: unknown) => console.warn("progress listen failed", error),
    );
    return () => {
      unmounted = true;
      if (unsubscribe) quietly(unsubscribe);
    };
  }, []);
}

export function ProgressListener(): null {
  useProgressListener();
  return null;
}
