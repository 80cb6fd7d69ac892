// The project window: the menu bar on top, the body with the layers panel
// and the map, and every window that can open over them, later ones drawn
// above earlier ones. Each window renders nothing while it is closed.
import { useState } from "react";
import {
  LateralCorrectionDialog,
  LeakDetectionDialog,
  PlumeDialog,
  TrackSegmentationDialog,
  WindEstimationDialog,
} from "../analysis";
import { ManualMappingWizard, SensorTypeDialog, WindIngestOptionsDialog } from "../ingest";
import { ProgressModal } from "../jobs";
import { LayersPanel } from "../layers";
import { MapView } from "../map";
import { TopMenu } from "../menu";
import { ConfirmDialog, ProjectExistsDialog, PromptDialog } from "../prompts";
import { AppStore } from "../store";
import { ErrorToast } from "./ErrorToast";

// Whether the leak dialog's advanced section is expanded: collapsed each
// time a project's window is shown, kept while the dialog closes and opens.
function useAdvancedSection(): [boolean, () => void] {
  const dir = AppStore((state) => state.active?.dir ?? null);
  const [expanded, setExpanded] = useState<{ dir: string | null; on: boolean }>({ dir, on: false });
  const on = expanded.dir === dir && expanded.on;
  return [on, () => setExpanded({ dir, on: !on })];
}

export function AppShell() {
  const [leakAdvanced, toggleLeakAdvanced] = useAdvancedSection();
  const [windAdvanced, toggleWindAdvanced] = useAdvancedSection();
  return (
    <div className="app-shell">
      <TopMenu />
      <div className="app-body">
        <LayersPanel />
        <MapView />
      </div>
      <PromptDialog />
      <ConfirmDialog />
      <ProjectExistsDialog />
      <LeakDetectionDialog advancedExpanded={leakAdvanced} onToggleAdvanced={toggleLeakAdvanced} />
      <WindEstimationDialog advancedExpanded={windAdvanced} onToggleAdvanced={toggleWindAdvanced} />
      <PlumeDialog />
      <LateralCorrectionDialog />
      <TrackSegmentationDialog />
      <SensorTypeDialog />
      <WindIngestOptionsDialog />
      <ManualMappingWizard />
      <ProgressModal />
      <ErrorToast />
    </div>
  );
}
