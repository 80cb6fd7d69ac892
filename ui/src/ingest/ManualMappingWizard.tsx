// "Manual column mapping": the columns of a CSV file that no template
// knows, assigned to the slots of a mapping, optionally saved as a user
// template so that the next file of that shape matches by itself.
import { useRef, useState } from "react";
import type { ColumnTime, ManualMapping } from "../api";
import { ModalWindow } from "../app/ModalWindow";
import { FormRow } from "../analysis/form";
import { type MessageKey, translate } from "../i18n";
import { AppStore, type WizardState } from "../store";
import { fileNameOf } from "./kinds";

const DEFAULT_DATE_FORMAT = "yyyy-MM-dd";
const DEFAULT_TIME_FORMAT = "HH:mm:ss";

// The first header, in file order, holding the first candidate that any
// header holds; empty when none does.
export function guessHeader(headers: readonly string[], candidates: readonly string[]): string {
  for (const candidate of candidates) {
    const hit = headers.find((header) => header.toLowerCase().includes(candidate));
    if (hit !== undefined) return hit;
  }
  return "";
}

type HeaderField = "latitude" | "longitude" | "date" | "time" | "primaryValue" | "windSpeed" | "windDirection" | "height";

const candidates: Record<HeaderField, readonly string[]> = {
  latitude: ["latitude", "lat"],
  longitude: ["longitude", "lon", "lng"],
  date: ["date", "timestamp", "utc"],
  time: ["time"],
  primaryValue: ["methane", "ch4", "value"],
  windSpeed: ["wind_speed", "speed"],
  windDirection: ["wind_direction", "direction"],
  height: ["height"],
};

export interface WizardForm {
  headers: Record<HeaderField, string>;
  dateFormat: string;
  timeFormat: string;
  templateName: string;
  matchRegex: string;
}

export function initialForm(wizard: WizardState): WizardForm {
  const guess = (field: HeaderField) => guessHeader(wizard.headers, candidates[field]);
  const fields = Object.keys(candidates) as HeaderField[];
  return {
    headers: Object.fromEntries(fields.map((field) => [field, guess(field)])) as Record<HeaderField, string>,
    dateFormat: DEFAULT_DATE_FORMAT,
    timeFormat: DEFAULT_TIME_FORMAT,
    templateName: "",
    matchRegex: wizard.suggestedRegex,
  };
}

function isSensor(wizard: WizardState): boolean {
  return wizard.layerKind === "sensor";
}

export function canIngest(wizard: WizardState, form: WizardForm): boolean {
  const { latitude, longitude, windSpeed, windDirection } = form.headers;
  if (latitude === "" || longitude === "") return false;
  return isSensor(wizard) || (windSpeed !== "" && windDirection !== "");
}

const orNull = (header: string) => (header === "" ? null : header);

function columnTime(header: string, format: string, fallback: string): ColumnTime | null {
  return header === "" ? null : { header, format: format === "" ? fallback : format };
}

export function mappingOf(wizard: WizardState, form: WizardForm): ManualMapping {
  const { headers } = form;
  const sensor = isSensor(wizard);
  return {
    layerKind: wizard.layerKind,
    latitude: headers.latitude,
    longitude: headers.longitude,
    date: columnTime(headers.date, form.dateFormat, DEFAULT_DATE_FORMAT),
    time: columnTime(headers.time, form.timeFormat, DEFAULT_TIME_FORMAT),
    altitude: null,
    pitch: null,
    roll: null,
    heading: null,
    groundSpeed: null,
    windSpeed: sensor ? null : orNull(headers.windSpeed),
    windDirection: sensor ? null : orNull(headers.windDirection),
    windHeight: sensor ? null : orNull(headers.height),
    primaryValue: sensor ? orNull(headers.primaryValue) : null,
  };
}

// "slot-" and the label's letters in lower case: "Wind speed *" gives
// "slot-windspeed".
export function slotName(label: string): string {
  return `slot-${label.replace(/[^A-Za-z]/g, "").toLowerCase()}`;
}

interface SlotProps {
  label: MessageKey;
  field: HeaderField;
  required: boolean;
  form: WizardForm;
  headers: readonly string[];
  onChange(field: HeaderField, header: string): void;
}

function SlotSelect({ label, field, required, form, headers, onChange }: SlotProps) {
  const text = translate(label);
  return (
    <select aria-label={slotName(text)} value={form.headers[field]} onChange={(event) => onChange(field, event.target.value)}>
      {!required && <option value="">{translate("manualMappingWizard.noneOption")}</option>}
      {required && form.headers[field] === "" && <option value="" disabled hidden />}
      {headers.map((header, index) => (
        <option key={`${String(index)}:${header}`} value={header}>
          {header}
        </option>
      ))}
    </select>
  );
}

export function ManualMappingWizard() {
  const wizard = AppStore((state) => state.wizard);
  const [held, setHeld] = useState<{ wizard: WizardState | null; form: WizardForm | null }>({ wizard: null, form: null });
  const [sending, setSending] = useState(false);
  const inFlight = useRef(false);
  if (!wizard) return null;
  // A new record starts a new form.
  const form = held.wizard === wizard && held.form ? held.form : initialForm(wizard);
  const update = (patch: Partial<WizardForm>) => setHeld({ wizard, form: { ...form, ...patch } });
  const setHeader = (field: HeaderField, header: string) => update({ headers: { ...form.headers, [field]: header } });
  const close = () => AppStore.getState().closeWizard();

  async function ingest() {
    if (!wizard || inFlight.current || !canIngest(wizard, form)) return;
    inFlight.current = true;
    setSending(true);
    const name = form.templateName.trim();
    try {
      await AppStore.getState().submitManualIngest(mappingOf(wizard, form), form.matchRegex, name === "" ? null : name);
    } finally {
      inFlight.current = false;
      setSending(false);
    }
  }

  const slot = (label: MessageKey, field: HeaderField, required: boolean) => (
    <FormRow label={translate(label)}>
      <SlotSelect label={label} field={field} required={required} form={form} headers={wizard.headers} onChange={setHeader} />
    </FormRow>
  );
  const timeSlot = (label: MessageKey, field: "date" | "time", format: string, placeholder: string) => {
    const name = slotName(translate(label));
    return (
      <FormRow label={translate(label)}>
        <span className="wizard-time">
          <SlotSelect label={label} field={field} required={false} form={form} headers={wizard.headers} onChange={setHeader} />
          <input
            type="text"
            className="wizard-format"
            aria-label={`${name}-format`}
            placeholder={placeholder}
            value={format}
            disabled={form.headers[field] === ""}
            onChange={(event) => update(field === "date" ? { dateFormat: event.target.value } : { timeFormat: event.target.value })}
          />
        </span>
      </FormRow>
    );
  };

  const closeButton = (
    <button type="button" className="modal-close" aria-label="close-wizard" onClick={close}>
      ×
    </button>
  );
  const footer = (
    <>
      <button type="button" onClick={close}>
        {translate("common.cancel")}
      </button>
      <button
        type="button"
        className="primary"
        aria-label="run-manual-ingest"
        disabled={sending || !canIngest(wizard, form)}
        onClick={() => void ingest()}
      >
        {translate("manualMappingWizard.ingest")}
      </button>
    </>
  );

  return (
    <ModalWindow
      dialog="wizard"
      label="manual-mapping-wizard"
      title={translate("manualMappingWizard.title")}
      className="wizard-window"
      headerExtra={closeButton}
      footer={footer}
    >
      <p className="form-hint">
        {translate("manualMappingWizard.introBefore")}
        <code>{fileNameOf(wizard.csvPath)}</code>
        {translate("manualMappingWizard.introAfter")}
      </p>
      {slot("manualMappingWizard.latitudeLabel", "latitude", true)}
      {slot("manualMappingWizard.longitudeLabel", "longitude", true)}
      {timeSlot("manualMappingWizard.dateLabel", "date", form.dateFormat, DEFAULT_DATE_FORMAT)}
      {timeSlot("manualMappingWizard.timeLabel", "time", form.timeFormat, DEFAULT_TIME_FORMAT)}
      {isSensor(wizard) ? (
        slot("manualMappingWizard.primaryValueLabel", "primaryValue", false)
      ) : (
        <>
          {slot("manualMappingWizard.windSpeedLabel", "windSpeed", true)}
          {slot("manualMappingWizard.windDirectionLabel", "windDirection", true)}
          {slot("manualMappingWizard.heightLabel", "height", false)}
        </>
      )}
      <fieldset className="wizard-template">
        <legend>{translate("manualMappingWizard.saveAsTemplateLegend")}</legend>
        <FormRow label={translate("manualMappingWizard.templateNameLabel")}>
          <input
            type="text"
            aria-label="save-as-template-name"
            placeholder={translate("manualMappingWizard.templateNamePlaceholder")}
            value={form.templateName}
            onChange={(event) => update({ templateName: event.target.value })}
          />
        </FormRow>
        <FormRow label={translate("manualMappingWizard.matchRegexLabel")}>
          <input
            type="text"
            aria-label="match-regex"
            className="wizard-format"
            value={form.matchRegex}
            onChange={(event) => update({ matchRegex: event.target.value })}
          />
        </FormRow>
      </fieldset>
    </ModalWindow>
  );
}
