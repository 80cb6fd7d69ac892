// What the page renders: the application's root, in strict mode.
import { StrictMode } from "react";
import { type Root, createRoot } from "react-dom/client";
import { AppRoot } from "./app";

export function mountInterface(element: HTMLElement): Root {
  const root = createRoot(element);
  root.render(
    <StrictMode>
      <AppRoot />
    </StrictMode>,
  );
  return root;
}
