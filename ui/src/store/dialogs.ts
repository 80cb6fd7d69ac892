// The application dialogs' flags and the error toast.
import type { AppError } from "../api";
import type { StoreApi } from "./createStore";
import type { AppState } from "./state";

export interface DialogActions {
  openMcpDialog(): void;
  closeMcpDialog(): void;
  openAppSettings(): void;
  closeAppSettings(): void;
  openSupportReportDialog(): void;
  closeSupportReportDialog(): void;
  setError(error: AppError): void;
  clearError(): void;
}

export function dialogActions(store: StoreApi<AppState>): DialogActions {
  const set = store.setState;
  return {
    openMcpDialog: () => set({ mcpDialogOpen: true }),
    closeMcpDialog: () => set({ mcpDialogOpen: false }),
    openAppSettings: () => set({ appSettingsOpen: true }),
    closeAppSettings: () => set({ appSettingsOpen: false }),
    openSupportReportDialog: () => set({ supportReportOpen: true }),
    closeSupportReportDialog: () => set({ supportReportOpen: false }),
    setError: (error) => set({ lastError: { kind: error.kind, message: error.message } }),
    clearError: () => set({ lastError: null }),
  };
}
