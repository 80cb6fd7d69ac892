// The pieces every analysis dialog is made of: its window, the layer
// selects, the "Advanced" toggle and the number fields that hold a run's
// optional overrides.
import type { ChangeEvent, ReactNode } from "react";
import type { LayerSummary } from "../api";
import { type DialogName } from "../app/dialogKeys";
import { ModalWindow } from "../app/ModalWindow";
import { type MessageKey, formatNumber, translate } from "../i18n";
import { AppStore } from "../store";

export interface AnalysisWindowProps {
  dialog: DialogName;
  label: string;
  title: string;
  footer: ReactNode;
  children: ReactNode;
}

export function AnalysisWindow({ dialog, label, title, footer, children }: AnalysisWindowProps) {
  return (
    <ModalWindow dialog={dialog} label={label} title={title} className="leak-window" footer={footer}>
      {children}
    </ModalWindow>
  );
}

export interface FormRowProps {
  label: string;
  children: ReactNode;
}

export function FormRow({ label, children }: FormRowProps) {
  return (
    <label className="form-row">
      <span>{label}</span>
      {children}
    </label>
  );
}

function selectedId(event: ChangeEvent<HTMLSelectElement>): number | null {
  return event.target.value === "" ? null : Number(event.target.value);
}

export interface SourceLayerSelectProps {
  ariaLabel: string;
  // The first entry, which cannot be chosen, e.g. "Pick a sensor layer…".
  placeholder: string;
  layers: readonly LayerSummary[];
  value: number | null;
  disabled?: boolean;
  // An entry's text; "name (1,234 rows)" unless given.
  entryText?: (layer: LayerSummary) => string;
  onChange(id: number | null): void;
}

const withRows = (layer: LayerSummary) =>
  translate("analysisForm.layerWithRows", { name: layer.name, rows: formatNumber(layer.rowCount) });

// One entry per layer, "name (1,234 rows)".
export function SourceLayerSelect({
  ariaLabel,
  placeholder,
  layers,
  value,
  disabled = false,
  entryText = withRows,
  onChange,
}: SourceLayerSelectProps) {
  return (
    <select
      aria-label={ariaLabel}
      value={value ?? ""}
      disabled={disabled}
      onChange={(event) => onChange(selectedId(event))}
    >
      <option value="" disabled>
        {placeholder}
      </option>
      {layers.map((layer) => (
        <option key={layer.id} value={layer.id}>
          {entryText(layer)}
        </option>
      ))}
    </select>
  );
}

export interface OptionalLayerSelectProps {
  ariaLabel: string;
  // The entry that stands for no layer.
  noneLabel: string;
  layers: readonly LayerSummary[];
  value: number | null;
  onChange(id: number | null): void;
}

export function OptionalLayerSelect({ ariaLabel, noneLabel, layers, value, onChange }: OptionalLayerSelectProps) {
  return (
    <select aria-label={ariaLabel} value={value ?? ""} onChange={(event) => onChange(selectedId(event))}>
      <option value="">{noneLabel}</option>
      {layers.map((layer) => (
        <option key={layer.id} value={layer.id}>
          {layer.name}
        </option>
      ))}
    </select>
  );
}

export interface AdvancedToggleProps {
  ariaLabel: string;
  expanded: boolean;
  // "▾ Advanced" and "▸ Advanced".
  expandedText: string;
  collapsedText: string;
  onToggle(): void;
}

export function AdvancedToggle({ ariaLabel, expanded, expandedText, collapsedText, onToggle }: AdvancedToggleProps) {
  return (
    <button type="button" className="advanced-toggle" aria-label={ariaLabel} aria-expanded={expanded} onClick={onToggle}>
      {expanded ? expandedText : collapsedText}
    </button>
  );
}

// A field's text as an override: trimmed, empty or not a finite number
// gives none; a count is rounded (halves upward) and at least 1.
export function readOverride(text: string, count = false): number | undefined {
  const trimmed = text.trim();
  if (trimmed === "") return undefined;
  const value = Number(trimmed);
  if (!Number.isFinite(value)) return undefined;
  return count ? Math.max(1, Math.round(value)) : value;
}

export interface OverrideFieldProps {
  ariaLabel: string;
  label: string;
  // The value the back end takes while the field is empty.
  placeholder: string;
  value: number | undefined;
  count?: boolean;
  onChange(value: number | undefined): void;
}

export function OverrideField({ ariaLabel, label, placeholder, value, count = false, onChange }: OverrideFieldProps) {
  return (
    <FormRow label={label}>
      <input
        type="number"
        step="any"
        aria-label={ariaLabel}
        placeholder={placeholder}
        value={value === undefined ? "" : String(value)}
        onChange={(event) => onChange(readOverride(event.target.value, count))}
      />
    </FormRow>
  );
}

// A tuning parameter's box: its label, and the back end's value shown while
// it is empty; a count is kept whole.
export interface ParameterField<K extends string> {
  key: K;
  label: MessageKey;
  placeholder: string;
  count?: boolean;
}

export interface OverrideFieldsProps<K extends string> {
  // Each box is labelled "{prefix}-{key}".
  prefix: string;
  fields: readonly ParameterField<K>[];
  overrides: Partial<Record<K, number>>;
  onChange(patch: Partial<Record<K, number | undefined>>): void;
}

export function OverrideFields<K extends string>({ prefix, fields, overrides, onChange }: OverrideFieldsProps<K>) {
  return fields.map((field) => (
    <OverrideField
      key={field.key}
      ariaLabel={`${prefix}-${field.key}`}
      label={translate(field.label)}
      placeholder={field.placeholder}
      value={overrides[field.key]}
      count={field.count}
      onChange={(value) => onChange({ [field.key]: value } as Partial<Record<K, number | undefined>>)}
    />
  ));
}

export interface OutputNameFieldProps {
  ariaLabel: string;
  label: string;
  placeholder: string;
  value: string;
  onChange(text: string): void;
}

export function OutputNameField({ ariaLabel, label, placeholder, value, onChange }: OutputNameFieldProps) {
  return (
    <FormRow label={label}>
      <input
        type="text"
        aria-label={ariaLabel}
        placeholder={placeholder}
        value={value}
        onChange={(event) => onChange(event.target.value)}
      />
    </FormRow>
  );
}

// The back end's refusal, word for word.
export function ErrorLine({ ariaLabel, error }: { ariaLabel: string; error: string | null }) {
  if (error === null) return null;
  return (
    <div className="dialog-error" role="alert" aria-label={ariaLabel}>
      {error}
    </div>
  );
}

export interface RunButtonsProps {
  runLabel: string;
  busy: boolean;
  // False while something the run needs is missing.
  canRun: boolean;
  runText: string;
  runningText: string;
  cancelText?: string;
  onCancel(): void;
  onRun(): void;
}

// "Cancel", disabled while the run is under way, and the run button.
export function RunButtons({ runLabel, busy, canRun, runText, runningText, cancelText, onCancel, onRun }: RunButtonsProps) {
  return (
    <>
      <button type="button" disabled={busy} onClick={onCancel}>
        {cancelText ?? translate("common.cancel")}
      </button>
      <button type="button" className="primary" aria-label={runLabel} disabled={busy || !canRun} onClick={onRun}>
        {busy ? runningText : runText}
      </button>
    </>
  );
}

export interface SensorSourceRowProps {
  label: string;
  ariaLabel: string;
  placeholder: string;
  value: number | null;
  onChange(id: number | null): void;
}

// "Source SENSOR layer" and the project's sensor layers.
export function SensorSourceRow({ label, ariaLabel, placeholder, value, onChange }: SensorSourceRowProps) {
  const layers = AppStore((state) => state.layers);
  return (
    <FormRow label={label}>
      <SourceLayerSelect
        ariaLabel={ariaLabel}
        placeholder={placeholder}
        layers={layers.filter((layer) => layer.kind === "sensor")}
        value={value}
        onChange={onChange}
      />
    </FormRow>
  );
}
