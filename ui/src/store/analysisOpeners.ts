// The openers of the analysis dialogs that the menu bar starts. Each
// dialog's own module takes its opener over when that dialog is built;
// until then pressing its button opens nothing.
import type { StoreApi } from "./createStore";
import type { AppState } from "./state";

export interface AnalysisOpenerActions {
  openQcDialog(): void;
}

export function analysisOpenerActions(_store: StoreApi<AppState>): AnalysisOpenerActions {
  return {
    openQcDialog: () => {},
  };
}
