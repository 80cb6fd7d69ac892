// @vitest-environment jsdom
// The create-layer flow: default names, the pickers, the name prompt, the
// sensor detection before a sensor layer is made, the other kinds, and the
// new-project flow's "Add Sensor Data…" going on into it.
import { describe, expect, it, vi } from "vitest";
import type { LayerKind } from "../../src/api";
import {
  addFilesToLayer,
  createLayerFlow,
  nextDefaultLayerName,
  pickFiles,
  sensorPhotoFor,
  setWindIngestOpener,
  takesFiles,
} from "../../src/ingest";
import { newProjectFlow } from "../../src/landing";
import { AppStore } from "../../src/store";
import { answerQuestions, fakeProject, match } from "./ingest_testing";
import { layerSummary, sent, useStoreFixture } from "./store_testing";

const fixture = useStoreFixture();
const bridge = () => fixture.bridge();
const state = () => AppStore.getState();
const names = () => sent(bridge()).map((call) => call.cmd);
const argsOf = (cmd: string) => bridge().callsOf(cmd).map((call) => call.args);
const csvFilter = { name: "CSV", extensions: ["csv"] };
const kmlFilter = { name: "KML/KMZ", extensions: ["kml", "kmz"] };
const pickerOptions = (filter: object) => ({ options: { directory: false, multiple: true, filters: [filter] } });

describe("names, pictures and pickers", () => {
  const taken = [
    layerSummary(1, "sensor", { name: "Sensor 1" }),
    layerSummary(2, "sensor", { name: "Sensor 3" }),
    layerSummary(3, "wind", { name: "Sensor 2" }),
  ];
  it.each([
    { layers: taken, kind: "sensor", name: "Sensor 2" },
    { layers: taken, kind: "wind", name: "Wind 1" },
    { layers: [], kind: "boundaries", name: "Boundary 1" },
    { layers: [], kind: "plumes", name: "Plume 1" },
    { layers: [], kind: "leaks", name: "Leaks 1" },
    { layers: [layerSummary(1, "leaks", { name: "Leaks 1" }), layerSummary(2, "leaks", { name: "Leaks 2" })], kind: "leaks", name: "Leaks 3" },
  ] as const)("a new $kind layer is called $name", ({ layers, kind, name }) => {
    expect(nextDefaultLayerName(layers, kind)).toBe(name);
  });

  it.each([
    { name: "Pergam Falcon Plus (position CSV)", picture: "/onboarding/Falcon_Plus.webp" },
    { name: "Pergam Falcon G1/G2 (position CSV)", picture: "/onboarding/Falcon_G2.webp" },
    { name: "SensorX FluX Aero (position CSV)", picture: "/onboarding/SensorX_Sniffer.webp" },
    { name: "SensorX G1/G2 clone", picture: "/onboarding/Falcon_G2.webp" },
    { name: "My drone", picture: null },
  ])("$name shows $picture", ({ name, picture }) => {
    expect(sensorPhotoFor(name)).toBe(picture);
  });

  it.each([
    { answer: "/d/a.csv", paths: ["/d/a.csv"] },
    { answer: ["/d/a.csv", "/d/b.csv"], paths: ["/d/a.csv", "/d/b.csv"] },
    { answer: null, paths: [] },
  ])("the picker's $answer gives $paths", async ({ answer, paths }) => {
    bridge().answer("plugin:dialog|open", answer);
    expect(await pickFiles(csvFilter)).toStrictEqual(paths);
    expect(argsOf("plugin:dialog|open")).toStrictEqual([pickerOptions(csvFilter)]);
  });
});

describe("the name prompt", () => {
  it.each([
    { kind: "sensor", title: "New SENSOR layer", message: "Name for the new SENSOR layer:", name: "Sensor 1" },
    { kind: "boundaries", title: "New BOUNDARIES layer", message: "Name for the new BOUNDARIES layer:", name: "Boundary 1" },
  ] as const)("asks for a $kind layer's name, and a cancel sends nothing", async ({ kind, title, message, name }) => {
    fakeProject(bridge());
    const asked = answerQuestions({ prompt: null });
    await createLayerFlow(kind);
    expect(asked.prompts).toStrictEqual([{ title, message, defaultValue: name, placeholder: "e.g. flight-1" }]);
    expect(names()).toStrictEqual([]);
    expect(state().prompt).toBeNull();
  });
});

describe("sensor detection", () => {
  const mixed =
    "The selected files come from different sensors (A, B). A layer can hold data from one sensor only — load each sensor into its own layer.";
  const rows = [
    {
      name: "the first sensor match names the sensor and its type",
      picks: [["/d/a", "/d/b"]],
      matches: { "/d/a": [match("W", "wind"), match("A", "sensor", "sniffer")], "/d/b": [match("A", "sensor", "tdlas")] },
      sensorType: "tdlas",
      asked: [{ defaultValue: "sniffer", detectedName: "A" }],
      created: true,
      examined: ["/d/a", "/d/b"],
      // The sensor-and-wind file is skipped by the batch as ambiguous.
      ingested: ["/d/b"],
      error: { kind: "Ambiguous", message: "2 templates match this file; picker UI lands later." },
    },
    {
      name: "files of no template preselect tdlas with no name",
      picks: ["/d/x"],
      matches: {},
      sensorType: null,
      asked: [{ defaultValue: "tdlas", detectedName: null }],
      created: true,
      examined: ["/d/x"],
      ingested: [],
    },
    {
      name: "files of two sensors make no layer",
      picks: [["/d/a1", "/d/a2", "/d/b"]],
      matches: { "/d/a1": [match("A")], "/d/a2": [match("A")], "/d/b": [match("B")] },
      sensorType: "tdlas",
      asked: [],
      created: false,
      examined: ["/d/a1", "/d/a2", "/d/b"],
      ingested: [],
      error: { kind: "SensorMismatch", message: mixed },
    },
    {
      name: "a cancelled picker makes an empty layer and asks no type",
      picks: [null],
      matches: {},
      sensorType: "tdlas",
      asked: [],
      created: true,
      examined: [],
      ingested: [],
    },
    {
      name: "no answer to the type leaves the layer empty",
      picks: ["/d/a"],
      matches: { "/d/a": [match("A")] },
      sensorType: null,
      asked: [{ defaultValue: "tdlas", detectedName: "A" }],
      created: true,
      examined: ["/d/a"],
      ingested: [],
    },
    {
      name: "a failing match ends the examination at that file",
      picks: [["/d/a", "/d/fails", "/d/c"]],
      matches: { "/d/a": [match("A", "sensor", "sniffer")], "/d/c": [match("B")] },
      sensorType: null,
      asked: [{ defaultValue: "sniffer", detectedName: "A" }],
      created: true,
      examined: ["/d/a", "/d/fails"],
      ingested: [],
    },
  ] as const;

  it.each(rows)("$name", async (row) => {
    const project = fakeProject(bridge(), { picks: [...row.picks], matches: row.matches });
    const matchFor = (path: string) => {
      if (path === "/d/fails") return Promise.reject({ kind: "Io", message: "io: gone" });
      return project.matches[path] ?? [];
    };
    bridge().answer("ingest_match", ({ path }) => matchFor(String(path)));
    const asked = answerQuestions({ prompt: "Sensor 1", sensorType: row.sensorType });
    await createLayerFlow("sensor");
    expect(argsOf("plugin:dialog|open")).toStrictEqual([pickerOptions(csvFilter)]);
    const beforeCreate = names().indexOf("layer_create");
    const examined = bridge()
      .calls.slice(0, beforeCreate === -1 ? undefined : beforeCreate)
      .filter((call) => call.cmd === "ingest_match")
      .map((call) => (call.args as { path: string }).path);
    expect(examined).toStrictEqual(row.examined);
    expect(asked.sensorTypes).toStrictEqual(row.asked);
    expect(argsOf("layer_create")).toStrictEqual(row.created ? [{ name: "Sensor 1", kind: "sensor" }] : []);
    expect(state().lastError).toStrictEqual("error" in row ? row.error : null);
    expect(argsOf("ingest_csv").map((args) => (args as { path: string }).path)).toStrictEqual(row.ingested);
    if (row.asked.length > 0 && row.sensorType !== null) {
      // The type is stored before the batch's first command.
      const typed = names().indexOf("layer_set_sensor_type");
      expect(argsOf("layer_set_sensor_type")).toStrictEqual([{ layerId: 1, sensorType: row.sensorType }]);
      expect(typed).toBeLessThan(names().indexOf("layer_files"));
    } else {
      expect(argsOf("layer_set_sensor_type")).toStrictEqual([]);
    }
    expect(state().layers.map((layer) => layer.name)).toStrictEqual(row.created ? ["Sensor 1"] : []);
  });
});

describe("the other kinds", () => {
  it.each([
    { name: "wind files go to the wind ingest options", picks: [["/w/a.csv", "/w/b.csv"]], opened: [[1, ["/w/a.csv", "/w/b.csv"]]] },
    { name: "an empty wind pick opens nothing", picks: [null], opened: [] },
  ])("$name", async ({ picks, opened }) => {
    fakeProject(bridge(), { picks: [...picks] });
    const opener = vi.fn();
    setWindIngestOpener(opener);
    answerQuestions({ prompt: "Wind 1" });
    await createLayerFlow("wind");
    setWindIngestOpener(() => {});
    expect(argsOf("layer_create")).toStrictEqual([{ name: "Wind 1", kind: "wind" }]);
    expect(argsOf("plugin:dialog|open")).toStrictEqual([pickerOptions(csvFilter)]);
    expect(opener.mock.calls).toStrictEqual(opened);
    expect(state().layers.map((layer) => layer.kind)).toStrictEqual(["wind"]);
  });

  it.each([
    { name: "declining the file question starts drawing", confirm: false, picks: [], imported: [], editing: 1 },
    { name: "a KML pick is imported", confirm: true, picks: [["/k/a.kml", "/k/b.kmz"]], imported: ["/k/a.kml", "/k/b.kmz"], editing: null },
    { name: "an empty KML pick imports nothing", confirm: true, picks: [null], imported: [], editing: null },
  ])("boundaries: $name", async ({ confirm, picks, imported, editing }) => {
    fakeProject(bridge(), { picks: [...picks] });
    const asked = answerQuestions({ prompt: "Boundary 1", confirm });
    await createLayerFlow("boundaries");
    expect(argsOf("layer_create")).toStrictEqual([{ name: "Boundary 1", kind: "boundaries" }]);
    expect(asked.confirms).toStrictEqual([
      {
        title: "Add boundary data",
        message: "Import boundaries from a KML/KMZ file? Choose Cancel to draw polygons manually on the map instead.",
        destructive: false,
        confirmLabel: null,
      },
    ]);
    expect(argsOf("plugin:dialog|open")).toStrictEqual(confirm ? [pickerOptions(kmlFilter)] : []);
    expect(argsOf("kml_import")).toStrictEqual(imported.map((path) => ({ layerId: 1, path })));
    expect(state().editingLayerId).toBe(editing);
  });

  it.each(["plumes", "leaks"] as const)("%s start shape editing on the new layer at once", async (kind: LayerKind) => {
    fakeProject(bridge(), { layers: [layerSummary(4, "boundaries")] });
    AppStore.setState({ editingLayerId: 4 });
    answerQuestions({ prompt: "Mine" });
    await createLayerFlow(kind);
    expect(names()).toStrictEqual(["layer_create", "layer_list"]);
    expect(state().editingLayerId).toBe(5);
  });

  it("ends quietly when the back end refuses the layer", async () => {
    fakeProject(bridge());
    bridge().fail("layer_create", { kind: "Core", message: "layer name already in use: Plume 1" });
    answerQuestions({ prompt: "Plume 1" });
    await createLayerFlow("plumes");
    expect(state().lastError).toStrictEqual({ kind: "Core", message: "layer name already in use: Plume 1" });
    expect(state().editingLayerId).toBeNull();
    expect(names()).toStrictEqual(["layer_create"]);
  });
});

describe("Add files… of an existing layer", () => {
  it.each([
    { kind: "sensor", filter: csvFilter, sends: "ingest_csv", opened: [] },
    { kind: "wind", filter: csvFilter, sends: null, opened: [[3, ["/f/a", "/f/b"]]] },
    { kind: "boundaries", filter: kmlFilter, sends: "kml_import", opened: [] },
  ] as const)("a $kind layer hands the picked files on", async ({ kind, filter, sends, opened }) => {
    fakeProject(bridge(), {
      layers: [layerSummary(3, kind)],
      matches: { "/f/a": [match("A")], "/f/b": [match("A")] },
      picks: [["/f/a", "/f/b"]],
    });
    const opener = vi.fn();
    setWindIngestOpener(opener);
    const picked = vi.fn();
    await addFilesToLayer(3, kind, picked);
    setWindIngestOpener(() => {});
    expect(takesFiles(kind)).toBe(true);
    expect(argsOf("plugin:dialog|open")).toStrictEqual([pickerOptions(filter)]);
    expect(picked).toHaveBeenCalledTimes(1);
    expect(opener.mock.calls).toStrictEqual(opened);
    if (sends) expect(argsOf(sends).map((args) => (args as { path: string }).path)).toStrictEqual(["/f/a", "/f/b"]);
  });

  it("does nothing after a cancelled picker, and plumes and leaks take no files", async () => {
    fakeProject(bridge(), { layers: [layerSummary(3, "sensor")], picks: [null] });
    const picked = vi.fn();
    await addFilesToLayer(3, "sensor", picked);
    expect(picked).not.toHaveBeenCalled();
    expect(names()).toStrictEqual(["plugin:dialog|open"]);
    expect([takesFiles("plumes"), takesFiles("leaks")]).toStrictEqual([false, false]);
  });
});

describe("a new project's Add Sensor Data…", () => {
  it("goes on with the name prompt of a sensor layer", async () => {
    fakeProject(bridge(), { picks: ["/p"] });
    AppStore.setState({ active: null });
    bridge()
      .answer("project_db_exists", false)
      .answer("project_new", { dir: "/p", schemaVersion: 2 })
      .answer("project_recent", []);
    const asked = answerQuestions({ confirm: true, prompt: null });
    await newProjectFlow();
    expect(asked.confirms.map((question) => question.title)).toStrictEqual(["Create a new project", "Project created"]);
    expect(asked.prompts.map((question) => [question.title, question.defaultValue])).toStrictEqual([
      ["New SENSOR layer", "Sensor 1"],
    ]);
  });
});
