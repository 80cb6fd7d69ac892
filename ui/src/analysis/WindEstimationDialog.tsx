// "Estimate wind from SENSOR": the source layer, the output name and the
// wind solver's optional parameters. An empty field is not sent, so the
// back end takes the project's configured value, which the placeholder
// shows.
import type { WindEstimationOverrides } from "../api";
import { type MessageKey, translate } from "../i18n";
import { AppStore } from "../store";
import {
  AdvancedToggle,
  AnalysisWindow,
  ErrorLine,
  OutputNameField,
  OverrideField,
  RunButtons,
  SensorSourceRow,
} from "./form";

interface ParameterField {
  key: keyof WindEstimationOverrides;
  label: MessageKey;
  placeholder: string;
}

const mainField: ParameterField = {
  key: "windSpeedCorrection",
  label: "windEstimationDialog.speedCorrectionLabel",
  placeholder: "1.0",
};

const advancedFields: readonly ParameterField[] = [
  { key: "windowStepS", label: "windEstimationDialog.windowStepLabel", placeholder: "30" },
  { key: "headingDiversityGate", label: "windEstimationDialog.diversityGateLabel", placeholder: "0.4" },
  { key: "minAltitudeM", label: "windEstimationDialog.minAltitudeLabel", placeholder: "15" },
  { key: "minGroundSpeedMs", label: "windEstimationDialog.minGroundSpeedLabel", placeholder: "0.5" },
  { key: "minTiltDeg", label: "windEstimationDialog.minTiltLabel", placeholder: "3" },
];

export interface WindEstimationDialogProps {
  // Held by the project window, so that it survives closing the dialog.
  advancedExpanded: boolean;
  onToggleAdvanced(): void;
}

function Fields({ fields, overrides }: { fields: readonly ParameterField[]; overrides: WindEstimationOverrides }) {
  const update = AppStore((state) => state.updateWindOverrides);
  return fields.map((field) => (
    <OverrideField
      key={field.key}
      ariaLabel={`wind-${field.key}`}
      label={translate(field.label)}
      placeholder={field.placeholder}
      value={overrides[field.key]}
      onChange={(value) => update({ [field.key]: value })}
    />
  ));
}

export function WindEstimationDialog({ advancedExpanded, onToggleAdvanced }: WindEstimationDialogProps) {
  const dialog = AppStore((state) => state.windDialog);
  const actions = AppStore.getState();
  if (!dialog) return null;

  const footer = (
    <RunButtons
      runLabel="wind-run"
      busy={dialog.busy}
      canRun={dialog.sourceLayerId !== null}
      runText={translate("windEstimationDialog.run")}
      runningText={translate("windEstimationDialog.running")}
      onCancel={() => actions.closeWindDialog()}
      onRun={() => void actions.runWindEstimation()}
    />
  );

  return (
    <AnalysisWindow
      dialog="wind"
      label="wind-estimation-dialog"
      title={translate("windEstimationDialog.title")}
      footer={footer}
    >
      <p className="form-hint">{translate("windEstimationDialog.description")}</p>
      <p className="form-hint" aria-label="wind-caveat">
        <strong>{translate("windEstimationDialog.caveatLabel")}</strong>
        {translate("windEstimationDialog.caveatBody")}
      </p>
      <SensorSourceRow
        label={translate("windEstimationDialog.sourceLayerLabel")}
        ariaLabel="wind-source"
        placeholder={translate("windEstimationDialog.pickSensorPlaceholder")}
        value={dialog.sourceLayerId}
        onChange={(id) => actions.setWindSourceLayer(id)}
      />
      <OutputNameField
        ariaLabel="wind-output-name"
        label={translate("windEstimationDialog.outputNameLabel")}
        placeholder={translate("windEstimationDialog.outputNamePlaceholder")}
        value={dialog.outputName}
        onChange={(text) => actions.setWindOutputName(text)}
      />
      <Fields fields={[mainField]} overrides={dialog.overrides} />
      <AdvancedToggle
        ariaLabel="wind-advanced-toggle"
        expanded={advancedExpanded}
        expandedText={translate("windEstimationDialog.advancedExpanded")}
        collapsedText={translate("windEstimationDialog.advancedCollapsed")}
        onToggle={onToggleAdvanced}
      />
      {advancedExpanded && <Fields fields={advancedFields} overrides={dialog.overrides} />}
      <ErrorLine ariaLabel="wind-error" error={dialog.error} />
    </AnalysisWindow>
  );
}
