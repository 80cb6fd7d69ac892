// @vitest-environment jsdom
// The menu bar: which workflow buttons a project's layers enable and why
// the others are disabled, the bar's order, its two menus, the QC glow and
// the icons.
import { act } from "react";
import { describe, expect, it, vi } from "vitest";
import type { LayerKind, RecentItem } from "../../src/api";
import { createLayerFlow } from "../../src/ingest/createLayerFlow";
import { catalogue } from "../../src/i18n";
import { TopMenu } from "../../src/menu";
import { ConfirmDialog } from "../../src/prompts";
import { AppStore } from "../../src/store";
import { layerSummary, sent, useStoreFixture } from "./store_testing";
import { byLabel, click, render, settle } from "./view_testing";

vi.mock("../../src/ingest/createLayerFlow", () => ({ createLayerFlow: vi.fn(async () => {}) }));

const fixture = useStoreFixture();
const bridge = () => fixture.bridge();

const analyses = ["workflow-qc", "workflow-lateral", "workflow-wind", "workflow-survey-lines", "workflow-leaks"];
const alwaysOn = ["workflow-new-sensor", "workflow-new-boundaries", "workflow-new-wind", "workflow-new-plume", "request-support"];
const tooltips: Record<string, string> = {
  "workflow-qc": catalogue["topMenu.qcTooltip"],
  "workflow-lateral": catalogue["topMenu.lateralTooltip"],
  "workflow-wind": catalogue["topMenu.estWindTooltip"],
  "workflow-survey-lines": catalogue["topMenu.linesTooltip"],
  "workflow-leaks": catalogue["topMenu.leaksTooltip"],
  "workflow-plume-q": catalogue["topMenu.flowRateTooltip"],
};

function withLayers(...kinds: LayerKind[]): void {
  AppStore.setState({ active: { dir: "/p" }, layers: kinds.map((kind, index) => layerSummary(index + 1, kind)) });
}

function button(label: string): HTMLButtonElement {
  const found = byLabel(label);
  if (!(found instanceof HTMLButtonElement)) throw new Error(`no button ${label}`);
  return found;
}

const trigger = (name: "Project" | "Settings") =>
  [...document.querySelectorAll<HTMLButtonElement>(".menu-trigger")].find((node) => node.textContent === name)!;

const menuTexts = () => [...document.querySelectorAll('[role="menu"] .menu-item')].map((node) => node.textContent);

describe("enable rules", () => {
  const needsSensor = "Needs a SENSOR layer";
  it.each([
    { layers: [] as LayerKind[], analysis: needsSensor, flowRate: needsSensor },
    { layers: ["leaks"] as LayerKind[], analysis: needsSensor, flowRate: needsSensor },
    { layers: ["wind", "plumes"] as LayerKind[], analysis: needsSensor, flowRate: needsSensor },
    { layers: ["sensor"] as LayerKind[], analysis: null, flowRate: "Needs a WIND layer" },
    { layers: ["sensor", "wind"] as LayerKind[], analysis: null, flowRate: "Needs a PLUMES layer (with a polygon drawn)" },
    { layers: ["sensor", "wind", "plumes"] as LayerKind[], analysis: null, flowRate: null },
  ])("layers $layers: analyses $analysis, flow rate $flowRate", ({ layers, analysis, flowRate }) => {
    withLayers(...layers);
    render(<TopMenu />);
    for (const label of analyses) {
      expect(button(label).disabled, label).toBe(analysis !== null);
      expect(button(label).title, label).toBe(analysis ?? tooltips[label]);
    }
    expect(button("workflow-plume-q").disabled).toBe(flowRate !== null);
    expect(button("workflow-plume-q").title).toBe(flowRate ?? tooltips["workflow-plume-q"]);
    for (const label of alwaysOn) expect(button(label).disabled, label).toBe(false);
  });

  it("quotes the QC tooltip in full", () => {
    withLayers("sensor");
    render(<TopMenu />);
    expect(button("workflow-qc").title).toBe(
      "Quality-check the survey: flags flights that begin inside the already-scanned footprint (a sign of sensor warm-up or re-scanning the same ground).",
    );
  });

  it.each([
    { label: "workflow-qc", action: "openQcDialog" },
    { label: "workflow-lateral", action: "openLateralDialog" },
    { label: "workflow-wind", action: "openWindDialog" },
    { label: "workflow-survey-lines", action: "openTrackSegmentationDialog" },
    { label: "workflow-plume-q", action: "openPlumeDialog" },
    { label: "workflow-leaks", action: "openLeakDialog" },
    { label: "request-support", action: "openSupportReportDialog" },
  ] as const)("$label calls $action", async ({ label, action }) => {
    withLayers("sensor", "wind", "plumes");
    const spy = vi.fn();
    AppStore.setState({ [action]: spy });
    render(<TopMenu />);
    await click(label);
    expect(spy).toHaveBeenCalledTimes(1);
    expect(spy.mock.calls[0]).toStrictEqual([]);
  });

  it.each([
    { label: "workflow-new-sensor", kind: "sensor" },
    { label: "workflow-new-boundaries", kind: "boundaries" },
    { label: "workflow-new-wind", kind: "wind" },
    { label: "workflow-new-plume", kind: "plumes" },
  ])("$label starts the create-layer flow for $kind", async ({ label, kind }) => {
    const flow = vi.mocked(createLayerFlow);
    flow.mockClear();
    withLayers();
    render(<TopMenu />);
    await click(label);
    expect(flow.mock.calls).toStrictEqual([[kind]]);
  });
});

describe("bar", () => {
  it("holds the menus, the buttons and the dividers in order", () => {
    withLayers("sensor");
    const view = render(<TopMenu />);
    const bar = view.element.querySelector(".menu-bar")!;
    const items = [...bar.querySelectorAll(":scope > .menu > .menu-trigger, :scope > button, :scope > .menu-bar-divider")].map(
      (node) => node.getAttribute("aria-label") ?? (node.classList.contains("menu-bar-divider") ? "|" : `[${node.getAttribute("title")}]`),
    );
    expect(items).toStrictEqual([
      "[New / open / close project]",
      "workflow-new-sensor",
      "workflow-new-boundaries",
      "workflow-qc",
      "|",
      "workflow-lateral",
      "workflow-wind",
      "workflow-new-wind",
      "workflow-survey-lines",
      "workflow-leaks",
      "workflow-new-plume",
      "workflow-plume-q",
      "|",
      "[Application settings and developer tools]",
      "request-support",
    ]);
    const badged = [...bar.querySelectorAll(".workflow-button-add")].map((node) => node.closest("button")!.getAttribute("aria-label"));
    expect(badged).toStrictEqual(["workflow-new-sensor", "workflow-new-boundaries", "workflow-new-wind", "workflow-new-plume"]);
    expect(badged.map((label) => button(label!).querySelector(".workflow-button-add")!.textContent)).toStrictEqual(["+", "+", "+", "+"]);
  });

  it("draws 13 line icons: eleven on 20 × 20, the gear and the lifebuoy on 24 × 24", () => {
    withLayers();
    const view = render(<TopMenu />);
    const icons = [...view.element.querySelectorAll("svg")];
    expect(icons).toHaveLength(13);
    for (const icon of icons) {
      expect(
        ["stroke", "stroke-width", "stroke-linecap", "stroke-linejoin", "fill"].map((name) => icon.getAttribute(name)),
      ).toStrictEqual(["currentColor", "1.6", "round", "round", "none"]);
    }
    const onGrid24 = icons
      .filter((icon) => icon.getAttribute("viewBox") === "0 0 24 24")
      .map((icon) => icon.closest("button")!.getAttribute("aria-label") ?? icon.closest("button")!.textContent);
    expect(onGrid24).toStrictEqual(["Settings", "request-support"]);
    expect(icons.filter((icon) => icon.getAttribute("viewBox") === "0 0 20 20")).toHaveLength(11);
  });
});

describe("menus", () => {
  const recent: RecentItem[] = [
    { path: "/surveys/site-a/", lastOpenedMs: 2 },
    { path: "/surveys/site-b/", lastOpenedMs: 1 },
  ];

  function answerOpen(): void {
    bridge()
      .answer("project_open", (args: Record<string, unknown>) => ({ dir: args.path, schemaVersion: 2 }))
      .answer("project_recent", recent)
      .answer("layer_list", [])
      .answer("ui_dialog_memory_get", null);
  }

  it("opens on a press, closes on a second one, and shows one menu at a time", async () => {
    withLayers();
    render(<TopMenu />);
    const states = () => [trigger("Project"), trigger("Settings")].map((node) => node.getAttribute("aria-expanded"));
    expect([trigger("Project"), trigger("Settings")].map((node) => node.getAttribute("aria-haspopup"))).toStrictEqual(["menu", "menu"]);
    expect(states()).toStrictEqual(["false", "false"]);
    act(() => trigger("Project").click());
    expect(states()).toStrictEqual(["true", "false"]);
    expect(menuTexts()).toContain("Close Project");
    act(() => trigger("Settings").click());
    expect(states()).toStrictEqual(["false", "true"]);
    expect(menuTexts()).toStrictEqual(["Startup…", "MCP server…"]);
    act(() => trigger("Settings").click());
    expect(states()).toStrictEqual(["false", "false"]);
    expect(document.querySelector('[role="menu"]')).toBeNull();
  });

  it.each([
    { how: "a press outside the bar", close: () => document.body.dispatchEvent(new MouseEvent("mousedown", { bubbles: true })) },
    { how: "Escape", close: () => document.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true })) },
  ])("closes on $how, but not on a press inside the menu", async ({ close }) => {
    withLayers();
    render(<TopMenu />);
    act(() => trigger("Project").click());
    act(() => {
      document.querySelector('[role="menu"]')!.dispatchEvent(new MouseEvent("mousedown", { bubbles: true }));
    });
    expect(document.querySelector('[role="menu"]')).not.toBeNull();
    act(close);
    expect(document.querySelector('[role="menu"]')).toBeNull();
    expect(trigger("Project").getAttribute("aria-expanded")).toBe("false");
  });

  it.each([
    { item: "Startup…", label: "application-settings-menu", flag: "appSettingsOpen" },
    { item: "MCP server…", label: "mcp-server-menu", flag: "mcpDialogOpen" },
  ] as const)("$item sets $flag after closing the menu", async ({ label, flag }) => {
    withLayers();
    render(<TopMenu />);
    act(() => trigger("Settings").click());
    let menuOpenWhenSet: boolean | null = null;
    const stop = AppStore.subscribe((state, previous) => {
      if (state[flag] && !previous[flag]) menuOpenWhenSet = document.querySelector('[role="menu"]') !== null;
    });
    await click(label);
    stop();
    expect(AppStore.getState()[flag]).toBe(true);
    expect(menuOpenWhenSet).toBe(false);
  });

  it.each([
    { picked: "/surveys/new-site", sends: [{ cmd: "project_open", args: { path: "/surveys/new-site" } }] },
    { picked: null, sends: [] },
  ])("Open Project… opens the one folder picked ($picked)", async ({ picked, sends }) => {
    answerOpen();
    bridge().answer("plugin:dialog|open", picked);
    withLayers();
    render(<TopMenu />);
    act(() => trigger("Project").click());
    act(() => [...document.querySelectorAll<HTMLElement>(".menu-item")].find((node) => node.textContent === "Open Project…")!.click());
    expect(document.querySelector('[role="menu"]')).toBeNull();
    await settle();
    const [dialog, ...rest] = sent(bridge());
    expect(dialog).toStrictEqual({
      cmd: "plugin:dialog|open",
      args: { options: { directory: true, multiple: false, filters: [] } },
    });
    expect(rest.filter((call) => call.cmd === "project_open")).toStrictEqual(sends);
  });

  it("lists the recent projects by full path, each opening its folder", async () => {
    answerOpen();
    withLayers();
    AppStore.setState({ recent });
    render(<TopMenu />);
    act(() => trigger("Project").click());
    const items = [...document.querySelectorAll<HTMLElement>(".menu-recent")];
    expect(items.map((node) => node.textContent)).toStrictEqual(["/surveys/site-a/", "/surveys/site-b/"]);
    expect(items.map((node) => node.getAttribute("aria-label"))).toStrictEqual([null, null]);
    act(() => items[1].click());
    await settle();
    expect(document.querySelector('[role="menu"]')).toBeNull();
    expect(bridge().callsOf("project_open").map((call) => call.args)).toStrictEqual([{ path: "/surveys/site-b/" }]);
  });

  it("says so when there are no recent projects", () => {
    withLayers();
    render(<TopMenu />);
    act(() => trigger("Project").click());
    expect(document.querySelector(".menu-empty")?.textContent).toBe("No recent projects");
    expect(document.querySelectorAll(".menu-recent")).toHaveLength(0);
  });

  it("New Project… asks the new-project question; Close Project sends project_close", async () => {
    bridge().answer("project_close", null);
    withLayers();
    render(
      <>
        <TopMenu />
        <ConfirmDialog />
      </>,
    );
    act(() => trigger("Project").click());
    act(() => [...document.querySelectorAll<HTMLElement>(".menu-item")].find((node) => node.textContent === "New Project…")!.click());
    await settle();
    expect(document.querySelector('[role="menu"]')).toBeNull();
    expect(document.querySelector(".modal-title")?.textContent).toBe("Create a new project");
    act(() => AppStore.getState().resolveConfirm(false));
    act(() => trigger("Project").click());
    act(() => [...document.querySelectorAll<HTMLElement>(".menu-item")].find((node) => node.textContent === "Close Project")!.click());
    await settle();
    expect(sent(bridge()).map((call) => call.cmd)).toStrictEqual(["project_close"]);
  });
});

describe("QC glow", () => {
  const glowing = () => button("workflow-qc").classList.contains("workflow-button-glow");
  const bump = (qcHintSeq: number) => act(() => AppStore.setState({ qcHintSeq }));
  const advance = (ms: number) => act(() => vi.advanceTimersByTime(ms));

  it.each([
    { name: "one change", changes: [[0, 1]], onAt: 4799, offAt: 4800 },
    { name: "a second change at 3000 ms", changes: [[0, 1], [3000, 2]], onAt: 7799, offAt: 7800 },
  ])("$name: on until $onAt ms, off at $offAt ms", ({ changes, onAt, offAt }) => {
    vi.useFakeTimers();
    withLayers("sensor");
    render(<TopMenu />);
    expect(glowing()).toBe(false);
    let now = 0;
    for (const [at, seq] of changes) {
      advance(at - now);
      now = at;
      bump(seq);
      expect(glowing()).toBe(true);
    }
    advance(onAt - now);
    expect(glowing()).toBe(true);
    advance(offAt - onAt);
    expect(glowing()).toBe(false);
  });

  it("does not glow when the sequence goes back to 0", () => {
    vi.useFakeTimers();
    AppStore.setState({ qcHintSeq: 4 });
    withLayers("sensor");
    render(<TopMenu />);
    expect(glowing()).toBe(false);
    bump(0);
    expect(glowing()).toBe(false);
    advance(5000);
    expect(glowing()).toBe(false);
  });
});
