// One layer of the panel: expand, visibility, name, row count, the kind's
// inline controls and the menu; expanded, its files or plume shapes and
// its style block.
import { useCallback, useEffect, useRef, useState } from "react";
import { type LayerSummary, isPointLayerKind } from "../api";
import { useClosingOutside } from "../app/useClosingOutside";
import { translate } from "../i18n";
import { AppStore, SENSOR_TYPES } from "../store";
import { FileList } from "./FileList";
import { selectedCount, visibilityBox } from "./files";
import { LayerMenu } from "./LayerMenu";
import { PlumeShapeList } from "./PlumeShapeList";
import { InlineStyleControls, LayerStyleControls } from "./style";

// The sensor model and the sensor type's name, for point layers.
export function layerTooltip(layer: LayerSummary): string | undefined {
  if (!isPointLayerKind(layer.kind)) return undefined;
  const typeName = SENSOR_TYPES.find((type) => type.value === layer.sensorType)?.label;
  const parts = [layer.sensorModel, typeName].filter((part): part is string => !!part);
  return parts.length > 0 ? parts.join(" — ") : undefined;
}

// Selected numbers that left the file list are dropped.
function usePrunedSelection(layerId: number): void {
  const files = AppStore((state) => state.files[layerId]);
  const selection = AppStore((state) => state.fileSelection[layerId]);
  useEffect(() => {
    if (files === undefined || selection === undefined) return;
    const present = selection.filter((idx) => files.some((file) => file.fileIdx === idx));
    if (present.length !== selection.length) AppStore.getState().setFileSelection(layerId, present);
  }, [layerId, files, selection]);
}

function VisibilityBox({ layer }: { layer: LayerSummary }) {
  const files = AppStore((state) => state.files[layer.id]);
  const selection = AppStore((state) => state.fileSelection[layer.id]);
  const state = visibilityBox(layer.visible, isPointLayerKind(layer.kind), files, selection);
  const box = useRef<HTMLInputElement>(null);
  useEffect(() => {
    if (box.current) box.current.indeterminate = state === "mixed";
  });
  return (
    <input
      ref={box}
      type="checkbox"
      aria-label={`visibility-${layer.id}`}
      checked={state === "checked"}
      readOnly
      onClick={() => void AppStore.getState().setLayerVisible(layer.id, state === "clear")}
    />
  );
}

export function LayerRow({ layer }: { layer: LayerSummary }) {
  const id = layer.id;
  const [expanded, setExpanded] = useState(false);
  const [menuOpen, setMenuOpen] = useState(false);
  const menu = useRef<HTMLSpanElement>(null);
  const closeMenu = useCallback(() => setMenuOpen(false), []);
  useClosingOutside(menu, menuOpen, closeMenu);
  const [anchor, setAnchor] = useState<number | null>(null);
  const files = AppStore((state) => state.files[id]);
  const selection = AppStore((state) => state.fileSelection[id]);
  usePrunedSelection(id);

  const expand = () => {
    if (AppStore.getState().files[id] === undefined) void AppStore.getState().refreshFilesFor(id);
    setExpanded(true);
  };
  const toggleExpanded = () => (expanded ? setExpanded(false) : expand());

  return (
    <div className="layer-entry">
      <div className="layer-row" aria-label={`layer-${id}`}>
        <button type="button" className="layer-expand" aria-label={`expand-${id}`} aria-expanded={expanded} onClick={toggleExpanded}>
          {expanded ? "▾" : "▸"}
        </button>
        <VisibilityBox layer={layer} />
        <span className="layer-name" title={layerTooltip(layer)}>
          {layer.name}
        </span>
        <span className="layer-count" aria-label={`row-count-${id}`}>
          {layer.rowCount.toLocaleString()}
        </span>
        <InlineStyleControls layer={layer} />
        <span className="layer-menu-anchor" ref={menu}>
          <button
            type="button"
            className="layer-action-button"
            aria-label={`kebab-${id}`}
            aria-haspopup="menu"
            aria-expanded={menuOpen}
            onClick={() => setMenuOpen(!menuOpen)}
          >
            ⋮
          </button>
          {menuOpen && (
            <LayerMenu
              layer={layer}
              selectedCount={selectedCount(files, selection)}
              close={closeMenu}
              expand={expand}
              onFilesDeleted={() => setAnchor(null)}
            />
          )}
        </span>
      </div>
      {expanded && (
        <div className="layer-expanded">
          {files !== undefined && files.length > 0 && (
            <span className="visually-hidden" aria-label={`file-count-${id}`}>
              {files.length}
            </span>
          )}
          {layer.kind === "plumes" ? (
            <PlumeLayerBody layerId={id} />
          ) : (
            <FileList layer={layer} anchor={anchor} setAnchor={setAnchor} />
          )}
          <LayerStyleControls layer={layer} />
        </div>
      )}
    </div>
  );
}

function PlumeLayerBody({ layerId }: { layerId: number }) {
  const shown = AppStore((state) => state.fluxPlanesVisible[layerId] ?? false);
  return (
    <>
      <PlumeShapeList layerId={layerId} />
      <label className="layer-render-row">
        <input
          type="checkbox"
          aria-label={`plume-flux-planes-${layerId}`}
          checked={shown}
          onChange={() => AppStore.getState().toggleFluxPlanes(layerId)}
        />
        {translate("layersPanel.showFluxPlanes")}
      </label>
    </>
  );
}
