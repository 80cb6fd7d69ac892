// The frame of every modal window: a backdrop over the page, the window
// with its header, body and footer. Escape and the close button dismiss
// the window as its row in dismissActions says; with several windows open
// only the newest one hears Escape.
import { type ReactNode, useEffect } from "react";
import { AppStore } from "../store";
import { type DialogName, dismissActions } from "./dialogKeys";

const openWindows: symbol[] = [];

export interface ModalWindowProps {
  dialog: DialogName;
  // The accessible label of the window, e.g. "prompt-dialog".
  label: string;
  title: string;
  className?: string;
  headerExtra?: ReactNode;
  footer?: ReactNode;
  children?: ReactNode;
}

export function ModalWindow({ dialog, label, title, className, headerExtra, footer, children }: ModalWindowProps) {
  const dismiss = dismissActions[dialog];
  useEffect(() => {
    const token = Symbol(label);
    openWindows.push(token);
    const onKey = (event: KeyboardEvent) => {
      if (event.key !== "Escape" || openWindows.at(-1) !== token || !dismiss) return;
      event.preventDefault();
      dismiss(AppStore.getState());
    };
    document.addEventListener("keydown", onKey);
    return () => {
      document.removeEventListener("keydown", onKey);
      openWindows.splice(openWindows.indexOf(token), 1);
    };
  }, [dismiss, label]);

  return (
    <div className="modal-backdrop">
      <div
        className={className ? `modal-window ${className}` : "modal-window"}
        role="dialog"
        aria-modal="true"
        aria-label={label}
      >
        <div className="modal-header">
          <h2 className="modal-title">{title}</h2>
          {headerExtra}
          {dismiss && (
            <button
              type="button"
              className="modal-close"
              aria-label={`${label}-close`}
              onClick={() => dismiss(AppStore.getState())}
            >
              ×
            </button>
          )}
        </div>
        <div className="modal-body">{children}</div>
        {footer && <div className="modal-footer">{footer}</div>}
      </div>
    </div>
  );
}
