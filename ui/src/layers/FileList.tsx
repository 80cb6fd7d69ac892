// The source files of an expanded layer: one row per file with its
// selection box. Shift-click selects or clears a range from the anchor.
import type { MouseEvent } from "react";
import { type LayerSummary, isPointLayerKind } from "../api";
import { translate } from "../i18n";
import { AppStore } from "../store";
import { fileTooltip, shiftSelection } from "./files";

interface FileListProps {
  layer: LayerSummary;
  anchor: number | null;
  setAnchor(fileIdx: number): void;
}

export function FileList({ layer, anchor, setAnchor }: FileListProps) {
  const id = layer.id;
  const files = AppStore((state) => state.files[id]);
  const selection = AppStore((state) => state.fileSelection[id]);
  const point = isPointLayerKind(layer.kind);

  const onBox = (event: MouseEvent, fileIdx: number) => {
    const store = AppStore.getState();
    const range = event.shiftKey ? shiftSelection(files ?? [], selection, anchor, fileIdx) : null;
    if (range === null) {
      setAnchor(fileIdx);
      void store.toggleFileSelection(id, fileIdx);
      return;
    }
    store.setFileSelection(id, range);
    if (point) void store.syncLayerVisibilityToSelection(id);
  };

  const hover = (fileIdx: number | null) => {
    if (!point) return;
    AppStore.getState().setHoveredFile(fileIdx === null ? null : { layerId: id, fileIdx });
  };

  return (
    <div className="layer-files" aria-label={`files-${id}`}>
      {files === undefined ? (
        <div className="layer-group-empty">{translate("layersPanel.loading")}</div>
      ) : files.length === 0 ? (
        <div className="layer-group-empty">{translate("layersPanel.noFilesYet")}</div>
      ) : (
        files.map((file) => {
          const selected = selection === undefined || selection.includes(file.fileIdx);
          return (
            <div
              key={file.fileIdx}
              className={selected ? "layer-file layer-file-selected" : "layer-file"}
              aria-label={`file-${id}-${file.fileIdx}`}
              title={fileTooltip(file.sourcePath)}
              onMouseEnter={() => hover(file.fileIdx)}
              onMouseLeave={() => hover(null)}
            >
              <input
                type="checkbox"
                aria-label={`select-file-${id}-${file.fileIdx}`}
                checked={selected}
                readOnly
                onClick={(event) => onBox(event, file.fileIdx)}
              />
              <span>#{file.fileIdx}</span>
              <span className="layer-file-name">{file.displayName}</span>
              <span className="layer-count">{file.rowCount.toLocaleString()}</span>
            </div>
          );
        })
      )}
    </div>
  );
}
