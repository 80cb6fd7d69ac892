// One back-end event followed while a component is mounted; a subscription
// that completes after the unmount is dropped at once.
import { useEffect } from "react";
import { type Unsubscribe, listen } from "./api";

function quietly(unsubscribe: Unsubscribe, what: string): void {
  unsubscribe().catch((error: unknown) => console.warn(`${what} unlisten failed`, error));
}

// `what` names the listener in the warnings of a failed (un)subscription.
export function useBackendEvent<T>(event: string, what: string, handle: (payload: T) => void): void {
  useEffect(() => {
    let unmounted = false;
    let unsubscribe: Unsubscribe | null = null;
    listen<T>(event, (received) => handle(received.payload)).then(
      (done) => {
        if (unmounted) quietly(done, what);
        else unsubscribe = done;
      },
      (error: unknown) => console.warn(`${what} listen failed`, error),
    );
    return () => {
      unmounted = true;
      if (unsubscribe) quietly(unsubscribe, what);
    };
    // Each call site passes one fixed handler: the event name alone decides.
  }, [event]);
}
