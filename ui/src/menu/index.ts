export { QC_GLOW_MS, TopMenu, disabledReason, layerPresence, workflowButtons } from "./TopMenu";
