export * from "./ShapeEditor";
export * from "./ShapeEditToolbar";
