// What the layer menu's entries do beyond one store call: the prompts and
// dialogs they ask first.
import * as api from "../api";
import type { ExportFormat, LayerSummary } from "../api";
import { normaliseError } from "../errors";
import { translate } from "../i18n";
import { AppStore } from "../store";
import { countText } from "./files";

export async function renameLayer(layer: LayerSummary): Promise<void> {
  const store = AppStore.getState();
  const answer = await store.requestPrompt({
    title: translate("layersPanel.renameLayerTitle"),
    message: translate("layersPanel.renameLayerMessage"),
    defaultValue: layer.name,
  });
  const name = answer?.trim() ?? "";
  if (name === "" || name === layer.name) return;
  await AppStore.getState().renameLayer(layer.id, name);
}

export async function exportLayer(layer: LayerSummary, format: ExportFormat): Promise<void> {
  let path: string | null;
  try {
    path = await api.saveDialog({
      defaultPath: `${layer.name}.${format}`,
      filters: [{ name: format.toUpperCase(), extensions: [format] }],
    });
  } catch (error) {
    AppStore.getState().setError(normaliseError(error));
    return;
  }
  if (path === null) return;
  await AppStore.getState().exportLayer(layer.id, format, path);
}

export async function deleteLayer(layer: LayerSummary): Promise<void> {
  const confirmed = await AppStore.getState().requestConfirm({
    title: translate("layersPanel.deleteLayerTitle"),
    message: translate("layersPanel.deleteLayerMessage", { name: layer.name }),
    destructive: true,
  });
  if (confirmed) await AppStore.getState().deleteLayer(layer.id);
}

// True when the files were deleted.
export async function deleteFiles(layer: LayerSummary, count: number): Promise<boolean> {
  const confirmed = await AppStore.getState().requestConfirm({
    title: translate("layersPanel.deleteFilesTitle"),
    message: countText("layersPanel.deleteFilesMessage", "layersPanel.deleteFilesMessagePlural", count),
    destructive: true,
  });
  if (!confirmed) return false;
  return (await AppStore.getState().deleteSelectedFiles(layer.id)) !== null;
}
