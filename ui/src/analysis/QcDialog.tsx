// "Sensor data QC": the chosen sensor layer's quality checks as a report,
// which the back end can also write as a PDF.
import { type ReactNode, useState } from "react";
import * as api from "../api";
import type { QcCheck, QcResult } from "../api";
import { textOf } from "../errors";
import { formatNumber, formatTwoDecimals, translate } from "../i18n";
import { AppStore, isSnifferLayer } from "../store";
import { AnalysisWindow, FormRow, SourceLayerSelect } from "./form";

export function valueRangeText(min: number | null, max: number | null): string {
  if (min === null || max === null) return translate("qcDialog.na");
  return `${formatTwoDecimals(min)} – ${formatTwoDecimals(max)}`;
}

export function frequencyText(hz: number | null): string {
  return hz === null ? translate("qcDialog.na") : `${hz.toFixed(2)} Hz`;
}

const statusLook = (status: string) => (status === "good" || status === "warning" ? status : "skipped");

function statusText(status: string): string {
  if (status === "good") return translate("qcDialog.statusGood");
  if (status === "warning") return translate("qcDialog.statusWarning");
  return translate("qcDialog.statusSkipped");
}

// The checks by group, the groups in the order they first occur.
export function groupChecks(checks: readonly QcCheck[]): [string, QcCheck[]][] {
  const groups = new Map<string, QcCheck[]>();
  for (const check of checks) {
    const group = groups.get(check.group);
    if (group) group.push(check);
    else groups.set(check.group, [check]);
  }
  return [...groups];
}

function HeaderPair({ label, children }: { label: string; children: ReactNode }) {
  return (
    <>
      <dt>{label}</dt>
      <dd>{children}</dd>
    </>
  );
}

function Check({ check }: { check: QcCheck }) {
  return (
    <div className="qc-check" aria-label="qc-check">
      <div className="qc-check-name">
        {check.name}{" "}
        <span className={`qc-pill ${statusLook(check.status)}`} aria-label="qc-status">
          {statusText(check.status)}
        </span>
      </div>
      <dl className="qc-fields">
        <HeaderPair label={translate("qcDialog.fieldObservation")}>{check.observation}</HeaderPair>
        <HeaderPair label={translate("qcDialog.fieldReference")}>{check.reference}</HeaderPair>
      </dl>
      <p className="qc-note">{check.explanation}</p>
    </div>
  );
}

export function QcReport({ result, generatedAt }: { result: QcResult; generatedAt: string | null }) {
  const present = (text: string | null | undefined): text is string => text !== null && text !== undefined;
  return (
    <div className="qc-report" aria-label="qc-report">
      <dl className="qc-header">
        {generatedAt !== null && <HeaderPair label={translate("qcDialog.headerGenerated")}>{generatedAt}</HeaderPair>}
        <HeaderPair label={translate("qcDialog.headerLayer")}>{result.layerName}</HeaderPair>
        <HeaderPair label={translate("qcDialog.headerModel")}>{result.sensorModel ?? translate("qcDialog.unknown")}</HeaderPair>
        <HeaderPair label={translate("qcDialog.headerType")}>{result.sensorTypeLabel}</HeaderPair>
        {present(result.dataTimeUtc) && <HeaderPair label={translate("qcDialog.headerDataUtc")}>{result.dataTimeUtc}</HeaderPair>}
        {present(result.dataTimeLocal) && (
          <HeaderPair label={translate("qcDialog.headerDataLocal")}>{result.dataTimeLocal}</HeaderPair>
        )}
        <HeaderPair label={translate("qcDialog.headerOverall")}>
          <span className={`qc-verdict ${result.overallOk ? "good" : "warning"}`} aria-label="qc-overall">
            {translate(result.overallOk ? "qcDialog.verdictGood" : "qcDialog.verdictWarnings")}
          </span>
        </HeaderPair>
      </dl>
      <table className="qc-stats" aria-label="qc-stats">
        <tbody>
          <tr>
            <td>{translate("qcDialog.statRecords")}</td>
            <td>{formatNumber(result.totalRecords)}</td>
          </tr>
          <tr>
            <td>{translate("qcDialog.statFrequency")}</td>
            <td>{frequencyText(result.valueFrequencyHz)}</td>
          </tr>
          <tr>
            <td>{translate("qcDialog.statRange")}</td>
            <td>{valueRangeText(result.valueMin, result.valueMax)}</td>
          </tr>
        </tbody>
      </table>
      {groupChecks(result.checks).map(([group, checks]) => (
        <section key={group} className="qc-group" aria-label="qc-group">
          <div className="qc-group-title">{group}</div>
          {checks.map((check, index) => (
            <Check key={index} check={check} />
          ))}
        </section>
      ))}
    </div>
  );
}

// The message of a refused export, or the text of whatever was thrown.
function exportErrorText(failure: unknown): string {
  if (typeof failure === "object" && failure !== null && "message" in failure && typeof failure.message === "string") {
    return failure.message;
  }
  return textOf(failure);
}

// Asks where to write the report, then has the back end write it; the
// window shows a failure itself.
function useExport(result: QcResult | null, generatedAt: string | null) {
  const [exporting, setExporting] = useState(false);
  const [error, setError] = useState<string | null>(null);
  async function exportPdf() {
    if (!result || exporting) return;
    setError(null);
    try {
      const outputPath = await api.saveDialog({
        defaultPath: `${result.layerName}_qc.pdf`,
        filters: [{ name: "PDF", extensions: ["pdf"] }],
      });
      if (outputPath === null) return;
      setExporting(true);
      await api.qcExportPdf(result, generatedAt ?? "", outputPath);
    } catch (failure) {
      setError(exportErrorText(failure));
    } finally {
      setExporting(false);
    }
  }
  return { exporting, error, exportPdf };
}

export function QcDialog() {
  const dialog = AppStore((state) => state.qcDialog);
  if (!dialog) return null;
  return <QcWindow />;
}

function QcWindow() {
  const dialog = AppStore((state) => state.qcDialog)!;
  const layers = AppStore((state) => state.layers);
  const sniffer = AppStore((state) => isSnifferLayer(state, state.qcDialog?.sourceLayerId ?? null));
  const actions = AppStore.getState();
  const { exporting, error: exportError, exportPdf } = useExport(dialog.result, dialog.generatedAt);
  const shown = dialog.result !== null;

  const footer = (
    <>
      {shown && (
        <button type="button" aria-label="qc-export-pdf" disabled={exporting} onClick={() => void exportPdf()}>
          {translate(exporting ? "qcDialog.exporting" : "qcDialog.exportPdf")}
        </button>
      )}
      <span className="modal-spacer" />
      <button type="button" disabled={dialog.busy} onClick={() => actions.closeQcDialog()}>
        {translate(shown ? "common.close" : "common.cancel")}
      </button>
      <button
        type="button"
        className="primary"
        aria-label="qc-run"
        disabled={dialog.busy || dialog.sourceLayerId === null || sniffer}
        onClick={() => void actions.runQc()}
      >
        {translate(dialog.busy ? "qcDialog.running" : "qcDialog.run")}
      </button>
    </>
  );

  return (
    <AnalysisWindow dialog="qc" label="qc-dialog" title={translate("qcDialog.title")} footer={footer}>
      <p className="form-hint">{translate("qcDialog.description")}</p>
      <FormRow label={translate("qcDialog.sourceLayerLabel")}>
        <SourceLayerSelect
          ariaLabel="qc-source"
          placeholder={translate("qcDialog.pickSensorPlaceholder")}
          layers={layers.filter((layer) => layer.kind === "sensor")}
          value={dialog.sourceLayerId}
          onChange={(id) => actions.setQcSourceLayer(id)}
        />
      </FormRow>
      {sniffer && (
        <p className="form-hint" aria-label="qc-point-source-note">
          {translate("qcDialog.pointSourceNote")}
        </p>
      )}
      {dialog.result && <QcReport result={dialog.result} generatedAt={dialog.generatedAt} />}
      {dialog.error !== null && (
        <div className="dialog-error" role="alert" aria-label="qc-error">
          {dialog.error}
        </div>
      )}
      {exportError !== null && (
        <div className="dialog-error" role="alert" aria-label="qc-export-error">
          {exportError}
        </div>
      )}
    </AnalysisWindow>
  );
}
