export * from "./geojson";
export * from "./LayerDataRangeRefresher";
export * from "./overlays";
export * from "./pointLayers";
export * from "./reconcile";
export * from "./styleMap";
export * from "./useMapLayerSync";
