// The view under the gates: it follows the back end's jobs, loads what the
// back end already holds, checks once for an update, and shows the landing
// screen until a project is open, then the project window.
import { useEffect, useRef } from "react";
import * as api from "../api";
import { ProgressModal, useProgressListener } from "../jobs";
import { LandingScreen } from "../landing";
import { ConfirmDialog, ProjectExistsDialog, PromptDialog } from "../prompts";
import { AppStore, offerUpdate } from "../store";
import { AppShell } from "./AppShell";
import { ErrorToast } from "./ErrorToast";

function checkForUpdate(): void {
  api.updateCheck().then(
    (info) => {
      if (info) offerUpdate(info);
    },
    (error: unknown) => console.warn("update check failed", error),
  );
}

// Once per mount, also when a development build runs effects twice.
function useStartUp(): void {
  const started = useRef(false);
  useEffect(() => {
    if (started.current) return;
    started.current = true;
    void AppStore.getState().hydrateFromBackend();
    checkForUpdate();
  }, []);
}

export function AppView() {
  useProgressListener();
  useStartUp();
  const open = AppStore((state) => state.active !== null);
  if (open) return <AppShell />;
  return (
    <>
      <LandingScreen />
      <PromptDialog />
      <ConfirmDialog />
      <ProjectExistsDialog />
      <ProgressModal />
      <ErrorToast />
    </>
  );
}
