// The general questions: their store actions and their windows.
export { cancelValues, type ConfirmRequest, type PromptActions, type PromptRequest } from "./actions";
export { ConfirmDialog, ProjectExistsDialog, PromptDialog, questionId } from "./PromptWindows";
