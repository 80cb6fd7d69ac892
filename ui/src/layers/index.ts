export * from "./LayersPanel";
export * from "./moveFiles";
export * from "./slots";
export * from "./style";
export * from "./MoveFilesDialog";
