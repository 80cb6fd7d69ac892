export * from "./AnnotationToggle";
export * from "./ColorPicker";
export * from "./format";
export * from "./LayerStyleControls";
