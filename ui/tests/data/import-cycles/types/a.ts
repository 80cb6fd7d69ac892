import type { Pair } from "./b";

export interface Point {
  x: number;
}
export function first(pair: Pair): Point {
  return pair.left;
}
