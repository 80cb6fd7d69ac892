// "Correct lateral drift": turns a sensor layer into a new one with each
// row moved to where its laser hit the ground, then shows the run's
// figures and stays open for another run.
import type { LateralCorrectionResult } from "../api";
import { formatNumber, translate } from "../i18n";
import { compassPoint16 } from "../map/hover/compass";
import { AppStore } from "../store";
import { AnalysisWindow, ErrorLine, OutputNameField, RunButtons, SensorSourceRow } from "./form";

// "Corrected 1,234 rows, skipped 5. Mean shift 0.42 m (max 1.10 m) toward NE (44°)."
export function lateralResultText(result: LateralCorrectionResult): string {
  const skipped =
    result.skippedCount > 0 ? translate("lateralCorrectionDialog.resultSkipped", { skipped: formatNumber(result.skippedCount) }) : "";
  return [
    translate("lateralCorrectionDialog.resultCorrected", { rows: formatNumber(result.rowCount) }),
    skipped,
    translate("lateralCorrectionDialog.resultMeanShift", { mean: result.meanOffsetM.toFixed(2) }),
    " ",
    translate("lateralCorrectionDialog.resultMax", { max: result.maxOffsetM.toFixed(2) }),
    " ",
    compassPoint16(result.meanBearingDeg),
    ` (${String(Math.round(result.meanBearingDeg))}°).`,
  ].join("");
}

export function LateralCorrectionDialog() {
  const dialog = AppStore((state) => state.lateralDialog);
  const actions = AppStore.getState();
  if (!dialog) return null;

  const footer = (
    <RunButtons
      runLabel="lateral-run"
      busy={dialog.busy}
      canRun={dialog.sourceLayerId !== null}
      runText={translate("lateralCorrectionDialog.run")}
      runningText={translate("lateralCorrectionDialog.running")}
      cancelText={dialog.result ? translate("common.close") : undefined}
      onCancel={() => actions.closeLateralDialog()}
      onRun={() => void actions.runLateralCorrection()}
    />
  );

  return (
    <AnalysisWindow
      dialog="lateral"
      label="lateral-correction-dialog"
      title={translate("lateralCorrectionDialog.title")}
      footer={footer}
    >
      <p className="form-hint">{translate("lateralCorrectionDialog.description")}</p>
      <SensorSourceRow
        label={translate("lateralCorrectionDialog.sourceLayerLabel")}
        ariaLabel="lateral-source"
        placeholder={translate("lateralCorrectionDialog.pickSensorPlaceholder")}
        value={dialog.sourceLayerId}
        onChange={(id) => actions.setLateralSourceLayer(id)}
      />
      <OutputNameField
        ariaLabel="lateral-output-name"
        label={translate("lateralCorrectionDialog.outputNameLabel")}
        placeholder={translate("lateralCorrectionDialog.outputNamePlaceholder")}
        value={dialog.outputName}
        onChange={(text) => actions.setLateralOutputName(text)}
      />
      <label className="form-check">
        <input
          type="checkbox"
          aria-label="lateral-skip-invalid"
          checked={dialog.skipInvalid}
          onChange={(event) => actions.setLateralSkipInvalid(event.target.checked)}
        />
        {translate("lateralCorrectionDialog.skipInvalidLabel")}
      </label>
      <p className="form-note" aria-label="lateral-skip-note">
        {dialog.skipInvalid ? translate("lateralCorrectionDialog.skipInvalidOn") : translate("lateralCorrectionDialog.skipInvalidOff")}
      </p>
      <ErrorLine ariaLabel="lateral-error" error={dialog.error} />
      {dialog.result && (
        <p className="analysis-result" role="status" aria-label="lateral-result">
          {lateralResultText(dialog.result)}
        </p>
      )}
    </AnalysisWindow>
  );
}
