// The application dialogs' flags, the error toast, and the confirmation
// question any flow can await.
import type { AppError } from "../api";
import { translate } from "../i18n";
import type { StoreApi } from "./createStore";
import type { AppState } from "./state";

export interface ConfirmRequest {
  title?: string;
  message: string;
  destructive?: boolean;
  confirmLabel?: string | null;
}

export interface DialogActions {
  openMcpDialog(): void;
  closeMcpDialog(): void;
  openAppSettings(): void;
  closeAppSettings(): void;
  openSupportReportDialog(): void;
  closeSupportReportDialog(): void;
  setError(error: AppError): void;
  clearError(): void;
  // Settles with the answer; a later question of the same kind replaces
  // this one, which then never settles.
  requestConfirm(request: ConfirmRequest): Promise<boolean>;
  resolveConfirm(confirmed: boolean): void;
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

    requestConfirm: (request) =>
      new Promise<boolean>((resolve) =>
        set({
          confirm: {
            title: request.title ?? translate("store.confirmDefaultTitle"),
            message: request.message,
            destructive: request.destructive ?? false,
            confirmLabel: request.confirmLabel ?? null,
            resolve,
          },
        }),
      ),
    resolveConfirm(confirmed) {
      const pending = store.getState().confirm;
      if (!pending) return;
      set({ confirm: null });
      pending.resolve(confirmed);
    },
  };
}
