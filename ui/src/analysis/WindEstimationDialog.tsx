// "Estimate wind from SENSOR": the source layer, the output name and the
// wind solver's optional parameters. An empty field is not sent, so the
// back end takes the project's configured value, which the placeholder
// shows.
import type { WindEstimationOverrides } from "../api";
import { translate } from "../i18n";
import { AppStore } from "../store";
import {
  AdvancedToggle,
  AnalysisWindow,
  ErrorLine,
  OutputNameField,
  OverrideFields,
  type ParameterField,
  RunButtons,
  SensorSourceRow,
} from "./form";

const mainField: ParameterField<keyof WindEstimationOverrides> = {
  key: "windSpeedCorrection",
  label: "windEstimationDialog.speedCorrectionLabel",
  placeholder: "1.0",
};

const advancedFields: readonly ParameterField<keyof WindEstimationOverrides>[] = [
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

export function WindEstimationDialog({ advancedExpanded, onToggleAdvanced }: WindEstimationDialogProps) {
  const dialog = AppStore((state) => state.windDialog);
  const actions = AppStore.getState();
  const updateOverrides = actions.updateWindOverrides;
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
      <OverrideFields prefix="wind" fields={[mainField]} overrides={dialog.overrides} onChange={updateOverrides} />
      <AdvancedToggle
        ariaLabel="wind-advanced-toggle"
        expanded={advancedExpanded}
        expandedText={translate("windEstimationDialog.advancedExpanded")}
        collapsedText={translate("windEstimationDialog.advancedCollapsed")}
        onToggle={onToggleAdvanced}
      />
      {advancedExpanded && (
        <OverrideFields prefix="wind" fields={advancedFields} overrides={dialog.overrides} onChange={updateOverrides} />
      )}
      <ErrorLine ariaLabel="wind-error" error={dialog.error} />
    </AnalysisWindow>
  );
}
