// The layers panel's two ways into this module: "+ New layer" in each
// kind's group, and "Add files…" in the menu of a layer that takes files.
import type { LayerKind, LayerSummary } from "../api";
import { translate } from "../i18n";
import { setPanelSlots } from "../layers/slots";
import { addFilesToLayer, createLayerFlow, takesFiles } from "./createLayerFlow";

function NewLayerButton({ kind }: { kind: LayerKind }) {
  return (
    <button type="button" className="layer-group-new" aria-label={`new-${kind}-layer`} onClick={() => void createLayerFlow(kind)}>
      {translate("layersPanel.newLayer")}
    </button>
  );
}

function AddFilesEntry({ layer, close, expand }: { layer: LayerSummary; close: () => void; expand: () => void }) {
  const press = () => {
    close();
    void addFilesToLayer(layer.id, layer.kind, expand);
  };
  return (
    <button type="button" role="menuitem" className="menu-item" aria-label={`add-files-${layer.id}`} onClick={press}>
      {translate("layersPanel.addFiles")}
    </button>
  );
}

setPanelSlots({
  groupHeader: (kind) => <NewLayerButton kind={kind} />,
  layerMenu: (layer, close, expand) =>
    takesFiles(layer.kind) ? <AddFilesEntry layer={layer} close={close} expand={expand} /> : null,
});
