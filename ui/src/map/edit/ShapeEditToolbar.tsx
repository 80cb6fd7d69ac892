// The toolbar at the top left of the map while a layer is edited: what is
// edited, the add, delete and done buttons, and a hint on what to do.
import type { MutableRefObject } from "react";
import { translate } from "../../i18n";
import { AppStore } from "../../store";
import type { DrawState, EditorHandle } from "./ShapeEditor";

export interface ShapeEditToolbarProps extends DrawState {
  drawRef: MutableRefObject<EditorHandle | null>;
  onDrawState(state: Partial<DrawState>): void;
}

export function ShapeEditToolbar({ drawMode, selectedFeatureId, drawRef, onDrawState }: ShapeEditToolbarProps) {
  const layerId = AppStore((state) => state.editingLayerId);
  const layer = AppStore((state) => state.layers.find((candidate) => candidate.id === state.editingLayerId) ?? null);
  if (layerId === null) return null;
  const name = layer?.name || `#${layerId}`;
  const done = (
    <button type="button" aria-label="edit-shapes-done" onClick={() => AppStore.getState().toggleEditShapes(layerId)}>
      {translate("shapeEditToolbar.done")}
    </button>
  );

  if (layer?.kind === "leaks") {
    return (
      <div className="edit-shapes-toolbar" aria-label="edit-shapes-toolbar">
        <span>{translate("shapeEditToolbar.placingLeaksIn")}</span> <strong>{name}</strong>
        {done}
        <div className="edit-shapes-hint">{translate("shapeEditToolbar.leaksHint")}</div>
      </div>
    );
  }

  const plumes = layer?.kind === "plumes";
  const drawing = drawMode === "polygon";
  // Until the drawing library runs (or when it could not load) there is no
  // mode to switch, and the button must not read as drawing.
  const toggleDrawing = () => {
    const handle = drawRef.current;
    if (!handle) return;
    const next = drawing ? "select" : "polygon";
    handle.setMode(next);
    onDrawState({ drawMode: next });
  };
  const noun = translate(plumes ? "shapeEditToolbar.shapeNounPlume" : "shapeEditToolbar.shapeNounPolygon");
  return (
    <div className="edit-shapes-toolbar" aria-label="edit-shapes-toolbar">
      <span>{translate("shapeEditToolbar.editingLayer")}</span> <strong>{name}</strong>
      <button
        type="button"
        aria-label={plumes ? "edit-shapes-add-plume" : "edit-shapes-add-polygon"}
        aria-pressed={drawing}
        className={drawing ? "is-active" : undefined}
        onClick={toggleDrawing}
      >
        {drawing
          ? translate("common.cancel")
          : translate(plumes ? "shapeEditToolbar.addPlume" : "shapeEditToolbar.addPolygon")}
      </button>
      {drawMode === "select" && selectedFeatureId !== null && (
        <button type="button" aria-label="edit-shapes-delete" onClick={() => drawRef.current?.deleteFeature(selectedFeatureId)}>
          {translate("common.delete")}
        </button>
      )}
      {done}
      <div className="edit-shapes-hint">
        {drawing
          ? translate("shapeEditToolbar.drawingHint")
          : translate("shapeEditToolbar.selectHint", { shapeNoun: noun })}
      </div>
    </div>
  );
}
