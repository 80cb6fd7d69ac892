// The manual mapping wizard's record and its actions: a CSV file that no
// template knows, ingested with a mapping the user made column by column.
import * as api from "../api";
import type { IngestResult, ManualMapping } from "../api";
import { normaliseError } from "../errors";
import { projectScope } from "../store/bound";
import type { StoreApi } from "../store/createStore";
import { bumpRevisionByKind } from "../store/layers";
import type { AppState } from "../store/state";

type Store = StoreApi<AppState>;

export interface ManualMappingActions {
  closeWizard(): void;
  submitManualIngest(mapping: ManualMapping, matchRegex: string, saveAsTemplate: string | null): Promise<IngestResult | null>;
}

export function manualMappingActions(store: Store): ManualMappingActions {
  const get = store.getState;
  return {
    closeWizard: () => store.setState({ wizard: null }),

    async submitManualIngest(mapping, matchRegex, saveAsTemplate) {
      const wizard = get().wizard;
      if (!wizard) return null;
      const scope = projectScope(store);
      const { layerId, csvPath } = wizard;
      let result: IngestResult;
      try {
        result = await api.ingestCsvManual({ layerId, path: csvPath, mapping, matchRegex, saveAsTemplate });
      } catch (failure) {
        // The wizard stays open so that the mapping can be corrected.
        scope.set({ lastError: normaliseError(failure) });
        return null;
      }
      bumpRevisionByKind(scope, layerId);
      if (scope.live()) await get().refreshLayers();
      if (scope.live()) await get().refreshFilesFor(layerId);
      if (!scope.live()) return null;
      if (get().wizard === wizard) store.setState({ wizard: null });
      return result;
    },
  };
}
