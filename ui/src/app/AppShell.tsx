// The project window: the menu bar on top, the body with the layers panel
// and the map, and every window that can open over them, later ones drawn
// above earlier ones. Each window renders nothing while it is closed.
import { useState } from "react";
import {
  LateralCorrectionDialog,
  LeakDetectionDialog,
  PlumeDialog,
  QcDialog,
  TrackSegmentationDialog,
  WindEstimationDialog,
} from "../analysis";
import { ManualMappingWizard, SensorTypeDialog, WindIngestOptionsDialog } from "../ingest";
import { ProgressModal } from "../jobs";
import { LayersPanel, MoveFilesDialog } from "../layers";
import { MapView } from "../map";
import { TopMenu } from "../menu";
import { ConfirmDialog, ProjectExistsDialog, PromptDialog } from "../prompts";
import { AppSettingsDialog, McpSettingsDialog } from "../settings";
import { SupportReportDialog } from "../support";
import { UpdateDialog } from "../update";
import { type ActiveProject, AppStore } from "../store";
import { ErrorToast } from "./ErrorToast";

// Whether an analysis dialog's advanced section is expanded: collapsed each
// time a project's window is shown, kept while the dialog closes and opens.
// Every opening sets a new project record, also when the same folder opens
// again, so the state belongs to the record and not to its folder.
function useAdvancedSection(): [boolean, () => void] {
  const project = AppStore((state) => state.active);
  const [expanded, setExpanded] = useState<{ project: ActiveProject | null; on: boolean }>({ project, on: false });
  const on = expanded.project === project && expanded.on;
  return [on, () => setExpanded({ project, on: !on })];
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
      <QcDialog />
      <MoveFilesDialog />
      <AppSettingsDialog />
      <McpSettingsDialog />
      <SupportReportDialog />
      <UpdateDialog />
      <ProgressModal />
      <ErrorToast />
    </div>
  );
}
