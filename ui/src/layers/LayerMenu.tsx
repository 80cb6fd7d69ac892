// A layer's menu: its entries in a fixed order, each closing the menu.
import type { ReactNode } from "react";
import type { ExportFormat, LayerKind, LayerSummary } from "../api";
import { translate } from "../i18n";
import { AppStore } from "../store";
import { deleteFiles, deleteLayer, exportLayer, renameLayer } from "./actions";
import { countText } from "./files";
import { openMoveFiles } from "./moveFiles";
import { panelSlots } from "./slots";

export const EXPORT_FORMATS: Readonly<Record<LayerKind, readonly ExportFormat[]>> = {
  sensor: ["csv"],
  wind: ["csv"],
  boundaries: ["kml"],
  plumes: ["csv", "kml"],
  leaks: ["csv", "kml"],
};

const EDITABLE: readonly LayerKind[] = ["boundaries", "plumes", "leaks"];

interface LayerMenuProps {
  layer: LayerSummary;
  selectedCount: number;
  close(): void;
  expand(): void;
  onFilesDeleted(): void;
}

function Entry(props: { label: string; disabled?: boolean; destructive?: boolean; pressed?: boolean; onPress(): void; children: ReactNode }) {
  return (
    <button
      type="button"
      role="menuitem"
      className={props.destructive ? "menu-item destructive" : "menu-item"}
      aria-label={props.label}
      aria-pressed={props.pressed}
      disabled={props.disabled}
      onClick={props.onPress}
    >
      {props.children}
    </button>
  );
}

export function LayerMenu({ layer, selectedCount, close, expand, onFilesDeleted }: LayerMenuProps) {
  const id = layer.id;
  const editing = AppStore((state) => state.editingLayerId === id);
  const empty = layer.rowCount <= 0;
  const run = (action: () => unknown) => () => {
    close();
    void action();
  };
  const editText = translate(layer.kind === "leaks" ? "layersPanel.placeLeaks" : "layersPanel.editShapes");
  return (
    <div className="layer-action-menu menu-popup" role="menu" aria-label={`layer-menu-${id}`}>
      <Entry label={`zoom-to-${id}`} disabled={empty} onPress={run(() => AppStore.getState().zoomToLayer(id))}>
        {translate("layersPanel.zoomToLayer")}
      </Entry>
      {panelSlots().layerMenu(layer, close, expand)}
      {EDITABLE.includes(layer.kind) && (
        <Entry label={`edit-shapes-${id}`} pressed={editing} onPress={run(() => AppStore.getState().toggleEditShapes(id))}>
          {editText + (editing ? " ●" : "…")}
        </Entry>
      )}
      <Entry label={`rename-${id}`} onPress={run(() => renameLayer(layer))}>
        {translate("common.rename")}
      </Entry>
      {EXPORT_FORMATS[layer.kind].map((format) => (
        <Entry key={format} label={`export-${format}-${id}`} disabled={empty} onPress={run(() => exportLayer(layer, format))}>
          {translate(format === "csv" ? "layersPanel.exportToCsv" : "layersPanel.exportToKml")}
        </Entry>
      ))}
      {selectedCount > 0 && (
        <>
          <Entry label={`move-files-${id}`} onPress={run(() => openMoveFiles(id))}>
            {countText("layersPanel.moveFilesToLayer", "layersPanel.moveFilesToLayerPlural", selectedCount)}
          </Entry>
          <Entry
            label={`delete-files-${id}`}
            destructive
            onPress={run(async () => {
              if (await deleteFiles(layer, selectedCount)) onFilesDeleted();
            })}
          >
            {countText("layersPanel.deleteFilesButton", "layersPanel.deleteFilesButtonPlural", selectedCount)}
          </Entry>
        </>
      )}
      <Entry label={`delete-${id}`} destructive onPress={run(() => deleteLayer(layer))}>
        {translate("common.delete")}
      </Entry>
    </div>
  );
}
