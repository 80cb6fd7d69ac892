import { type Point } from "./a";

export interface Pair {
  left: Point;
  right: Point;
}
export const origin = 0;
