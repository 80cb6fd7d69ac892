// "Run leak detection": the input layers, the output name and the run's
// optional parameters. An empty field is not sent, so the back end takes
// the project's configured value, which the placeholder shows.
import type { LeakDetectionOverrides } from "../api";
import { translate } from "../i18n";
import { AppStore } from "../store";
import {
  AdvancedToggle,
  AnalysisWindow,
  ErrorLine,
  FormRow,
  OptionalLayerSelect,
  OverrideFields,
  type ParameterField,
  RunButtons,
  SensorSourceRow,
} from "./form";

const mainFields: readonly ParameterField<keyof LeakDetectionOverrides>[] = [
  { key: "thresholdPpmM", label: "leakDetectionDialog.thresholdLabel", placeholder: "300" },
  { key: "dbscanEpsM", label: "leakDetectionDialog.epsLabel", placeholder: "15" },
];

export const advancedFields: readonly ParameterField<keyof LeakDetectionOverrides>[] = [
  { key: "dbscanMinSamples", label: "leakDetectionDialog.minSamplesLabel", placeholder: "1", count: true },
  { key: "windSkipThresholdMs", label: "leakDetectionDialog.windSkipLabel", placeholder: "1.0" },
  { key: "windPositionDClampM", label: "leakDetectionDialog.dClampLabel", placeholder: "1.0" },
  { key: "downwindConeFullWidthDeg", label: "leakDetectionDialog.coneWidthLabel", placeholder: "120" },
  { key: "secondaryMaxDistanceM", label: "leakDetectionDialog.secondaryMaxDistanceLabel", placeholder: "100" },
  { key: "secondaryMaxFraction", label: "leakDetectionDialog.secondaryMaxFractionLabel", placeholder: "0.5" },
  { key: "spatialPrecisionBufferM", label: "leakDetectionDialog.spatialPrecisionBufferLabel", placeholder: "15" },
];

export interface LeakDetectionDialogProps {
  // Held by the project window, so that it survives closing the dialog.
  advancedExpanded: boolean;
  onToggleAdvanced(): void;
}

export function LeakDetectionDialog({ advancedExpanded, onToggleAdvanced }: LeakDetectionDialogProps) {
  const dialog = AppStore((state) => state.leakDialog);
  const layers = AppStore((state) => state.layers);
  const actions = AppStore.getState();
  const updateOverrides = actions.updateLeakOverrides;
  if (!dialog) return null;
  const ofKind = (kind: string) => layers.filter((layer) => layer.kind === kind);

  const footer = (
    <RunButtons
      runLabel="leak-run"
      busy={dialog.busy}
      canRun={dialog.sourceLayerId !== null}
      runText={translate("leakDetectionDialog.run")}
      runningText={translate("leakDetectionDialog.running")}
      onCancel={() => actions.closeLeakDialog()}
      onRun={() => void actions.runLeakDetection()}
    />
  );

  return (
    <AnalysisWindow
      dialog="leak"
      label="leak-detection-dialog"
      title={translate("leakDetectionDialog.title")}
      footer={footer}
    >
      <p className="form-hint">{translate("leakDetectionDialog.hint")}</p>
      <SensorSourceRow
        label={translate("leakDetectionDialog.sourceLayerLabel")}
        ariaLabel="leak-source"
        placeholder={translate("leakDetectionDialog.pickSensorLayer")}
        value={dialog.sourceLayerId}
        onChange={(id) => actions.setLeakSourceLayer(id)}
      />
      <FormRow label={translate("leakDetectionDialog.windLayerLabel")}>
        <OptionalLayerSelect
          ariaLabel="leak-wind"
          noneLabel={translate("leakDetectionDialog.windNone")}
          layers={ofKind("wind")}
          value={dialog.windLayerId}
          onChange={(id) => actions.setLeakWindLayer(id)}
        />
      </FormRow>
      <FormRow label={translate("leakDetectionDialog.boundaryLayerLabel")}>
        <OptionalLayerSelect
          ariaLabel="leak-boundary"
          noneLabel={translate("leakDetectionDialog.boundaryNone")}
          layers={ofKind("boundaries")}
          value={dialog.boundaryLayerId}
          onChange={(id) => actions.setLeakBoundaryLayer(id)}
        />
      </FormRow>
      <FormRow label={translate("leakDetectionDialog.outputNameLabel")}>
        <input
          type="text"
          aria-label="leak-output-name"
          placeholder={translate("leakDetectionDialog.outputNamePlaceholder")}
          value={dialog.outputName}
          onChange={(event) => actions.setLeakOutputName(event.target.value)}
        />
      </FormRow>
      <OverrideFields prefix="leak" fields={mainFields} overrides={dialog.overrides} onChange={updateOverrides} />
      <AdvancedToggle
        ariaLabel="leak-advanced-toggle"
        expanded={advancedExpanded}
        expandedText={translate("leakDetectionDialog.advancedExpanded")}
        collapsedText={translate("leakDetectionDialog.advancedCollapsed")}
        onToggle={onToggleAdvanced}
      />
      {advancedExpanded && (
        <OverrideFields prefix="leak" fields={advancedFields} overrides={dialog.overrides} onChange={updateOverrides} />
      )}
      <ErrorLine ariaLabel="leak-error" error={dialog.error} />
    </AnalysisWindow>
  );
}
