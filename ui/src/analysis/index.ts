export { LeakDetectionDialog } from "./LeakDetectionDialog";
export { readOverride } from "./form";
