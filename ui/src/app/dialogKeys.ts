// How each modal window answers Escape and its header's close button: the
// action that dismisses it, or null for a window that must be answered by
// its own buttons. A window without an action has no close button either.
import { cancelValues } from "../prompts/actions";
import type { AppState } from "../store";

export type DialogName = "tos" | "onboarding" | "prompt" | "confirm" | "projectExists" | "leak" | "sensorType" | "windIngest" | "wizard" | "wind" | "plume" | "lateral" | "trackSegmentation";

export const dismissActions: Record<DialogName, ((state: AppState) => void) | null> = {
  tos: null,
  onboarding: null,
  prompt: (state) => state.resolvePrompt(cancelValues.prompt),
  confirm: (state) => state.resolveConfirm(cancelValues.confirm),
  projectExists: (state) => state.resolveProjectExistsChoice(cancelValues.projectExistsPrompt),
  // Only its own Cancel closes it, so a stray key never drops the choices.
  leak: null,
  sensorType: (state) => state.resolveSensorType(cancelValues.sensorTypePrompt),
  // Only Cancel closes it, and not while its run is under way.
  windIngest: null,
  // Its own close button and Cancel close it; a stray key keeps the mapping.
  wizard: null,
  // The analysis windows close only by their own buttons, and not while
  // their run is under way.
  wind: null,
  plume: null,
  lateral: null,
  trackSegmentation: null,
};
