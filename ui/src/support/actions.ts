// The support request: a ticket to the issue tracker, and, when that fails
// and the user agrees, the same diagnostics saved as a ZIP. Nothing the
// user typed or chose goes into activity records or analytics.
import * as api from "../api";
import { normaliseError } from "../errors";
import { localClock, localDay, translate } from "../i18n";
import { runForegroundJob } from "../jobs/table";
import type { StoreApi } from "../store/createStore";
import type { AppState } from "../store/state";

export interface SupportActions {
  buildSupportReport(
    requestText: string,
    contactName: string,
    contactEmail: string,
    subject: string,
    includeScreenshot: boolean,
    includeDatabase: boolean,
  ): Promise<void>;
}

// Long enough for the closed window to be gone from the screen.
export const SCREENSHOT_DELAY_MS = 200;

// "korvel-support-YYYY-MM-DD_HH-MM-SS.zip" in local time.
export function supportArchiveName(now: Date): string {
  return `korvel-support-${localDay(now)}_${localClock(now, "-")}.zip`;
}

async function screenshot(): Promise<string | null> {
  await new Promise((resolve) => setTimeout(resolve, SCREENSHOT_DELAY_MS));
  try {
    return await api.captureAppWindow();
  } catch (error) {
    console.warn("support report: screenshot capture failed", error);
    return null;
  }
}

export function supportActions(store: StoreApi<AppState>): SupportActions {
  const get = store.getState;

  async function saveArchive(request: Omit<api.SupportReportRequest, "outputPath">): Promise<void> {
    const outputPath = await api.saveDialog({
      defaultPath: supportArchiveName(new Date()),
      filters: [{ name: translate("supportReportDialog.zipFilter"), extensions: ["zip"] }],
    });
    if (!outputPath) return;
    await runForegroundJob(store, translate("jobs.buildingSupportReport"), () =>
      api.supportReport({ outputPath, ...request }),
    );
    try {
      await api.revealItemInDir(outputPath);
    } catch (error) {
      console.warn("support report: reveal in folder failed", error);
    }
    await get().requestConfirm({
      title: translate("supportReportDialog.savedTitle"),
      message: translate("supportReportDialog.savedEmailNote"),
      confirmLabel: translate("common.ok"),
    });
  }

  return {
    async buildSupportReport(requestText, contactName, contactEmail, subject, includeScreenshot, includeDatabase) {
      const screenshotPngBase64 = includeScreenshot ? await screenshot() : null;
      let issueKey: string | null;
      try {
        const sent = await runForegroundJob(store, translate("jobs.submittingSupport"), () =>
          api.supportSubmitTicket({ screenshotPngBase64, requestText, contactName, contactEmail, subject, includeDatabase }),
        );
        issueKey = sent.issueKey;
      } catch (failure) {
        const error = normaliseError(failure);
        console.warn("support: ticket submit failed", error);
        const save = await get().requestConfirm({
          title: translate("supportReportDialog.failedTitle"),
          message: translate("supportReportDialog.failedAskSave", { error: error.message }),
          confirmLabel: translate("supportReportDialog.saveZip"),
        });
        if (!save) return;
        try {
          await saveArchive({ screenshotPngBase64, requestText, contactName, contactEmail, includeDatabase });
        } catch (zipFailure) {
          store.setState({ lastError: normaliseError(zipFailure) });
        }
        return;
      }
      await get().requestConfirm({
        title: translate("supportReportDialog.sentTitle"),
        message: issueKey
          ? translate("supportReportDialog.sentWithKey", { key: issueKey })
          : translate("supportReportDialog.sent"),
        confirmLabel: translate("common.ok"),
      });
    },
  };
}
