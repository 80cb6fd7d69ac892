// The view under the gates: it follows the back end's jobs, loads what the
// back end already holds, checks once for an update, and shows the landing
// screen until a project is open, then the project window.
import { useEffect, useRef } from "react";
import * as api from "../api";
import { useBackendEvent } from "../events";
import { ProgressModal, useProgressListener } from "../jobs";
import { LandingScreen } from "../landing";
import { ConfirmDialog, ProjectExistsDialog, PromptDialog } from "../prompts";
import { AppStore, offerUpdate } from "../store";
import { UpdateDialog } from "../update";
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

// An assistant's tool opened another project: the window follows it.
function useProjectChangedListener(): void {
  useBackendEvent<api.ProjectChangedEvent>(api.PROJECT_CHANGED_EVENT, "project change", (event) => {
    void AppStore.getState().adoptOpenedProject(event.dir);
  });
}

export function AppView() {
  useProgressListener();
  useProjectChangedListener();
  useStartUp();
  const open = AppStore((state) => state.active !== null);
  if (open) return <AppShell />;
  return (
    <>
      <LandingScreen />
      <PromptDialog />
      <ConfirmDialog />
      <ProjectExistsDialog />
      <UpdateDialog />
      <ProgressModal />
      <ErrorToast />
    </>
  );
}
