// What the page renders: for now the progress listener and the progress
// window, inside a frame that stays mounted so the entry page knows the
// interface started.
import { StrictMode } from "react";
import { type Root, createRoot } from "react-dom/client";
import { ProgressListener, ProgressModal } from "./jobs";

export function mountInterface(element: HTMLElement): Root {
  const root = createRoot(element);
  root.render(
    <StrictMode>
      <div className="app-frame">
        <ProgressListener />
        <ProgressModal />
      </div>
    </StrictMode>,
  );
  return root;
}
