export { CONTACT_EMAIL_KEY, CONTACT_NAME_KEY, SupportReportDialog } from "./SupportReportDialog";
export { SCREENSHOT_DELAY_MS, type SupportActions, supportActions, supportArchiveName } from "./actions";
