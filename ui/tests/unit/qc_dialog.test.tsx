// @vitest-environment jsdom
// The QC dialog: the report it renders from a QcResult, the time stamp,
// the run and the PDF export.
import { act } from "react";
import { afterEach, describe, expect, it } from "vitest";
import type { QcCheck, QcResult } from "../../src/api";
import { QcDialog } from "../../src/analysis";
import { AppStore, formatGeneratedAt } from "../../src/store";
import { activities, deferred, layerSummary, sent, useStoreFixture } from "./store_testing";
import { byLabel, click, press, render, settle, textOf } from "./view_testing";

const fixture = useStoreFixture();
const bridge = () => fixture.bridge();
const state = () => AppStore.getState();

const flight = layerSummary(1, "sensor", { name: "flight", rowCount: 1234, sensorType: "tdlas" });
const sniffer = layerSummary(2, "sensor", { name: "sniff", rowCount: 10, sensorType: "sniffer" });
const untyped = layerSummary(3, "sensor", { name: "plain", rowCount: 5 });

const check = (group: string, name: string, status: string): QcCheck => ({
  group,
  name,
  status: status as QcCheck["status"],
  observation: `${name} seen`,
  reference: `${name} wanted`,
  explanation: `${name} explained`,
});

function qcResult(patch: Partial<QcResult> = {}): QcResult {
  return {
    layerName: "flight",
    sensorModel: "LX-2",
    sensorTypeLabel: "TDLAS",
    dataTimeUtc: null,
    dataTimeLocal: null,
    totalRecords: 20000,
    valueFrequencyHz: 9.8,
    valueMin: 0.004,
    valueMax: 1234.567,
    checks: [],
    overallOk: true,
    ...patch,
  };
}

function openWith(result: QcResult | null, layers = [flight, sniffer, untyped]): void {
  AppStore.setState({ active: { dir: "/p" }, layers });
  state().openQcDialog();
  if (result) AppStore.setState({ qcDialog: { ...state().qcDialog!, result, generatedAt: "2026-03-01 09:05:07 UTC+1" } });
}

const buttonText = (text: string) =>
  [...document.querySelectorAll<HTMLButtonElement>(".modal-footer button")].find((button) => button.textContent === text) ?? null;

// The report's label and value pairs and statistics rows, as shown.
function reportPairs(): string[][] {
  const header = [...document.querySelectorAll(".qc-header dt")].map((dt) => [dt.textContent!, dt.nextElementSibling!.textContent!]);
  const stats = [...document.querySelectorAll(".qc-stats tr")].map((row) => [...row.children].map((cell) => cell.textContent!));
  return [...header, ...stats];
}

describe("report", () => {
  it.each([
    {
      name: "all figures present",
      result: qcResult({ dataTimeUtc: "2026-02-01 10:00", dataTimeLocal: "2026-02-01 11:00 CET" }),
      pairs: [
        ["Generated", "2026-03-01 09:05:07 UTC+1"],
        ["Layer", "flight"],
        ["Sensor model", "LX-2"],
        ["Sensor type", "TDLAS"],
        ["Collected (UTC)", "2026-02-01 10:00"],
        ["Collected (local TZ)", "2026-02-01 11:00 CET"],
        ["Overall data quality", "Good"],
        ["Records", "20,000"],
        ["Value frequency", "9.80 Hz"],
        ["Value range", "0 – 1,234.57"],
      ],
    },
    {
      name: "unknown model, no times, no frequency, an open range, warnings",
      result: qcResult({ sensorModel: null, valueFrequencyHz: null, valueMin: null, overallOk: false, totalRecords: 7 }),
      pairs: [
        ["Generated", "2026-03-01 09:05:07 UTC+1"],
        ["Layer", "flight"],
        ["Sensor model", "Unknown"],
        ["Sensor type", "TDLAS"],
        ["Overall data quality", "Warnings detected. Please read report"],
        ["Records", "7"],
        ["Value frequency", "n/a"],
        ["Value range", "n/a"],
      ],
    },
    {
      name: "a missing maximum and absent times",
      result: (() => {
        const { dataTimeUtc: _utc, dataTimeLocal: _local, ...rest } = qcResult({ valueMax: null });
        return rest as QcResult;
      })(),
      pairs: [
        ["Generated", "2026-03-01 09:05:07 UTC+1"],
        ["Layer", "flight"],
        ["Sensor model", "LX-2"],
        ["Sensor type", "TDLAS"],
        ["Overall data quality", "Good"],
        ["Records", "20,000"],
        ["Value frequency", "9.80 Hz"],
        ["Value range", "n/a"],
      ],
    },
  ])("shows $name", ({ result, pairs }) => {
    openWith(result);
    render(<QcDialog />);
    expect(reportPairs()).toStrictEqual(pairs);
    const verdict = byLabel("qc-overall")!;
    expect(verdict.classList.contains(result.overallOk ? "good" : "warning")).toBe(true);
  });

  it("groups the checks in the order their groups first occur, with a badge per status", () => {
    openWith(
      qcResult({
        checks: [
          check("Positioning", "GPS fix", "good"),
          check("Readings", "Value spread", "warning"),
          check("Positioning", "Track gaps", "na"),
          check("Altitude", "Height band", "skipped"),
        ],
      }),
    );
    render(<QcDialog />);
    const sections = [...document.querySelectorAll(".qc-group")].map((section) => ({
      title: section.querySelector(".qc-group-title")?.textContent,
      checks: [...section.querySelectorAll(".qc-check")].map((node) => {
        const badge = node.querySelector(".qc-pill")!;
        return [node.querySelector(".qc-check-name")?.firstChild?.textContent?.trim(), badge.textContent, badge.classList[1]];
      }),
    }));
    expect(sections).toStrictEqual([
      {
        title: "Positioning",
        checks: [
          ["GPS fix", "OK", "good"],
          ["Track gaps", "Skipped", "skipped"],
        ],
      },
      { title: "Readings", checks: [["Value spread", "Warning", "warning"]] },
      { title: "Altitude", checks: [["Height band", "Skipped", "skipped"]] },
    ]);
    const first = document.querySelector(".qc-check")!;
    expect([...first.querySelectorAll(".qc-fields dt, .qc-fields dd")].map((node) => node.textContent)).toStrictEqual([
      "Observation",
      "GPS fix seen",
      "Reference",
      "GPS fix wanted",
    ]);
    expect(first.querySelector(".qc-note")?.textContent).toBe("GPS fix explained");
  });
});

describe("formatGeneratedAt", () => {
  const zone = process.env.TZ;
  afterEach(() => {
    if (zone === undefined) delete process.env.TZ;
    else process.env.TZ = zone;
  });

  it.each([
    { tz: "Europe/Berlin", text: "2026-03-01 09:05:07 UTC+1" },
    { tz: "Asia/Kolkata", text: "2026-03-01 09:05:07 UTC+5:30" },
    { tz: "Asia/Kathmandu", text: "2026-03-01 09:05:07 UTC+5:45" },
    { tz: "America/Sao_Paulo", text: "2026-03-01 09:05:07 UTC-3" },
    { tz: "America/St_Johns", text: "2026-03-01 09:05:07 UTC-3:30" },
    { tz: "UTC", text: "2026-03-01 09:05:07 UTC+0" },
  ])("writes $tz as $text", ({ tz, text }) => {
    process.env.TZ = tz;
    expect(formatGeneratedAt(new Date(2026, 2, 1, 9, 5, 7))).toBe(text);
  });
});

describe("run", () => {
  it("opens on the first sensor layer, runs in a job and keeps the window open with the report", async () => {
    const run = deferred<QcResult>();
    bridge().answer("qc_sensor_layer", () => run.promise);
    openWith(null);
    expect(state().qcDialog).toStrictEqual({ sourceLayerId: 1, busy: false, error: null, result: null, generatedAt: null });
    render(<QcDialog />);
    expect(textOf("qc-dialog")).toContain("Run quality checks over a SENSOR layer's records");
    expect(buttonText("Cancel")).not.toBeNull();
    expect(byLabel("qc-export-pdf")).toBeNull();
    await click("qc-run");
    expect(activities(bridge())).toStrictEqual([{ action: "tool.qc", detail: { sourceLayerId: 1 } }]);
    expect(sent(bridge())).toStrictEqual([{ cmd: "qc_sensor_layer", args: { layerId: 1 } }]);
    expect(Object.values(state().jobs).map((job) => job.label)).toStrictEqual(["Running QC…"]);
    expect(textOf("qc-run")).toBe("Running…");
    expect(buttonText("Cancel")?.disabled).toBe(true);
    run.resolve(qcResult());
    await settle();
    expect(state().qcDialog?.result).toStrictEqual(qcResult());
    expect(state().qcDialog?.generatedAt).toMatch(/^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC[+-]\d+(:\d\d)?$/);
    expect(byLabel("qc-report")).not.toBeNull();
    expect(buttonText("Close")?.disabled).toBe(false);
    expect(byLabel("qc-export-pdf")).not.toBeNull();
  });

  it.each([
    { name: "a sniffer layer", layerId: 2, note: true, enabled: false },
    { name: "a TDLAS layer", layerId: 1, note: false, enabled: true },
    { name: "a layer without a sensor type", layerId: 3, note: false, enabled: true },
    { name: "no layer", layerId: null, note: false, enabled: false },
  ])("with $name shows the note: $note, and Run enabled: $enabled", ({ layerId, note, enabled }) => {
    openWith(null);
    render(<QcDialog />);
    act(() => state().setQcSourceLayer(layerId));
    expect(textOf("qc-point-source-note")).toBe(
      note ? "QC is available only for column sensors, so far. Pick a column (TDLAS) sensor layer." : null,
    );
    expect((byLabel("qc-run") as HTMLButtonElement).disabled).toBe(!enabled);
  });

  it("clears the report when another layer is chosen", () => {
    openWith(qcResult());
    render(<QcDialog />);
    expect(buttonText("Close")).not.toBeNull();
    act(() => state().setQcSourceLayer(3));
    expect(state().qcDialog).toMatchObject({ sourceLayerId: 3, result: null, generatedAt: null });
    expect(byLabel("qc-report")).toBeNull();
    expect(buttonText("Cancel")).not.toBeNull();
    expect(byLabel("qc-export-pdf")).toBeNull();
  });

  it.each([
    { name: "the dialog was closed", between: () => state().closeQcDialog() },
    {
      name: "the dialog was closed and opened again",
      between: () => {
        state().closeQcDialog();
        state().openQcDialog();
      },
    },
    { name: "another layer was chosen", between: () => state().setQcSourceLayer(3) },
    {
      name: "another project was opened with its own QC window",
      between: async () => {
        await state().openProject("/other");
        openWith(null);
      },
    },
  ])("drops a result that arrives after $name", async ({ between }) => {
    const run = deferred<QcResult>();
    bridge()
      .answer("qc_sensor_layer", () => run.promise)
      .answer("project_open", (args: Record<string, unknown>) => ({ dir: args.path, schemaVersion: 2 }))
      .answer("project_recent", [])
      .answer("layer_list", [flight])
      .answer("ui_dialog_memory_get", null);
    openWith(null);
    const outcome = state().runQc();
    await between();
    const before = state().qcDialog;
    run.resolve(qcResult());
    expect(await outcome).toBeNull();
    expect(state().qcDialog?.result ?? null).toBeNull();
    expect(state().qcDialog?.busy ?? false).toBe(false);
    if (before) expect(state().qcDialog?.sourceLayerId).toBe(before.sourceLayerId);
  });

  it("shows the back end's refusal and keeps the window open", async () => {
    const message = "internal: qc: layer 1 has no sensor records";
    bridge().fail("qc_sensor_layer", { kind: "Internal", message });
    openWith(null);
    render(<QcDialog />);
    await click("qc-run");
    expect(state().qcDialog).toStrictEqual({ sourceLayerId: 1, busy: false, error: message, result: null, generatedAt: null });
    expect(textOf("qc-error")).toBe(message);
  });

  it("stays open on Escape, with no close button", async () => {
    openWith(null);
    render(<QcDialog />);
    await press("Escape");
    expect(state().qcDialog).not.toBeNull();
    expect(byLabel("qc-dialog-close")).toBeNull();
  });
});

describe("export", () => {
  it("asks for a path with the layer's file name and sends the result as received", async () => {
    const writing = deferred<null>();
    const received = { ...qcResult(), extraMember: { kept: true } } as QcResult;
    bridge().answer("plugin:dialog|save", "/out/flight_qc.pdf").answer("qc_export_pdf", () => writing.promise);
    openWith(received);
    render(<QcDialog />);
    await click("qc-export-pdf");
    expect(sent(bridge())).toStrictEqual([
      {
        cmd: "plugin:dialog|save",
        args: { options: { defaultPath: "flight_qc.pdf", filters: [{ name: "PDF", extensions: ["pdf"] }] } },
      },
      {
        cmd: "qc_export_pdf",
        args: { result: received, generatedAt: "2026-03-01 09:05:07 UTC+1", outputPath: "/out/flight_qc.pdf" },
      },
    ]);
    expect(textOf("qc-export-pdf")).toBe("Exporting…");
    expect((byLabel("qc-export-pdf") as HTMLButtonElement).disabled).toBe(true);
    writing.resolve(null);
    await settle();
    expect(textOf("qc-export-pdf")).toBe("Export PDF");
    expect(byLabel("qc-export-error")).toBeNull();
  });

  it("sends nothing when the save dialog is cancelled", async () => {
    bridge().answer("plugin:dialog|save", null);
    openWith(qcResult());
    render(<QcDialog />);
    await click("qc-export-pdf");
    expect(sent(bridge()).map((call) => call.cmd)).toStrictEqual(["plugin:dialog|save"]);
    expect(textOf("qc-export-pdf")).toBe("Export PDF");
  });

  it.each([
    { name: "a refusal", rejection: { kind: "Io", message: "io: cannot write /out/flight_qc.pdf" }, shown: "io: cannot write /out/flight_qc.pdf" },
    { name: "a plain text", rejection: "the window went away", shown: "the window went away" },
    { name: "an object without a message", rejection: { code: 3 }, shown: "[object Object]" },
  ])("shows $name in the export error line, and clears it on the next export", async ({ rejection, shown }) => {
    bridge().answer("plugin:dialog|save", "/out/flight_qc.pdf").fail("qc_export_pdf", rejection);
    openWith(qcResult());
    render(<QcDialog />);
    await click("qc-export-pdf");
    expect(textOf("qc-export-error")).toBe(shown);
    expect(byLabel("qc-export-error")?.getAttribute("role")).toBe("alert");
    expect((byLabel("qc-export-pdf") as HTMLButtonElement).disabled).toBe(false);
    bridge().answer("plugin:dialog|save", null);
    await click("qc-export-pdf");
    expect(byLabel("qc-export-error")).toBeNull();
  });
});
