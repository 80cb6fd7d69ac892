// Sends one question to the back end once `when` holds, and hands its
// answer or failure on, unless the component is gone by then.
import { useEffect } from "react";

export function useAnswer<T>(
  ask: () => Promise<T>,
  answered: (value: T) => void,
  failed: (error: unknown) => void,
  when = true,
): void {
  useEffect(() => {
    if (!when) return;
    let live = true;
    ask().then(
      (value) => live && answered(value),
      (error: unknown) => live && failed(error),
    );
    return () => {
      live = false;
    };
    // The question is asked again only when `when` changes.
  }, [when]);
}
