// Number formats in the page's language; a tag Intl refuses (a C locale
// gives "C") falls back to the runtime's own.
function pageFormat(options?: Intl.NumberFormatOptions): Intl.NumberFormat {
  try {
    return new Intl.NumberFormat(navigator.language, options);
  } catch {
    return new Intl.NumberFormat(undefined, options);
  }
}

let countFormat: Intl.NumberFormat | undefined;
let twoDecimalsFormat: Intl.NumberFormat | undefined;

// A count with the digits grouped as the page's language groups them.
export function formatNumber(value: number): string {
  countFormat ??= pageFormat();
  return countFormat.format(value);
}

// A measure in the page's language, at most two decimals.
export function formatTwoDecimals(value: number): string {
  twoDecimalsFormat ??= pageFormat({ maximumFractionDigits: 2 });
  return twoDecimalsFormat.format(value);
}
