// Places in the panel that the create-layer and ingest flows fill: an
// entry in each group's header and entries in a layer's menu after "Zoom
// to layer". Empty until those flows set them.
import type { ReactNode } from "react";
import type { LayerKind, LayerSummary } from "../api";

export interface PanelSlots {
  groupHeader(kind: LayerKind): ReactNode;
  // `close` closes the menu; `expand` opens the row's file list.
  layerMenu(layer: LayerSummary, close: () => void, expand: () => void): ReactNode;
}

let slots: PanelSlots = { groupHeader: () => null, layerMenu: () => null };

export function setPanelSlots(next: Partial<PanelSlots>): void {
  slots = { ...slots, ...next };
}

export function panelSlots(): PanelSlots {
  return slots;
}
