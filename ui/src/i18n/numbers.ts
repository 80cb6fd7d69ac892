let numberFormat: Intl.NumberFormat | undefined;

// A count with the digits grouped as the page's language groups them; a
// tag Intl refuses (a C locale gives "C") falls back to the runtime's own.
export function formatNumber(value: number): string {
  if (!numberFormat) {
    try {
      numberFormat = new Intl.NumberFormat(navigator.language);
    } catch {
      numberFormat = new Intl.NumberFormat();
    }
  }
  return numberFormat.format(value);
}
