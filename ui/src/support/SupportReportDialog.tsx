// "Ask support": the contact, a subject, the message and what to attach.
// The name and e-mail are remembered in the web view's local storage.
import { useState } from "react";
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

interface TextFieldProps {
  label: string;
  kind: "text" | "email";
  text: string;
  placeholder: string;
  value: string;
  onChange(value: string): void;
}

function TextField({ label, kind, text, placeholder, value, onChange }: TextFieldProps) {
  return (
    <label className="support-field">
      <span>{text}</span>
      <input
        type={kind}
        aria-label={label}
        placeholder={placeholder}
        value={value}
        onChange={(event) => onChange(event.target.value)}
      />
    </label>
  );
}

function SupportWindow() {
  const [name, setName] = useState(() => readStored(CONTACT_NAME_KEY));
  const [email, setEmail] = useState(() => readStored(CONTACT_EMAIL_KEY));
  const [subject, setSubject] = useState("");
  const [message, setMessage] = useState("");
  const [includeScreenshot, setIncludeScreenshot] = useState(true);
  const [includeDatabase, setIncludeDatabase] = useState(false);
  const actions = AppStore.getState();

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
        <TextField
          label="support-name"
          kind="text"
          text={translate("supportReportDialog.nameLabel")}
          placeholder={translate("supportReportDialog.namePlaceholder")}
          value={name}
          onChange={setName}
        />
        <TextField
          label="support-email"
          kind="email"
          text={translate("supportReportDialog.emailLabel")}
          placeholder={translate("supportReportDialog.emailPlaceholder")}
          value={email}
          onChange={setEmail}
        />
      </div>
      <TextField
        label="support-subject"
        kind="text"
        text={translate("supportReportDialog.subjectLabel")}
        placeholder={translate("supportReportDialog.subjectPlaceholder")}
        value={subject}
        onChange={setSubject}
      />
      <label className="support-field">
        <span>{translate("supportReportDialog.messageLabel")}</span>
        <textarea
          rows={6}
          aria-label="support-message"
          placeholder={translate("supportReportDialog.messagePlaceholder")}
          value={message}
          onChange={(event) => setMessage(event.target.value)}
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
