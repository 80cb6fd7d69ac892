// "Ask support": the contact, a subject, the message and what to attach.
// The name and e-mail are remembered in the web view's local storage.
import { type ChangeEvent, useState } from "react";
import { ModalWindow } from "../app/ModalWindow";
import { translate } from "../i18n";
import { AppStore } from "../store";

export const CONTACT_NAME_KEY = "korv.support.contactName";
export const CONTACT_EMAIL_KEY = "korv.support.contactEmail";

// Storage never fails visibly: missing or unavailable reads as empty, a
// failed write is dropped.
function readStored(key: string): string {
  try {
    return window.localStorage.getItem(key) ?? "";
  } catch {
    return "";
  }
}

function writeStored(key: string, value: string): void {
  try {
    window.localStorage.setItem(key, value);
  } catch {
    // nothing to do: the fields start empty next time
  }
}

export function SupportReportDialog() {
  const open = AppStore((state) => state.supportReportOpen);
  return open ? <SupportWindow /> : null;
}

function SupportWindow() {
  const [name, setName] = useState(() => readStored(CONTACT_NAME_KEY));
  const [email, setEmail] = useState(() => readStored(CONTACT_EMAIL_KEY));
  const [subject, setSubject] = useState("");
  const [message, setMessage] = useState("");
  const [includeScreenshot, setIncludeScreenshot] = useState(true);
  const [includeDatabase, setIncludeDatabase] = useState(false);
  const actions = AppStore.getState();
  const text = (set: (value: string) => void) => (event: ChangeEvent<HTMLInputElement | HTMLTextAreaElement>) =>
    set(event.target.value);

  const send = () => {
    const contactName = name.trim();
    const contactEmail = email.trim();
    writeStored(CONTACT_NAME_KEY, contactName);
    writeStored(CONTACT_EMAIL_KEY, contactEmail);
    actions.closeSupportReportDialog();
    void actions.buildSupportReport(message, contactName, contactEmail, subject.trim(), includeScreenshot, includeDatabase);
  };

  const footer = (
    <>
      <button type="button" aria-label="support-cancel" onClick={() => actions.closeSupportReportDialog()}>
        {translate("common.cancel")}
      </button>
      <button type="button" className="primary" aria-label="support-create" onClick={send}>
        {translate("supportReportDialog.create")}
      </button>
    </>
  );
  return (
    <ModalWindow
      dialog="support"
      label="support-report-dialog"
      title={translate("supportReportDialog.title")}
      className="support-window"
      footer={footer}
    >
      <p className="form-hint">{translate("supportReportDialog.intro")}</p>
      <div className="support-contact">
        <label className="support-field">
          <span>{translate("supportReportDialog.nameLabel")}</span>
          <input
            type="text"
            aria-label="support-name"
            placeholder={translate("supportReportDialog.namePlaceholder")}
            value={name}
            onChange={text(setName)}
          />
        </label>
        <label className="support-field">
          <span>{translate("supportReportDialog.emailLabel")}</span>
          <input
            type="email"
            aria-label="support-email"
            placeholder={translate("supportReportDialog.emailPlaceholder")}
            value={email}
            onChange={text(setEmail)}
          />
        </label>
      </div>
      <label className="support-field">
        <span>{translate("supportReportDialog.subjectLabel")}</span>
        <input
          type="text"
          aria-label="support-subject"
          placeholder={translate("supportReportDialog.subjectPlaceholder")}
          value={subject}
          onChange={text(setSubject)}
        />
      </label>
      <label className="support-field">
        <span>{translate("supportReportDialog.messageLabel")}</span>
        <textarea
          rows={6}
          aria-label="support-message"
          placeholder={translate("supportReportDialog.messagePlaceholder")}
          value={message}
          onChange={text(setMessage)}
        />
      </label>
      <p className="form-hint">{translate("supportReportDialog.logsNote")}</p>
      <label className="form-check">
        <input
          type="checkbox"
          aria-label="support-include-screenshot"
          checked={includeScreenshot}
          onChange={(event) => setIncludeScreenshot(event.target.checked)}
        />
        {translate("supportReportDialog.includeScreenshot")}
      </label>
      <label className="form-check">
        <input
          type="checkbox"
          aria-label="support-include-database"
          checked={includeDatabase}
          onChange={(event) => setIncludeDatabase(event.target.checked)}
        />
        {translate("supportReportDialog.includeDatabase")}
      </label>
    </ModalWindow>
  );
}
