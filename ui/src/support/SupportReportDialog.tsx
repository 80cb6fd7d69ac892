// "Ask support": the contact, a subject, the message and what to attach.
// The name and e-mail are remembered in the web view's local storage.
import { useState } from "react";
import { ModalWindow } from "../app/ModalWindow";
import { type MessageKey, translate } from "../i18n";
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

// A field's label is "support-<field>"; its caption and placeholder are
// the catalogue's "<field>Label" and "<field>Placeholder".
interface TextFieldProps {
  field: "name" | "email" | "subject";
  value: string;
  onChange(value: string): void;
}

function TextField({ field, value, onChange }: TextFieldProps) {
  return (
    <label className="support-field">
      <span>{translate(`supportReportDialog.${field}Label`)}</span>
      <input
        type={field === "email" ? "email" : "text"}
        aria-label={`support-${field}`}
        placeholder={translate(`supportReportDialog.${field}Placeholder`)}
        value={value}
        onChange={(event) => onChange(event.target.value)}
      />
    </label>
  );
}

interface CheckFieldProps {
  label: string;
  text: MessageKey;
  checked: boolean;
  onChange(checked: boolean): void;
}

function CheckField({ label, text, checked, onChange }: CheckFieldProps) {
  return (
    <label className="form-check">
      <input type="checkbox" aria-label={label} checked={checked} onChange={(event) => onChange(event.target.checked)} />
      {translate(text)}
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
        <TextField field="name" value={name} onChange={setName} />
        <TextField field="email" value={email} onChange={setEmail} />
      </div>
      <TextField field="subject" value={subject} onChange={setSubject} />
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
      <CheckField
        label="support-include-screenshot"
        text="supportReportDialog.includeScreenshot"
        checked={includeScreenshot}
        onChange={setIncludeScreenshot}
      />
      <CheckField
        label="support-include-database"
        text="supportReportDialog.includeDatabase"
        checked={includeDatabase}
        onChange={setIncludeDatabase}
      />
    </ModalWindow>
  );
}
