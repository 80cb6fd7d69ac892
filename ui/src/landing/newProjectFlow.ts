// "New Project…": explain where a project lives, pick its folder, and for
// a folder that already holds one, open or replace it. Once created, offer
// to go on to add sensor data.
import * as api from "../api";
import { normaliseError } from "../errors";
import { translate } from "../i18n";
import { AppStore } from "../store";

// What "Add Sensor Data…" goes on with; the create-layer flow sets itself.
let addSensorData: () => unknown = () => {};

export function setAddSensorDataFlow(flow: () => unknown): void {
  addSensorData = flow;
}

// The one folder the picker answered, or null.
export async function pickFolder(): Promise<string | null> {
  const picked = await api.openDialog({ directory: true, multiple: false });
  if (Array.isArray(picked)) return picked[0] ?? null;
  return picked;
}

export async function newProjectFlow(): Promise<void> {
  const store = AppStore.getState;
  const explained = await store().requestConfirm({
    title: translate("landing.newProjectExplainTitle"),
    message: translate("landing.newProjectExplainMessage"),
    confirmLabel: translate("landing.chooseFolder"),
  });
  if (!explained) return;
  let path: string | null;
  let exists: boolean;
  try {
    path = await pickFolder();
    if (path === null) return;
    exists = await api.projectDbExists(path);
  } catch (error) {
    store().setError(normaliseError(error));
    return;
  }
  let created;
  if (exists) {
    const choice = await store().requestProjectExistsChoice(path);
    if (choice === "cancel") return;
    if (choice === "open") {
      await store().openProject(path);
      return;
    }
    created = await store().createProjectFresh(path);
  } else {
    created = await store().newProject(path);
  }
  if (created === null || store().active?.dir !== created.dir) return;
  const addData = await store().requestConfirm({
    title: translate("landing.addDataTitle"),
    message: translate("landing.addDataMessage"),
    confirmLabel: translate("landing.addDataConfirm"),
  });
  if (addData) await addSensorData();
}

export async function openProjectFlow(): Promise<void> {
  let path: string | null;
  try {
    path = await pickFolder();
  } catch (error) {
    AppStore.getState().setError(normaliseError(error));
    return;
  }
  if (path !== null) await AppStore.getState().openProject(path);
}
