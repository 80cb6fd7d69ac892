// The project window: the menu bar on top, the body with the layers panel
// and the map, and every window that can open over them, later ones drawn
// above earlier ones. Each window renders nothing while it is closed.
import { SensorTypeDialog } from "../ingest";
import { ProgressModal } from "../jobs";
import { LayersPanel } from "../layers";
import { MapView } from "../map";
import { ConfirmDialog, ProjectExistsDialog, PromptDialog } from "../prompts";
import { ErrorToast } from "./ErrorToast";

export function AppShell() {
  return (
    <div className="app-shell">
      <div className="app-body">
        <LayersPanel />
        <MapView />
      </div>
      <PromptDialog />
      <ConfirmDialog />
      <ProjectExistsDialog />
      <SensorTypeDialog />
      <ProgressModal />
      <ErrorToast />
    </div>
  );
}
