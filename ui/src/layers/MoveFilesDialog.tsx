// "Move n files to layer": the chosen source files go to another layer of
// the same kind, or to a new layer made for them.
import { ModalWindow } from "../app/ModalWindow";
import { translate } from "../i18n";
import { AppStore } from "../store";
import { setMoveFilesOpener } from "./moveFiles";

// The layer menu's "Move … to layer…" opens this dialog.
setMoveFilesOpener((layerId) => AppStore.getState().openMoveFilesDialog(layerId));

export function MoveFilesDialog() {
  const dialog = AppStore((state) => state.moveFilesDialog);
  const layers = AppStore((state) => state.layers);
  if (!dialog) return null;
  const actions = AppStore.getState();
  const source = layers.find((layer) => layer.id === dialog.sourceLayerId);
  const candidates = source ? layers.filter((layer) => layer.kind === source.kind && layer.id !== source.id) : [];
  const count = dialog.fileIdxs.length;
  const title = translate(count === 1 ? "moveFilesDialog.titleSingular" : "moveFilesDialog.titlePlural", { n: count });
  const canMove =
    !dialog.busy && (dialog.destLayerId === "new" ? dialog.newLayerName.trim() !== "" : true);

  const footer = (
    <>
      <button type="button" disabled={dialog.busy} onClick={() => actions.closeMoveFilesDialog()}>
        {translate("common.cancel")}
      </button>
      <button
        type="button"
        className="primary"
        aria-label="move-files-apply"
        disabled={!canMove}
        onClick={() => void actions.runMoveFiles()}
      >
        {translate(dialog.busy ? "moveFilesDialog.moving" : "moveFilesDialog.move")}
      </button>
    </>
  );

  return (
    <ModalWindow dialog="moveFiles" label="move-files-dialog" title={title} className="prompt-window" footer={footer}>
      <p>
        {translate("moveFilesDialog.from")}
        {source ? <b>{source.name}</b> : translate("moveFilesDialog.unknownLayer")}
      </p>
      <fieldset className="move-destination" disabled={dialog.busy}>
        <legend>{translate("moveFilesDialog.destination")}</legend>
        <label className="form-check">
          <input
            type="radio"
            name="move-dest"
            aria-label="move-dest-new"
            checked={dialog.destLayerId === "new"}
            onChange={() => actions.setMoveFilesDest("new")}
          />
          {translate("moveFilesDialog.createNewLayer")}
        </label>
        {dialog.destLayerId === "new" && (
          <input
            type="text"
            aria-label="move-new-layer-name"
            placeholder={
              source
                ? translate("moveFilesDialog.newNamePlaceholder", { name: source.name })
                : translate("moveFilesDialog.newLayerName")
            }
            value={dialog.newLayerName}
            onChange={(event) => actions.setMoveFilesNewLayerName(event.target.value)}
          />
        )}
        {candidates.map((layer) => (
          <label key={layer.id} className="form-check">
            <input
              type="radio"
              name="move-dest"
              aria-label={`move-dest-${layer.id}`}
              checked={dialog.destLayerId === layer.id}
              onChange={() => actions.setMoveFilesDest(layer.id)}
            />
            {layer.name}
          </label>
        ))}
        {candidates.length === 0 && <p className="form-hint">{translate("moveFilesDialog.noCandidates")}</p>}
      </fieldset>
      {dialog.error !== null && (
        <div className="dialog-error" role="alert" aria-label="move-files-error">
          {dialog.error}
        </div>
      )}
    </ModalWindow>
  );
}
