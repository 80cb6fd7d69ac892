// A date's local calendar day and clock as fixed-width digits.

export const twoDigits = (value: number) => String(value).padStart(2, "0");

// "YYYY-MM-DD".
export function localDay(date: Date): string {
  return `${date.getFullYear()}-${twoDigits(date.getMonth() + 1)}-${twoDigits(date.getDate())}`;
}

// "HH{separator}MM{separator}SS".
export function localClock(date: Date, separator: string): string {
  return [date.getHours(), date.getMinutes(), date.getSeconds()].map(twoDigits).join(separator);
}
