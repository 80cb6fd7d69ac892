import { catalogue, type MessageKey } from "./catalogue";

export type TranslateParams = Readonly<Record<string, unknown>>;

const placeholder = /\{([A-Za-z0-9_]+)\}/g;

// The text of `key` with its {name} placeholders filled from `params`, left
// to right in one pass: a name that `params` holds (even as undefined)
// becomes String(value), any other keeps its braces, and an inserted value
// is never searched again. A key the catalogue lacks comes back as itself.
export function translate(key: MessageKey, params?: TranslateParams): string {
  if (!Object.hasOwn(catalogue, key)) return key;
  const text: string = catalogue[key];
  if (params === undefined) return text;
  return text.replace(placeholder, (whole, name: string) => (Object.hasOwn(params, name) ? String(params[name]) : whole));
}
