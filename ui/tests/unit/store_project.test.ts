// @vitest-environment jsdom
// The store's state, the reset on project change, and opening, creating
// and closing projects against the fake bridge.
import { describe, expect, it, vi } from "vitest";
import type { UpdateInfo } from "../../src/api";
import { AppStore, type AppData, setUpdateDialogOpener } from "../../src/store";
import { activities, deferred, layerSummary, sent, useStoreFixture } from "./store_testing";

const fixture = useStoreFixture();
const bridge = () => fixture.bridge();
const state = () => AppStore.getState();

function dataOf(value: object): [string, unknown][] {
  return Object.entries(value).filter(([, member]) => typeof member !== "function");
}

// The whole state at start, in declaration order.
const golden = {
  active: null,
  recent: [],
  layers: [],
  files: {},
  sensorPalette: "rainbow",
  sensorColorAttr: "value",
  basemapId: "osm",
  is3D: false,
  layerOpacity: {},
  jobs: {},
  activeBatchId: null,
  activeProjectOpenId: null,
  activeForegroundId: null,
  mcpDialogOpen: false,
  appSettingsOpen: false,
  supportReportOpen: false,
  updateDialog: null,
  wizard: null,
  prompt: null,
  confirm: null,
  projectExistsPrompt: null,
  sensorTypePrompt: null,
  windIngestDialog: null,
  leakDialog: null,
  windDialog: null,
  lateralDialog: null,
  trackSegmentationDialog: null,
  plumeDialog: null,
  qcDialog: null,
  leakDialogMemory: null,
  windDialogMemory: null,
  lateralDialogMemory: null,
  trackSegmentationDialogMemory: null,
  plumeDialogMemory: null,
  zoomRequest: null,
  editingLayerId: null,
  hoveredFile: null,
  hoveredPlume: null,
  fileSelection: {},
  moveFilesDialog: null,
  boundariesRev: {},
  plumesRev: {},
  plumeColorIdx: {},
  plumeLineWidth: {},
  fluxPlanesVisible: {},
  plumeAnnotationVisible: {},
  windAnnotationVisible: {},
  sensorAnnotationVisible: {},
  boundaryAnnotationVisible: {},
  sensorDataRev: {},
  windDataRev: {},
  layerDataRange: {},
  layerDataRangeSig: {},
  qcHintSeq: 0,
  lastError: null,
};

const dialog = { busy: false, error: null };
const leakDialog = { ...dialog, sourceLayerId: 1, windLayerId: null, boundaryLayerId: null, outputName: "", overrides: {} };
const windDialog = { ...dialog, sourceLayerId: 1, outputName: "", overrides: {} };
const lateralDialog = { ...dialog, sourceLayerId: 1, outputName: "", skipInvalid: true, result: null };
const trackSegmentationDialog = { ...dialog, sourceLayerId: 1, outputName: "" };
const plumeDialog = { ...dialog, sourceLayerId: 1, windLayerId: null, plumeLayerId: null, nPlanes: 10, bufferM: 15 };
const perProject: Partial<AppData> = {
  layers: [layerSummary(1, "sensor")],
  files: { 1: [] },
  layerOpacity: { 1: 0.5 },
  wizard: { layerId: 1, layerKind: "sensor", csvPath: "/x.csv", headers: ["Lat"], suggestedRegex: "x" },
  prompt: { title: "t", message: "m", defaultValue: "", placeholder: "", resolve: () => {} },
  confirm: { title: "t", message: "m", destructive: false, confirmLabel: null, resolve: () => {} },
  projectExistsPrompt: { path: "/x", resolve: () => {} },
  sensorTypePrompt: { defaultValue: "tdlas", detectedName: null, resolve: () => {} },
  windIngestDialog: {
    ...dialog,
    layerId: 2,
    paths: ["/w.csv"],
    clipEnabled: false,
    sensorLayerId: null,
    averageSingle: false,
    moveToCenter: false,
  },
  leakDialog,
  windDialog,
  lateralDialog,
  trackSegmentationDialog,
  plumeDialog,
  qcDialog: dialog,
  leakDialogMemory: leakDialog,
  windDialogMemory: windDialog,
  lateralDialogMemory: lateralDialog,
  trackSegmentationDialogMemory: trackSegmentationDialog,
  plumeDialogMemory: plumeDialog,
  zoomRequest: { layerId: 1, seq: 3 },
  editingLayerId: 1,
  hoveredFile: { layerId: 1, fileIdx: 2 },
  hoveredPlume: { layerId: 1, idx: 0 },
  fileSelection: { 1: [2] },
  moveFilesDialog: dialog,
  boundariesRev: { 1: 2 },
  plumesRev: { 1: 2 },
  plumeColorIdx: { 1: 3 },
  plumeLineWidth: { 1: 4 },
  fluxPlanesVisible: { 1: true },
  plumeAnnotationVisible: { 1: true },
  windAnnotationVisible: { 1: true },
  sensorAnnotationVisible: { 1: true },
  boundaryAnnotationVisible: { 1: true },
  sensorDataRev: { 1: 5 },
  windDataRev: { 1: 5 },
  layerDataRange: { 1: { min: 1, max: 2 } },
  layerDataRangeSig: { 1: "value|3|0" },
  qcHintSeq: 4,
  lastError: { kind: "Io", message: "io: gone" },
};

const survivors: Partial<AppData> = {
  recent: [{ path: "/a", lastOpenedMs: 1 }],
  sensorPalette: "blackhot",
  sensorColorAttr: "altitude",
  basemapId: "gmaps",
  is3D: true,
  jobs: { j: { jobId: "j", label: "x", current: 1, total: null, status: "failed", message: "m" } },
  activeBatchId: "ui-batch-9",
  activeProjectOpenId: null,
  activeForegroundId: "ui-op-9",
  mcpDialogOpen: true,
  appSettingsOpen: true,
  supportReportOpen: true,
  updateDialog: { info: { version: "1.0.0", url: "u", notes: "" }, downloadedPath: null },
};

function answerOpening(layers = [layerSummary(1, "sensor")]) {
  bridge()
    .answer("project_open", ({ path }) => ({ dir: path, schemaVersion: 2 }))
    .answer("project_new", ({ path }) => ({ dir: path, schemaVersion: 2 }))
    .answer("project_recent", [{ path: "/p", lastOpenedMs: 5 }])
    .answer("layer_list", layers)
    .answer("ui_dialog_memory_get", null);
}

// Every (label, current) the open job showed, and whether one was left.
function watchOpenJob(): { seen: [string, number][] } {
  const seen: [string, number][] = [];
  AppStore.subscribe((next) => {
    const id = next.activeProjectOpenId;
    const job = id === null ? undefined : next.jobs[id];
    const last = seen.at(-1);
    if (job && (last?.[0] !== job.label || last[1] !== job.current)) seen.push([job.label, job.current]);
  });
  return { seen };
}

describe("state and reset", () => {
  it("starts with every key at its initial value, in declaration order", () => {
    expect(dataOf(AppStore.getInitialState())).toStrictEqual(Object.entries(golden));
  });

  it("brings every project-bound key back when a project opens", async () => {
    answerOpening([]);
    AppStore.setState(perProject);
    await state().openProject("/p");
    const after = Object.fromEntries(dataOf(state()));
    for (const key of Object.keys(perProject)) {
      expect([key, after[key]]).toStrictEqual([key, golden[key as keyof typeof golden]]);
    }
    expect(state().active).toStrictEqual({ dir: "/p", schemaVersion: 2 });
  });

  it("keeps recent projects, display settings, jobs and the four dialog flags", async () => {
    bridge().answer("project_close", null);
    AppStore.setState({ ...perProject, ...survivors, active: { dir: "/p" } });
    expect(await state().closeProject()).toBe(true);
    const after = Object.fromEntries(dataOf(state()));
    expect(Object.fromEntries(Object.keys(survivors).map((key) => [key, after[key]]))).toStrictEqual(survivors);
    expect(state().active).toBeNull();
    expect(state().layers).toStrictEqual([]);
    expect(activities(bridge())).toStrictEqual([{ action: "project.close", detail: null }]);
  });

  it("covers every key between the reset and what survives it", () => {
    const covered = new Set(["active", ...Object.keys(perProject), ...Object.keys(survivors)]);
    expect([...covered].sort()).toStrictEqual(Object.keys(golden).sort());
  });
});

describe("opening a project", () => {
  it("sends its commands in order and records the opening", async () => {
    answerOpening();
    await state().openProject("/p");
    expect(sent(bridge()).map((call) => call.cmd)).toStrictEqual([
      "project_open",
      "project_recent",
      "layer_list",
      "ui_dialog_memory_get",
    ]);
    expect(bridge().callsOf("project_open")[0].args).toStrictEqual({ path: "/p" });
    expect(activities(bridge())).toStrictEqual([{ action: "project.open", detail: { dir: "/p" } }]);
    expect(state().recent).toStrictEqual([{ path: "/p", lastOpenedMs: 5 }]);
  });

  it.each([
    { name: "without point rows the job ends with its steps", rows: 0, left: 0 },
    { name: "with point rows it waits for the warm-up", rows: 12, left: 1 },
  ])("$name", async ({ rows, left }) => {
    answerOpening([layerSummary(1, "sensor", { rowCount: rows }), layerSummary(2, "wind", { rowCount: 40 })]);
    const job = watchOpenJob();
    await state().openProject("/p");
    expect(job.seen).toStrictEqual([
      ["Opening project…", 0],
      ["Loading layer info…", 10],
      ["Preparing map tiles…", 20],
    ]);
    expect(Object.keys(state().jobs)).toHaveLength(left);
    expect(state().activeProjectOpenId === null).toBe(left === 0);
  });

  it("labels a new project's job Creating project…", async () => {
    answerOpening([]);
    const job = watchOpenJob();
    await state().newProject("/n");
    expect(job.seen[0]).toStrictEqual(["Creating project…", 0]);
    expect(bridge().callsOf("project_new")[0].args).toStrictEqual({ path: "/n" });
    expect(bridge().callsOf("ui_dialog_memory_get")).toStrictEqual([]);
  });

  it("fails the job with the message of any other error, shown in the toast", async () => {
    const failure = { kind: "MissingDatabase", message: "directory does not contain a project (no project.db): /p" };
    bridge().fail("project_open", failure);
    expect(await state().openProject("/p")).toBeNull();
    expect(state().lastError).toStrictEqual(failure);
    const jobs = Object.values(state().jobs);
    expect(jobs.map((job) => [job.status, job.message])).toStrictEqual([["failed", failure.message]]);
    expect(state().activeProjectOpenId).toBeNull();
    expect(state().confirm).toBeNull();
  });

  it("drops a project's late answers once another project opened", async () => {
    const late = deferred<unknown>();
    const layersOf: Record<string, unknown> = { "/a": late.promise, "/b": [layerSummary(7, "wind")] };
    let opening = "/a";
    answerOpening();
    bridge()
      .answer("project_open", ({ path }) => {
        opening = String(path);
        return { dir: path, schemaVersion: 2 };
      })
      .answer("layer_list", () => layersOf[opening]);
    const first = state().openProject("/a");
    await vi.waitFor(() => expect(bridge().callsOf("layer_list")).toHaveLength(1));
    await state().openProject("/b");
    late.resolve([layerSummary(1, "sensor", { rowCount: 50, annotationVisible: true })]);
    await first;
    expect(state().active?.dir).toBe("/b");
    expect(state().layers.map((layer) => layer.id)).toStrictEqual([7]);
    expect(state().sensorAnnotationVisible).toStrictEqual({});
    // the first opening stopped at its late answer
    expect(bridge().callsOf("ui_dialog_memory_get")).toHaveLength(1);
    expect(state().jobs).toStrictEqual({});
  });

  it("closes the earlier opening's job when a new one starts", async () => {
    answerOpening([layerSummary(1, "sensor", { rowCount: 3 })]);
    await state().openProject("/a");
    const earlier = state().activeProjectOpenId;
    await state().openProject("/b");
    expect(Object.keys(state().jobs)).toStrictEqual([state().activeProjectOpenId]);
    expect(state().activeProjectOpenId).not.toBe(earlier);
  });
});

describe("a project too new for this version", () => {
  const tooNew = {
    kind: "ProjectTooNew",
    message: "project requires a newer version of the app (project schema v3, this app supports up to v2)",
  };

  async function refuse(check?: (bridge: ReturnType<typeof fixture.bridge>) => void) {
    bridge().fail("project_open", tooNew);
    check?.(bridge());
    const opening = state().openProject("/new");
    await vi.waitFor(() => expect(state().confirm).not.toBeNull());
    return { opening };
  }

  it("warns, records the refusal, leaves no job and asks to check for updates", async () => {
    const { opening } = await refuse();
    expect(fixture.warnings()).toContainEqual(["project open refused:", tooNew.message, "/new"]);
    expect(activities(bridge())).toStrictEqual([{ action: "project.open.tooNew", detail: { dir: "/new" } }]);
    expect(state().jobs).toStrictEqual({});
    expect(state().activeProjectOpenId).toBeNull();
    expect(state().lastError).toBeNull();
    const { resolve: _resolve, ...question } = state().confirm!;
    expect(question).toStrictEqual({
      title: "Project needs a newer app version",
      message:
        "This project was last saved by a newer version of Korvel. Opening it with this version could damage its data, so it stays closed. Update the app to work with this project.",
      destructive: false,
      confirmLabel: "Check for Updates",
    });
    state().resolveConfirm(false);
    await opening;
    expect(bridge().callsOf("update_check")).toStrictEqual([]);
  });

  const info: UpdateInfo = { version: "0.20.0", url: "https://downloads/korvel.exe", notes: "## 0.20.0" };
  it.each([
    {
      name: "no newer version",
      answer: (b: ReturnType<typeof fixture.bridge>) => b.answer("update_check", null),
      toast: { kind: "Update", message: "No newer version is available for download yet. Try again later." },
      opened: [],
    },
    {
      name: "the check failing",
      answer: (b: ReturnType<typeof fixture.bridge>) => b.fail("update_check", "Command update_check not found"),
      toast: { kind: "Update", message: "Could not check for updates. Check your internet connection and try again." },
      opened: [],
    },
    {
      name: "a newer version",
      answer: (b: ReturnType<typeof fixture.bridge>) => b.answer("update_check", info),
      toast: null,
      opened: [info],
    },
  ])("after confirming: $name", async ({ answer, toast, opened }) => {
    const opener = vi.fn();
    setUpdateDialogOpener(opener);
    const { opening } = await refuse(answer);
    state().resolveConfirm(true);
    await opening;
    expect(activities(bridge()).at(-1)).toStrictEqual({ action: "project.open.tooNew.checkUpdates", detail: null });
    expect(state().lastError).toStrictEqual(toast);
    expect(opener.mock.calls.map(([given]) => given)).toStrictEqual(opened);
    if (opened.length > 0) expect(opener.mock.calls[0][0]).toBe(info);
    setUpdateDialogOpener(() => {});
  });

  it("is an ordinary failure when replacing a project", async () => {
    bridge().fail("project_new_fresh", tooNew);
    await state().createProjectFresh("/new");
    expect(state().confirm).toBeNull();
    expect(state().lastError).toStrictEqual(tooNew);
    expect(Object.values(state().jobs).map((job) => job.message)).toStrictEqual([tooNew.message]);
  });
});

describe("start-up loading", () => {
  it("loads preferences, the open project, recent projects, layers and dialog memory", async () => {
    answerOpening();
    bridge().answer("ui_prefs_get", null).answer("project_active", "/open");
    await state().hydrateFromBackend();
    expect(sent(bridge()).map((call) => call.cmd)).toStrictEqual([
      "ui_prefs_get",
      "project_active",
      "project_recent",
      "layer_list",
      "ui_dialog_memory_get",
    ]);
    expect(state().active).toStrictEqual({ dir: "/open" });
    expect(state().layers).toHaveLength(1);
  });

  it("shows a failure of the project half in the toast and loads nothing after it", async () => {
    bridge().answer("ui_prefs_get", null).fail("project_active", { kind: "Internal", message: "internal: x" });
    await state().hydrateFromBackend();
    expect(state().lastError).toStrictEqual({ kind: "Internal", message: "internal: x" });
    expect(sent(bridge()).map((call) => call.cmd)).toStrictEqual(["ui_prefs_get", "project_active"]);
  });
});
