export { LeakDetectionDialog } from "./LeakDetectionDialog";
export { QcDialog } from "./QcDialog";
export { readOverride } from "./form";
