import { base } from "./a";

export function twice(): number {
  return base * 2;
}
