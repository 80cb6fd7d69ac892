// The map pane alone, mounted for tests the way the application body holds
// it: a full-height row.
import { StrictMode } from "react";
import { type Root, createRoot } from "react-dom/client";
import { MapView } from "../../src/map";

export function mountMapView(element: HTMLElement): Root {
  element.style.cssText = "display:flex;width:1000px;height:700px";
  const root = createRoot(element);
  root.render(
    <StrictMode>
      <MapView />
    </StrictMode>,
  );
  return root;
}
