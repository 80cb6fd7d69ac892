export * from "./ids";
export * from "./layers";
export * from "./palettes";
export * from "./records";
export * from "./tileUrl";
export * from "./windArrow";
