export { LeakDetectionDialog } from "./LeakDetectionDialog";
export { WindEstimationDialog } from "./WindEstimationDialog";
export { PlumeDialog, boxNumber } from "./PlumeDialog";
export { LateralCorrectionDialog, lateralResultText } from "./LateralCorrectionDialog";
export { TrackSegmentationDialog, trackProgressText } from "./TrackSegmentationDialog";
export { readOverride } from "./form";
