// The native open-file dialog for one or more files of one kind.
import * as api from "../api";
import type { FileFilter } from "../api";

// The chosen paths; a cancelled dialog gives none.
export async function pickFiles(filter: FileFilter): Promise<string[]> {
  const picked = await api.openDialog({ directory: false, multiple: true, filters: [filter] });
  if (picked === null) return [];
  return Array.isArray(picked) ? picked : [picked];
}
