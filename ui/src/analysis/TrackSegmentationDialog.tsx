// "Detect survey lines": turns a sensor layer into a new one whose rows
// carry pattern, scan-line and segment ids, and follows the run's
// progress while it is under way.
import { formatNumber, translate } from "../i18n";
import type { Job } from "../jobs";
import { AppStore, jobPercent, trackSegmentationJob } from "../store";
import { AnalysisWindow, ErrorLine, OutputNameField, RunButtons, SensorSourceRow } from "./form";

// "{label} — 40% (400 / 1,000)", or "Starting…" before the run's job exists.
export function trackProgressText(job: Job | null): string {
  if (!job) return translate("trackSegmentationDialog.starting");
  const percent = jobPercent(job);
  const parts = [job.label, " "];
  if (percent !== null) parts.push(`— ${String(percent)}%`);
  if (job.total !== null && job.total > 0) parts.push(` (${formatNumber(job.current)} / ${formatNumber(job.total)})`);
  return parts.join("").trimEnd();
}

function TrackProgress() {
  const job = AppStore(trackSegmentationJob);
  const percent = job ? jobPercent(job) : null;
  return (
    <div className="track-seg-progress" role="status" aria-label="track-seg-progress">
      <div className="track-seg-progress-text">{trackProgressText(job)}</div>
      <div className="track-seg-bar">
        {percent === null ? (
          <div className="track-seg-fill track-seg-indet" />
        ) : (
          <div className="track-seg-fill" style={{ width: `${String(percent)}%` }} />
        )}
      </div>
    </div>
  );
}

export function TrackSegmentationDialog() {
  const dialog = AppStore((state) => state.trackSegmentationDialog);
  const actions = AppStore.getState();
  if (!dialog) return null;

  const footer = (
    <RunButtons
      runLabel="track-seg-run"
      busy={dialog.busy}
      canRun={dialog.sourceLayerId !== null}
      runText={translate("trackSegmentationDialog.run")}
      runningText={translate("trackSegmentationDialog.running")}
      onCancel={() => actions.closeTrackSegmentationDialog()}
      onRun={() => void actions.runTrackSegmentation()}
    />
  );

  return (
    <AnalysisWindow
      dialog="trackSegmentation"
      label="track-segmentation-dialog"
      title={translate("trackSegmentationDialog.title")}
      footer={footer}
    >
      <p className="form-hint">
        {translate("trackSegmentationDialog.hintIntro")}
        <code> patternId</code>
        {", "}
        <code>scanLineId</code>
        {translate("trackSegmentationDialog.hintAnd")}
        <code> segmentId</code>
        {translate("trackSegmentationDialog.hintIn")}
        <code>extras_json</code>
        {translate("trackSegmentationDialog.hintOutro")}
      </p>
      <SensorSourceRow
        label={translate("trackSegmentationDialog.sourceLayerLabel")}
        ariaLabel="track-seg-source"
        placeholder={translate("trackSegmentationDialog.pickSensorLayer")}
        value={dialog.sourceLayerId}
        onChange={(id) => actions.setTrackSegmentationSourceLayer(id)}
      />
      <OutputNameField
        ariaLabel="track-seg-output-name"
        label={translate("trackSegmentationDialog.outputNameLabel")}
        placeholder={translate("trackSegmentationDialog.outputNamePlaceholder")}
        value={dialog.outputName}
        onChange={(text) => actions.setTrackSegmentationOutputName(text)}
      />
      {dialog.busy && <TrackProgress />}
      <ErrorLine ariaLabel="track-seg-error" error={dialog.error} />
    </AnalysisWindow>
  );
}
