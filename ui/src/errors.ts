// Every failure the front end handles becomes {kind, message}, normalised
// once where it is handled and reported to analytics then.
import { reportError } from "./analytics";
import type { AppError } from "./api";

export type NormalisedError = AppError;

// String(value), or the tag of a value that refuses to become text.
export function textOf(value: unknown): string {
  try {
    return String(value);
  } catch {
    return Object.prototype.toString.call(value);
  }
}

function isAppError(value: unknown): value is AppError {
  return typeof value === "object" && value !== null && "kind" in value && "message" in value;
}

// A command's own failure passes as the very object it is; anything else
// (a text, an exception, null) becomes kind "Unknown". A cancellation is
// what the user asked for and is not reported.
export function normaliseError(value: unknown): NormalisedError {
  const error = isAppError(value) ? value : { kind: "Unknown", message: textOf(value) };
  if (error.kind !== "Cancelled") reportError(`${textOf(error.kind)}: ${textOf(error.message)}`);
  return error;
}
