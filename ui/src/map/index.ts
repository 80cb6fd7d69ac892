export * from "./basemaps";
export * from "./controls";
export * from "./fit";
export * from "./MapView";
export * from "./useMapInstance";
