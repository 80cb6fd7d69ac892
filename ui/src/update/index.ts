export { UpdateDialog, folderOf } from "./UpdateDialog";
export { renderNotes } from "./notes";
export { type UpdateActions, updateActions } from "./actions";
