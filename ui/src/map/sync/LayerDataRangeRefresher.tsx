// Asks for the value range of every visible point layer whenever one of
// them changes its rows or data revision, or the colour attribute changes.
// Draws nothing.
import { useEffect } from "react";
import { isPointLayerKind } from "../../api";
import { type AppState, AppStore } from "../../store";

export function dataRangeSignature(state: Pick<AppState, "layers" | "sensorDataRev" | "sensorColorAttr">): string {
  const parts = state.layers
    .filter((layer) => layer.visible && isPointLayerKind(layer.kind))
    .map((layer) => [layer.id, layer.rowCount, state.sensorDataRev[layer.id] ?? 0].join("|"))
    .sort();
  return [...parts, state.sensorColorAttr].join(",");
}

export function LayerDataRangeRefresher() {
  const signature = AppStore(dataRangeSignature);
  useEffect(() => {
    const state = AppStore.getState();
    for (const layer of state.layers) {
      if (layer.visible && isPointLayerKind(layer.kind)) void state.refreshLayerDataRange(layer.id);
    }
  }, [signature]);
  return null;
}
