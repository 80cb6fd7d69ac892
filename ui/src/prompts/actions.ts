// The general questions any flow can await: a text, a yes or no, the
// choice for a folder that already holds a project, and a sensor type.
// Each kind is shown one at a time; asking again while one is open first
// settles the open one with its cancel value, so no flow waits forever.
import * as api from "../api";
import type { SensorType } from "../api";
import { translate } from "../i18n";
import { projectScope } from "../store/bound";
import type { StoreApi } from "../store/createStore";
import type { AppData, AppState, ProjectExistsChoice } from "../store/state";

export interface PromptRequest {
  title?: string;
  message: string;
  defaultValue?: string;
  placeholder?: string;
}

export interface ConfirmRequest {
  title?: string;
  message: string;
  destructive?: boolean;
  confirmLabel?: string | null;
}

export interface PromptActions {
  requestPrompt(request: PromptRequest): Promise<string | null>;
  resolvePrompt(value: string | null): void;
  requestConfirm(request: ConfirmRequest): Promise<boolean>;
  resolveConfirm(confirmed: boolean): void;
  requestProjectExistsChoice(path: string): Promise<ProjectExistsChoice>;
  resolveProjectExistsChoice(choice: ProjectExistsChoice): void;
  requestSensorType(defaultValue: string, detectedName: string | null): Promise<SensorType | null>;
  resolveSensorType(sensorType: SensorType | null): void;
  setLayerSensorType(layerId: number, sensorType: SensorType): Promise<boolean>;
}

type PromptKey = "prompt" | "confirm" | "projectExistsPrompt" | "sensorTypePrompt";
type Answer<K extends PromptKey> = Parameters<NonNullable<AppData[K]>["resolve"]>[0];
type Question<K extends PromptKey> = Omit<NonNullable<AppData[K]>, "resolve">;

// What an open question of each kind settles with when it is dismissed.
export const cancelValues: { [K in PromptKey]: Answer<K> } = {
  prompt: null,
  confirm: false,
  projectExistsPrompt: "cancel",
  sensorTypePrompt: null,
};

export function promptActions(store: StoreApi<AppState>): PromptActions {
  function ask<K extends PromptKey>(key: K, question: Question<K>): Promise<Answer<K>> {
    settle(key, cancelValues[key]);
    return new Promise((resolve) => store.setState({ [key]: { ...question, resolve } } as Partial<AppData>));
  }

  function settle<K extends PromptKey>(key: K, value: Answer<K>): void {
    const pending = store.getState()[key] as { resolve: (value: Answer<K>) => void } | null;
    if (!pending) return;
    store.setState({ [key]: null } as Partial<AppData>);
    pending.resolve(value);
  }

  return {
    requestPrompt: (request) =>
      ask("prompt", {
        title: request.title ?? translate("store.promptDefaultTitle"),
        message: request.message,
        defaultValue: request.defaultValue ?? "",
        placeholder: request.placeholder ?? "",
      }),
    resolvePrompt: (value) => settle("prompt", value),

    requestConfirm: (request) =>
      ask("confirm", {
        title: request.title ?? translate("store.confirmDefaultTitle"),
        message: request.message,
        destructive: request.destructive ?? false,
        confirmLabel: request.confirmLabel ?? null,
      }),
    resolveConfirm: (confirmed) => settle("confirm", confirmed),

    requestProjectExistsChoice: (path) => ask("projectExistsPrompt", { path }),
    resolveProjectExistsChoice: (choice) => settle("projectExistsPrompt", choice),

    requestSensorType: (defaultValue, detectedName) =>
      ask("sensorTypePrompt", { defaultValue, detectedName }),
    resolveSensorType: (sensorType) => settle("sensorTypePrompt", sensorType),

    async setLayerSensorType(layerId, sensorType) {
      const scope = projectScope(store);
      try {
        await api.layerSetSensorType(layerId, sensorType);
      } catch (error) {
        scope.fail(error);
        return false;
      }
      await store.getState().refreshLayers();
      return true;
    },
  };
}
