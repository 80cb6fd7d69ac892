// How the style controls write numbers.
import type { ValueRange } from "../../api";
import { translate } from "../../i18n";

// No decimals from 100 on, one from 10 on, else two.
export function rangeEnd(value: number | null): string {
  if (value === null || !Number.isFinite(value)) return "—";
  const magnitude = Math.abs(value);
  return value.toFixed(magnitude >= 100 ? 0 : magnitude >= 10 ? 1 : 2);
}

// "…" while the range has not been fetched.
export function rangeText(range: ValueRange | undefined): string {
  if (range === undefined) return "…";
  if (range.min === null && range.max === null) return translate("layerStyleControls.noValues");
  return `${rangeEnd(range.min)} – ${rangeEnd(range.max)}`;
}

export const percent = (opacity: number) => Math.round(opacity * 100);
