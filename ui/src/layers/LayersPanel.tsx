// The left column of the project window: the project's layers grouped by
// kind, a refresh button for layers made outside the window, and a handle
// that drags the column's width.
import { type MouseEvent as ReactMouseEvent, useState } from "react";
import type { LayerKind } from "../api";
import { translate } from "../i18n";
import type { MessageKey } from "../i18n/catalogue";
import { AppStore } from "../store";
import { LayerRow } from "./LayerRow";
import { panelSlots } from "./slots";

export const PANEL_WIDTH = { initial: 320, min: 240, max: 560 } as const;

export const GROUPS: readonly { kind: LayerKind; title: MessageKey }[] = [
  { kind: "sensor", title: "layersPanel.kindSensor" },
  { kind: "boundaries", title: "layersPanel.kindBoundaries" },
  { kind: "wind", title: "layersPanel.kindWind" },
  { kind: "leaks", title: "layersPanel.kindLeaks" },
  { kind: "plumes", title: "layersPanel.kindPlumes" },
];

export const clampWidth = (width: number) => Math.min(PANEL_WIDTH.max, Math.max(PANEL_WIDTH.min, width));

function LayerGroup({ kind, title }: { kind: LayerKind; title: MessageKey }) {
  const all = AppStore((state) => state.layers);
  const layers = all.filter((layer) => layer.kind === kind);
  return (
    <section className="layer-group" aria-label={`layer-group-${kind}`} data-kind={kind}>
      <div className="layer-group-header">
        <span>{translate(title)}</span>
        <span className="layer-group-count">({layers.length})</span>
        {panelSlots().groupHeader(kind)}
      </div>
      {layers.length === 0 ? (
        <div className="layer-group-empty">{translate("layersPanel.noLayersYet")}</div>
      ) : (
        layers.map((layer) => <LayerRow key={layer.id} layer={layer} />)
      )}
    </section>
  );
}

function RefreshButton() {
  const [busy, setBusy] = useState(false);
  const refresh = async () => {
    if (busy) return;
    setBusy(true);
    try {
      await AppStore.getState().refreshLayers();
    } finally {
      setBusy(false);
    }
  };
  return (
    <button
      type="button"
      className="layers-refresh"
      aria-label="layers-refresh"
      title={translate("layersPanel.refreshTooltip")}
      disabled={busy}
      onClick={() => void refresh()}
    >
      <span className={busy ? "spin" : undefined}>↻</span>
    </button>
  );
}

export function LayersPanel() {
  const [width, setWidth] = useState<number>(PANEL_WIDTH.initial);

  const startResize = (event: ReactMouseEvent) => {
    event.preventDefault();
    const startX = event.clientX;
    const startWidth = width;
    const onMove = (move: MouseEvent) => setWidth(clampWidth(startWidth + move.clientX - startX));
    const onUp = () => {
      document.removeEventListener("mousemove", onMove);
      document.removeEventListener("mouseup", onUp);
    };
    document.addEventListener("mousemove", onMove);
    document.addEventListener("mouseup", onUp);
  };

  return (
    <aside className="layers-panel" aria-label="layers-panel" style={{ width }}>
      <div className="layers-panel-header">
        <span>{translate("layersPanel.layers")}</span>
        <RefreshButton />
      </div>
      {GROUPS.map((group) => (
        <LayerGroup key={group.kind} kind={group.kind} title={group.title} />
      ))}
      <div
        className="layers-resize-handle"
        role="separator"
        aria-orientation="vertical"
        aria-label="resize-layers-panel"
        onMouseDown={startResize}
      />
    </aside>
  );
}
