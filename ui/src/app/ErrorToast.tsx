// The last failure, until it is dismissed or replaced.
import { AppStore } from "../store";

export function ErrorToast() {
  const error = AppStore((state) => state.lastError);
  if (!error) return null;
  return (
    <div className="toast" role="alert">
      <span className="toast-kind">{error.kind}</span>
      <span className="toast-message">{error.message}</span>
      <button
        type="button"
        className="toast-close"
        aria-label="dismiss-error"
        onClick={() => AppStore.getState().clearError()}
      >
        ×
      </button>
    </div>
  );
}
