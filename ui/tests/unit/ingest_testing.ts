// A small project behind the fake bridge for the create-layer and ingest
// tests: layers that layer_create adds and layer_list answers, template
// matches by path, picker answers from a queue, and the questions of the
// flow answered as they open.
import { afterEach } from "vitest";
import type { IngestResult, LayerKind, LayerSummary, SourceFile, TemplateMatch } from "../../src/api";
import { AppStore, type ConfirmState, type PromptState, type SensorTypePromptState } from "../../src/store";
import type { FakeBridge } from "../../src/testing/fakeBridge";
import { layerSummary, sourceFile } from "./store_testing";

export function match(name: string, layerKind = "sensor", sensorType: string | null = null): TemplateMatch {
  return { name, layerKind, primaryValue: null, sensorType, source: "builtin", score: 1 };
}

export function ingestResult(layerId: number, rowCount: number, warnings: string[] = []): IngestResult {
  return { layerId, fileIdx: 1, rowCount, warnings };
}

export function fileOf(fileIdx: number, templateId: string | null): SourceFile {
  return { ...sourceFile(fileIdx), templateId };
}

export interface FakeProject {
  layers: LayerSummary[];
  files: Record<number, SourceFile[]>;
  // Matches by path; a path without an entry matches nothing.
  matches: Readonly<Record<string, readonly TemplateMatch[]>>;
  // What the open-file dialog answers next, first in first out.
  picks: (string | readonly string[] | null)[];
}

// Answers the layer, file, match and ingest commands from `project`; a
// test overrides single commands with answer/fail afterwards.
export function fakeProject(bridge: FakeBridge, project: Partial<FakeProject> = {}): FakeProject {
  const state: FakeProject = { layers: [], files: {}, matches: {}, picks: [], ...project };
  let nextId = Math.max(0, ...state.layers.map((layer) => layer.id)) + 1;
  bridge
    .answer("layer_list", () => state.layers.map((layer) => ({ ...layer })))
    .answer("layer_files", ({ layerId }) => state.files[Number(layerId)] ?? [])
    .answer("layer_create", ({ name, kind }) => {
      const layer = layerSummary(nextId++, kind as LayerKind, { name: String(name) });
      state.layers.push(layer);
      return layer;
    })
    .answer("layer_set_sensor_type", null)
    .answer("ingest_match", ({ path }) => state.matches[String(path)] ?? [])
    .answer("ingest_csv", ({ layerId }) => ingestResult(Number(layerId), 10))
    .answer("kml_import", ({ layerId }) => ingestResult(Number(layerId), 1))
    .answer("ingest_csv_headers", ["lat", "lon"])
    .answer("ingest_suggest_match_regex", "^lat,lon$")
    .answer("prewarm_sensor_layer", null)
    .answer("progress_cancel", null)
    .answer("plugin:dialog|open", () => (state.picks.length > 0 ? state.picks.shift() : null));
  AppStore.setState({ active: { dir: "/p" }, layers: state.layers.map((layer) => ({ ...layer })) });
  return state;
}

export interface Answers {
  prompt?: string | null;
  confirm?: boolean;
  sensorType?: "tdlas" | "sniffer" | null;
}

export interface Asked {
  prompts: Omit<PromptState, "resolve">[];
  confirms: Omit<ConfirmState, "resolve">[];
  sensorTypes: Omit<SensorTypePromptState, "resolve">[];
}

let unsubscribe: (() => void) | null = null;
afterEach(() => {
  unsubscribe?.();
  unsubscribe = null;
});

function question<T extends { resolve: unknown }>(value: T): Omit<T, "resolve"> {
  const { resolve: _resolve, ...rest } = value;
  return rest;
}

// Answers every question of the flow as it opens, and records what was
// asked. An answer left out is the question's cancel value.
export function answerQuestions(answers: Answers): Asked {
  const asked: Asked = { prompts: [], confirms: [], sensorTypes: [] };
  unsubscribe?.();
  unsubscribe = AppStore.subscribe((state, previous) => {
    if (state.prompt && state.prompt !== previous.prompt) {
      asked.prompts.push(question(state.prompt));
      queueMicrotask(() => state.resolvePrompt(answers.prompt ?? null));
    }
    if (state.confirm && state.confirm !== previous.confirm) {
      asked.confirms.push(question(state.confirm));
      queueMicrotask(() => state.resolveConfirm(answers.confirm ?? false));
    }
    if (state.sensorTypePrompt && state.sensorTypePrompt !== previous.sensorTypePrompt) {
      asked.sensorTypes.push(question(state.sensorTypePrompt));
      queueMicrotask(() => state.resolveSensorType(answers.sensorType ?? null));
    }
  });
  return asked;
}
