// "Add wind files": the options a wind layer's picked files are ingested
// with. The create-layer flow and "Add files…" hand their paths here.
import { ModalWindow } from "../app/ModalWindow";
import { FormRow, SourceLayerSelect } from "../analysis/form";
import { translate } from "../i18n";
import { AppStore } from "../store";
import { setWindIngestOpener } from "./createLayerFlow";
import { fileNameOf } from "./kinds";

setWindIngestOpener((layerId, paths) => AppStore.getState().openWindIngestDialog(layerId, paths));

interface CheckProps {
  label: string;
  checked: boolean;
  disabled?: boolean;
  onChange(on: boolean): void;
}

function Check({ label, checked, disabled = false, onChange }: CheckProps) {
  return (
    <label className="form-check">
      <input type="checkbox" checked={checked} disabled={disabled} onChange={(event) => onChange(event.target.checked)} />
      <span>{label}</span>
    </label>
  );
}

export function WindIngestOptionsDialog() {
  const dialog = AppStore((state) => state.windIngestDialog);
  const layers = AppStore((state) => state.layers);
  const actions = AppStore.getState();
  if (!dialog) return null;
  const sensors = layers.filter((layer) => layer.kind === "sensor");
  const noSensors = sensors.length === 0;
  const needsLayer = dialog.clipEnabled || dialog.moveToCenter;
  const runnable = !dialog.busy && (!needsLayer || dialog.sensorLayerId !== null);
  const count =
    dialog.paths.length === 1
      ? translate("windIngestOptionsDialog.fileCountSingular")
      : translate("windIngestOptionsDialog.fileCountPlural", { count: dialog.paths.length });

  const footer = (
    <>
      <button type="button" disabled={dialog.busy} onClick={() => actions.closeWindIngestDialog()}>
        {translate("common.cancel")}
      </button>
      <button
        type="button"
        className="primary"
        aria-label="wind-ingest-run"
        disabled={!runnable}
        onClick={() => void actions.runWindIngest()}
      >
        {dialog.busy ? translate("windIngestOptionsDialog.running") : translate("windIngestOptionsDialog.run")}
      </button>
    </>
  );

  return (
    <ModalWindow
      dialog="windIngest"
      label="wind-ingest-dialog"
      title={translate("windIngestOptionsDialog.title")}
      className="leak-window"
      footer={footer}
    >
      <p className="form-hint">
        {count}
        {translate("windIngestOptionsDialog.intro")}
      </p>
      <ul className="wind-ingest-files" aria-label="wind-ingest-files">
        {dialog.paths.map((path, index) => (
          <li key={`${String(index)}:${path}`} title={path}>
            {fileNameOf(path)}
          </li>
        ))}
      </ul>
      <Check
        label={translate("windIngestOptionsDialog.clipLabel")}
        checked={dialog.clipEnabled}
        disabled={noSensors}
        onChange={(on) => actions.setWindIngestClipEnabled(on)}
      />
      <Check
        label={translate("windIngestOptionsDialog.moveToCenterLabel")}
        checked={dialog.moveToCenter}
        disabled={noSensors}
        onChange={(on) => actions.setWindIngestMoveToCenter(on)}
      />
      {dialog.moveToCenter && <p className="form-hint">{translate("windIngestOptionsDialog.moveToCenterHint")}</p>}
      {needsLayer && (
        <FormRow label={translate("windIngestOptionsDialog.sensorLayerLabel")}>
          <SourceLayerSelect
            ariaLabel="wind-ingest-sensor-layer"
            placeholder={translate("windIngestOptionsDialog.pickSensorPlaceholder")}
            layers={sensors}
            value={dialog.sensorLayerId}
            disabled={noSensors}
            onChange={(id) => actions.setWindIngestSensorLayer(id)}
          />
        </FormRow>
      )}
      {noSensors && <p className="form-hint">{translate("windIngestOptionsDialog.noSensorLayersHint")}</p>}
      <Check
        label={translate("windIngestOptionsDialog.averageLabel")}
        checked={dialog.averageSingle}
        onChange={(on) => actions.setWindIngestAverageSingle(on)}
      />
      {dialog.averageSingle && <p className="form-hint">{translate("windIngestOptionsDialog.averageHint")}</p>}
      {dialog.error !== null && (
        <div className="dialog-error" role="alert" aria-label="wind-ingest-error">
          {dialog.error}
        </div>
      )}
    </ModalWindow>
  );
}
