// @vitest-environment jsdom
// The support request: its fields and their memory, the ticket, the ZIP
// road when the ticket fails, and what never reaches analytics.
import { act } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { installClickAnalytics } from "../../src/analytics";
import { ConfirmDialog } from "../../src/prompts";
import { AppStore } from "../../src/store";
import { SupportReportDialog } from "../../src/support";
import { advance, flush, tap, useFakeTimeouts } from "./dialog_testing";
import { deferred, sent, useStoreFixture } from "./store_testing";
import { byLabel, render, textOf } from "./view_testing";

const fixture = useStoreFixture();
const bridge = () => fixture.bridge();
const state = () => AppStore.getState();
const address = process.env.KORV_SUPPORT_ADDRESS ?? "support@ostrel.com";

afterEach(() => {
  localStorage.clear();
  vi.restoreAllMocks();
});

const field = (label: string) => byLabel(label) as HTMLInputElement;

function typeInto(label: string, text: string): void {
  const element = byLabel(label)!;
  const prototype = element instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
  const setter = Object.getOwnPropertyDescriptor(prototype, "value")!.set!;
  act(() => {
    setter.call(element, text);
    element.dispatchEvent(new Event("input", { bubbles: true }));
  });
}

async function openSupport(): Promise<void> {
  render(
    <>
      <SupportReportDialog />
      <ConfirmDialog />
    </>,
  );
  act(() => state().openSupportReportDialog());
  await flush();
}

interface Fields {
  name?: string;
  email?: string;
  subject?: string;
  message?: string;
  screenshot?: boolean;
  database?: boolean;
}

// Fills the window, presses "support-create" and lets the screenshot's
// wait pass.
async function send(fields: Fields = {}): Promise<void> {
  await openSupport();
  if (fields.name !== undefined) typeInto("support-name", fields.name);
  if (fields.email !== undefined) typeInto("support-email", fields.email);
  if (fields.subject !== undefined) typeInto("support-subject", fields.subject);
  if (fields.message !== undefined) typeInto("support-message", fields.message);
  if (fields.screenshot === false) await tap("support-include-screenshot");
  if (fields.database === true) await tap("support-include-database");
  await tap("support-create");
  await advance(200);
}

const failure = { kind: "Io", message: "io: timed out" };
const confirmText = () => [byLabel("confirm-dialog")?.querySelector(".modal-title")?.textContent, textOf("confirm-dialog")?.replace(/^.*?×/, "")];

describe("support request fields", () => {
  it("fills name and e-mail from local storage, starts subject and message empty, and stores the trimmed contact", async () => {
    localStorage.setItem("korv.support.contactName", "Bo");
    localStorage.setItem("korv.support.contactEmail", "bo@example.org");
    useFakeTimeouts();
    bridge().answer("capture_app_window", "PNG").answer("support_submit_ticket", { issueKey: null });
    await openSupport();
    expect(["support-name", "support-email", "support-subject", "support-message"].map((label) => field(label).value)).toStrictEqual([
      "Bo",
      "bo@example.org",
      "",
      "",
    ]);
    expect([field("support-email").placeholder, field("support-include-screenshot").checked, field("support-include-database").checked]).toStrictEqual([
      "name@example.com",
      true,
      false,
    ]);
    typeInto("support-name", "  Ann  ");
    typeInto("support-email", " ann@example.org ");
    typeInto("support-subject", "first");
    await tap("support-create");
    expect([localStorage.getItem("korv.support.contactName"), localStorage.getItem("korv.support.contactEmail")]).toStrictEqual(["Ann", "ann@example.org"]);
    await advance(200);
    await tap("confirm-ok");
    act(() => state().openSupportReportDialog());
    expect(["support-name", "support-email", "support-subject"].map((label) => field(label).value)).toStrictEqual(["Ann", "ann@example.org", ""]);
  });

  it("reads a throwing storage as empty and survives a failing write, with no error", async () => {
    vi.spyOn(Storage.prototype, "getItem").mockImplementation(() => {
      throw new DOMException("blocked", "SecurityError");
    });
    vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
      throw new DOMException("full", "QuotaExceededError");
    });
    useFakeTimeouts();
    bridge().answer("capture_app_window", "PNG").answer("support_submit_ticket", { issueKey: null });
    await openSupport();
    expect([field("support-name").value, field("support-email").value]).toStrictEqual(["", ""]);
    await tap("support-create");
    await advance(200);
    expect(bridge().callsOf("support_submit_ticket")).toHaveLength(1);
    expect(state().lastError).toBeNull();
    expect(fixture.warnings()).toStrictEqual([]);
  });
});

describe("sending the request", () => {
  it.each([
    { name: "with a screenshot", screenshot: true, capture: "PNG64", expected: "PNG64", commands: ["capture_app_window", "support_submit_ticket"], warning: null },
    { name: "screenshot unticked", screenshot: false, capture: "PNG64", expected: null, commands: ["support_submit_ticket"], warning: null },
    { name: "a failed capture", screenshot: true, capture: null, expected: null, commands: ["capture_app_window", "support_submit_ticket"], warning: "support report: screenshot capture failed" },
  ])("$name", async ({ screenshot, capture, expected, commands, warning }) => {
    useFakeTimeouts();
    if (capture === null) bridge().fail("capture_app_window", { kind: "Internal", message: "no window" });
    else bridge().answer("capture_app_window", capture);
    const ticket = deferred<unknown>();
    bridge().answer("support_submit_ticket", () => ticket.promise).fail("support_report", failure);
    await openSupport();
    typeInto("support-name", " Ann ");
    typeInto("support-subject", "  Map blank  ");
    typeInto("support-message", "  it broke\n");
    if (!screenshot) await tap("support-include-screenshot");
    await tap("support-include-database");
    await tap("support-create");
    expect(byLabel("support-report-dialog")).toBeNull();
    expect(state().supportReportOpen).toBe(false);
    // Only a screenshot waits for the closed window to leave the screen.
    await advance(199);
    expect(sent(bridge()).map((call) => call.cmd)).toStrictEqual(screenshot ? [] : ["support_submit_ticket"]);
    await advance(1);
    expect(sent(bridge()).map((call) => call.cmd)).toStrictEqual(commands);
    expect(bridge().callsOf("support_submit_ticket")[0].args).toStrictEqual({
      screenshotPngBase64: expected,
      requestText: "  it broke\n",
      contactName: "Ann",
      contactEmail: "",
      subject: "Map blank",
      includeDatabase: true,
    });
    expect(Object.values(state().jobs).map((job) => [job.label, job.status])).toStrictEqual([["Sending support request…", "running"]]);
    expect(fixture.warnings().map((call) => call[0])).toStrictEqual(warning === null ? [] : [warning]);
    // The ZIP road carries the same screenshot.
    ticket.reject(failure);
    await flush();
    bridge().answer("plugin:dialog|save", "/tmp/k.zip");
    await tap("confirm-ok");
    expect((bridge().callsOf("support_report")[0].args as { screenshotPngBase64: unknown }).screenshotPngBase64).toBe(expected);
  });
});

describe("ticket outcomes", () => {
  it.each([
    { name: "a key", answer: { issueKey: "SUP-12" }, message: "Your support request has been filed as SUP-12. Thank you — we'll get back to you by email." },
    { name: "no key", answer: { issueKey: null }, message: "Your support request has been sent. Thank you — we'll get back to you by email." },
  ])("a ticket with $name is confirmed", async ({ answer, message }) => {
    useFakeTimeouts();
    bridge().answer("capture_app_window", "PNG").answer("support_submit_ticket", answer);
    await send();
    expect(confirmText()).toStrictEqual(["Request sent", message + "CancelOK"]);
    expect(textOf("confirm-ok")).toBe("OK");
    await tap("confirm-ok");
    expect(sent(bridge()).map((call) => call.cmd)).toStrictEqual(["capture_app_window", "support_submit_ticket"]);
  });

  const zipRequest = { outputPath: "/home/u/korvel-support.zip", screenshotPngBase64: "PNG", requestText: "M", contactName: "N", contactEmail: "e@x", includeDatabase: false };
  it.each([
    { name: "declined", accept: false, path: undefined, report: "ok", reveal: "ok", after: ["support_submit_ticket"], toast: null, warnings: ["support: ticket submit failed"], end: null },
    { name: "the save dialog cancelled", accept: true, path: null, report: "ok", reveal: "ok", after: ["support_submit_ticket", "plugin:dialog|save"], toast: null, warnings: ["support: ticket submit failed"], end: null },
    { name: "saved and shown", accept: true, path: zipRequest.outputPath, report: "ok", reveal: "ok", after: ["support_submit_ticket", "plugin:dialog|save", "support_report", "plugin:opener|reveal_item_in_dir"], toast: null, warnings: ["support: ticket submit failed"], end: "Diagnostics saved" },
    { name: "a failed reveal", accept: true, path: zipRequest.outputPath, report: "ok", reveal: "fail", after: ["support_submit_ticket", "plugin:dialog|save", "support_report", "plugin:opener|reveal_item_in_dir"], toast: null, warnings: ["support: ticket submit failed", "support report: reveal in folder failed"], end: "Diagnostics saved" },
    { name: "a failed archive", accept: true, path: zipRequest.outputPath, report: "fail", reveal: "ok", after: ["support_submit_ticket", "plugin:dialog|save", "support_report"], toast: { kind: "Io", message: "io: disk full" }, warnings: ["support: ticket submit failed"], end: null },
  ])("a failed ticket offers the ZIP: $name", async ({ accept, path, report, reveal, after, toast, warnings, end }) => {
    useFakeTimeouts();
    vi.setSystemTime(new Date(2026, 2, 1, 9, 5, 7));
    bridge().answer("capture_app_window", "PNG").fail("support_submit_ticket", failure);
    if (path !== undefined) bridge().answer("plugin:dialog|save", path);
    if (report === "ok") bridge().answer("support_report", { path, bytes: 10 });
    else bridge().fail("support_report", { kind: "Io", message: "io: disk full" });
    if (reveal === "ok") bridge().answer("plugin:opener|reveal_item_in_dir", null);
    else bridge().fail("plugin:opener|reveal_item_in_dir", "no file manager");
    await send({ name: "N", email: "e@x", message: "M" });
    expect(confirmText()).toStrictEqual([
      "Couldn't send request",
      `We couldn't send your support request: io: timed out\n\nWould you like to save the diagnostics as a ZIP to email to ${address} instead?CancelSave as ZIP…`,
    ]);
    await tap(accept ? "confirm-ok" : "confirm-cancel");
    expect(sent(bridge()).map((call) => call.cmd).slice(1)).toStrictEqual(after);
    if (path !== undefined) {
      expect(bridge().callsOf("plugin:dialog|save")[0].args).toStrictEqual({
        options: { defaultPath: "korvel-support-2026-03-01_09-05-07.zip", filters: [{ name: "ZIP archive", extensions: ["zip"] }] },
      });
    }
    if (after.includes("support_report")) {
      expect(bridge().callsOf("support_report")[0].args).toStrictEqual(zipRequest);
    }
    if (report === "ok" && path) {
      expect(Object.values(state().jobs).map((job) => [job.label, job.status])).toContainEqual(["Building support request…", "done"]);
    }
    if (after.includes("plugin:opener|reveal_item_in_dir")) {
      expect(bridge().callsOf("plugin:opener|reveal_item_in_dir")[0].args).toStrictEqual({ paths: [zipRequest.outputPath] });
    }
    expect(fixture.warnings().map((call) => call[0])).toStrictEqual(warnings);
    expect(state().lastError).toStrictEqual(toast);
    if (end === null) expect(byLabel("confirm-dialog")).toBeNull();
    else expect(confirmText()).toStrictEqual([end, `The diagnostics package was saved. Please email it to ${address}.CancelOK`]);
    expect(state().activeForegroundId).toBeNull();
  });
});

describe("support privacy and replacement", () => {
  it("sends no field, screenshot or path to analytics or activity, and only fixed button names and one error", async () => {
    installClickAnalytics();
    useFakeTimeouts();
    const secrets = ["Zed Q", "zed@example.org", "S-77", "M-77", "/srv/zed-secret/x.zip", "SECRETPNG"];
    bridge()
      .answer("capture_app_window", "SECRETPNG")
      .fail("support_submit_ticket", failure)
      .answer("plugin:dialog|save", "/srv/zed-secret/x.zip")
      .answer("support_report", { path: "/srv/zed-secret/x.zip", bytes: 10 })
      .answer("plugin:opener|reveal_item_in_dir", null);
    await send({ name: "Zed Q", email: "zed@example.org", subject: "S-77", message: "M-77", database: true });
    await tap("confirm-ok");
    await tap("confirm-ok");
    expect(bridge().callsOf("support_report")).toHaveLength(1);
    const reported = bridge().calls.filter((call) => call.cmd === "analytics_event" || call.cmd === "record_activity");
    const text = JSON.stringify(reported);
    expect(secrets.filter((secret) => text.includes(secret))).toStrictEqual([]);
    expect(bridge().callsOf("record_activity")).toStrictEqual([]);
    expect(bridge().callsOf("analytics_event").map((call) => call.args)).toStrictEqual([
      { name: "button pressed", props: { button: "support-create" } },
      { name: "error", props: { error: "Io: io: timed out" } },
      { name: "button pressed", props: { button: "confirm-ok" } },
      { name: "button pressed", props: { button: "confirm-ok" } },
    ]);
  });

  it("ends the road when another confirmation replaces the ZIP question", async () => {
    useFakeTimeouts();
    bridge().answer("capture_app_window", "PNG").fail("support_submit_ticket", failure).answer("plugin:dialog|save", "/tmp/x.zip");
    await send();
    expect(confirmText()[0]).toBe("Couldn't send request");
    act(() => void state().requestConfirm({ title: "Other", message: "other question" }));
    await flush();
    expect(confirmText()[0]).toBe("Other");
    await tap("confirm-ok");
    expect(bridge().callsOf("plugin:dialog|save")).toStrictEqual([]);
    expect(Object.values(state().jobs).filter((job) => job.status === "running")).toStrictEqual([]);
    expect(state().activeForegroundId).toBeNull();
  });
});
