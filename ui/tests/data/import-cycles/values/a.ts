import { twice } from "./b";

export const base = 2;
export function four(): number {
  return twice();
}
