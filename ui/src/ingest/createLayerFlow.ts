// Adding a layer of a kind from the menu bar. A placeholder: the
// create-layer flow replaces this module with the real one.
import type { LayerKind } from "../api";

export async function createLayerFlow(_kind: LayerKind): Promise<void> {}
