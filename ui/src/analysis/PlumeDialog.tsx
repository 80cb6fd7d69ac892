// "Estimate plume flow rate": the sensor, wind and plumes layers and the
// two numbers of the run. The flow rates land on the plume shapes, so the
// dialog closes on success without showing them.
import { useEffect, useState } from "react";
import { formatNumber, translate } from "../i18n";
import { AppStore, isSnifferLayer, plumeRunBlocked } from "../store";
import type { LayerSummary } from "../api";
import { AnalysisWindow, ErrorLine, FormRow, RunButtons, SensorSourceRow, SourceLayerSelect } from "./form";

// The number a box's text denotes; an emptied box is 0.
export function boxNumber(text: string): number {
  const trimmed = text.trim();
  return trimmed === "" ? 0 : Number(trimmed);
}

interface NumberBoxProps {
  ariaLabel: string;
  label: string;
  note: string;
  min: number;
  max: number;
  value: number;
  onChange(value: number): void;
}

// Keeps the text as typed, so that "0." or an emptied box is not rewritten
// under the cursor; a value set from elsewhere replaces it.
function NumberBox({ ariaLabel, label, note, min, max, value, onChange }: NumberBoxProps) {
  const [text, setText] = useState(String(value));
  useEffect(() => {
    setText((shown) => (Object.is(boxNumber(shown), value) ? shown : String(value)));
  }, [value]);
  return (
    <FormRow label={label}>
      <span className="plume-number">
        <input
          type="number"
          aria-label={ariaLabel}
          min={min}
          max={max}
          step={1}
          value={text}
          onChange={(event) => {
            setText(event.target.value);
            onChange(boxNumber(event.target.value));
          }}
        />
        <span className="form-note">{note}</span>
      </span>
    </FormRow>
  );
}

const withSamples = (layer: LayerSummary) =>
  translate("analysisForm.layerWithSamples", { name: layer.name, rows: formatNumber(layer.rowCount) });

export function PlumeDialog() {
  const dialog = AppStore((state) => state.plumeDialog);
  const layers = AppStore((state) => state.layers);
  const state = AppStore.getState();
  if (!dialog) return null;
  const ofKind = (kind: string) => layers.filter((layer) => layer.kind === kind);
  const sniffer = isSnifferLayer(state, dialog.sourceLayerId);

  const footer = (
    <RunButtons
      runLabel="plume-run"
      busy={dialog.busy}
      canRun={!plumeRunBlocked(state, dialog)}
      runText={translate("plumeDialog.run")}
      runningText={translate("plumeDialog.running")}
      onCancel={() => state.closePlumeDialog()}
      onRun={() => void state.runPlumeQ()}
    />
  );

  return (
    <AnalysisWindow dialog="plume" label="plume-dialog" title={translate("plumeDialog.title")} footer={footer}>
      <p className="form-hint">{translate("plumeDialog.hint")}</p>
      <SensorSourceRow
        label={translate("plumeDialog.sourceLayerLabel")}
        ariaLabel="plume-source"
        placeholder={translate("plumeDialog.pickSensorLayer")}
        value={dialog.sourceLayerId}
        onChange={(id) => state.setPlumeSourceLayer(id)}
      />
      {sniffer && (
        <div className="dialog-error" role="alert" aria-label="plume-point-source-error">
          {translate("plumeDialog.pointSourceBlocked")}
        </div>
      )}
      <FormRow label={translate("plumeDialog.windLayerLabel")}>
        <SourceLayerSelect
          ariaLabel="plume-wind"
          placeholder={translate("plumeDialog.pickWindLayer")}
          layers={ofKind("wind")}
          value={dialog.windLayerId}
          entryText={withSamples}
          onChange={(id) => state.setPlumeWindLayer(id)}
        />
      </FormRow>
      <FormRow label={translate("plumeDialog.plumeLayerLabel")}>
        <SourceLayerSelect
          ariaLabel="plume-layer"
          placeholder={translate("plumeDialog.pickPlumeLayer")}
          layers={ofKind("plumes")}
          entryText={(layer) => layer.name}
          value={dialog.plumeLayerId}
          onChange={(id) => state.setPlumeLayer(id)}
        />
      </FormRow>
      <NumberBox
        ariaLabel="plume-nPlanes"
        label={translate("plumeDialog.nPlanesLabel")}
        note={translate("plumeDialog.nPlanesDefault")}
        min={1}
        max={50}
        value={dialog.nPlanes}
        onChange={(value) => state.setPlumeNPlanes(value)}
      />
      <NumberBox
        ariaLabel="plume-bufferM"
        label={translate("plumeDialog.bufferLabel")}
        note={translate("plumeDialog.bufferDefault")}
        min={1}
        max={100}
        value={dialog.bufferM}
        onChange={(value) => state.setPlumeBuffer(value)}
      />
      <ErrorLine ariaLabel="plume-error" error={dialog.error} />
    </AnalysisWindow>
  );
}
