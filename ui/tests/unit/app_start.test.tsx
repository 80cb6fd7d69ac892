// @vitest-environment jsdom
// The page's start: the terms gate, the tour, the order of the start-up
// commands under strict mode, the error toast and the switch between the
// landing screen and the project window.
import { describe, expect, it, vi } from "vitest";
import { AppRoot } from "../../src/app";
import { mountInterface } from "../../src/mount";
import { AppStore, setUpdateDialogOpener } from "../../src/store";
import { layerSummary, sent, useStoreFixture } from "./store_testing";
import { answerStart, byLabel, click, press, render, settle, textOf } from "./view_testing";

const fixture = useStoreFixture();
const bridge = () => fixture.bridge();
const names = () => sent(bridge()).map((call) => call.cmd);

const termsFrame = () => document.querySelector<HTMLIFrameElement>('[aria-label="tos-dialog"] iframe');

describe("terms gate", () => {
  it.each([
    { name: "accepted terms show no window", status: { accepted: true, currentHash: "h" }, blocked: false },
    { name: "terms not accepted cover the page", status: { accepted: false, currentHash: "h" }, blocked: true },
    { name: "a status that cannot be asked lets the user in", status: null, blocked: false },
  ])("$name", async ({ status, blocked }) => {
    answerStart(bridge()).answer("tos_text", "<p>the terms</p>");
    if (status) bridge().answer("tos_status", status);
    else bridge().fail("tos_status", { kind: "Io", message: "io: x" });
    render(<AppRoot />);
    await settle();
    expect(byLabel("tos-dialog") !== null).toBe(blocked);
    // The landing screen is loaded behind the window either way.
    expect(byLabel("landing-new-project")).not.toBeNull();
    expect(names().includes("onboarding_status")).toBe(!blocked);
    if (blocked) {
      expect(termsFrame()?.getAttribute("sandbox")).toBe("");
      expect(termsFrame()?.getAttribute("srcdoc")).toBe("<p>the terms</p>");
      expect(termsFrame()?.title).toBe("Terms of Service");
    }
  });

  it("shows the load error when the text fails, and Accept still lets the user in", async () => {
    answerStart(bridge())
      .answer("tos_status", { accepted: false, currentHash: "h" })
      .fail("tos_text", { kind: "Io", message: "io: x" })
      .answer("tos_accept", null);
    render(<AppRoot />);
    await settle();
    expect(textOf("tos-dialog")).toContain("Terms of Service text could not be loaded.");
    expect(termsFrame()).toBeNull();
    await click("tos-accept");
    expect(byLabel("tos-dialog")).toBeNull();
    const order = names();
    expect(order.indexOf("tos_accept")).toBeGreaterThan(-1);
    expect(order.indexOf("onboarding_status")).toBeGreaterThan(order.indexOf("tos_accept"));
  });

  it("keeps the window when the acceptance is refused", async () => {
    answerStart(bridge())
      .answer("tos_status", { accepted: false, currentHash: "h" })
      .answer("tos_text", "<p>t</p>")
      .fail("tos_accept", { kind: "Io", message: "io: x" });
    const rejections: unknown[] = [];
    const onRejection = (reason: unknown) => rejections.push(reason);
    process.on("unhandledRejection", onRejection);
    try {
      render(<AppRoot />);
      await settle();
      await click("tos-accept");
    } finally {
      process.off("unhandledRejection", onRejection);
    }
    expect(byLabel("tos-dialog")).not.toBeNull();
    expect(names()).not.toContain("onboarding_status");
    expect(rejections).toStrictEqual([{ kind: "Io", message: "io: x" }]);
  });

  it("Decline & Quit ends the process with 0 and never asks for the tour", async () => {
    answerStart(bridge())
      .answer("tos_status", { accepted: false, currentHash: "h" })
      .answer("tos_text", "<p>t</p>")
      .answer("plugin:process|exit", null);
    render(<AppRoot />);
    await settle();
    await click("tos-decline");
    expect(bridge().callsOf("plugin:process|exit").map((call) => call.args)).toStrictEqual([{ code: 0 }]);
    expect(names()).not.toContain("onboarding_status");
  });
});

describe("the tour", () => {
  it("walks both pages and marks itself seen", async () => {
    answerStart(bridge()).answer("onboarding_status", { seen: false, currentVersion: 1 }).answer("onboarding_mark_seen", null);
    render(<AppRoot />);
    await settle();
    const dialog = () => textOf("onboarding-dialog") ?? "";
    expect(dialog()).toContain("Welcome to Korvel");
    expect(dialog()).toContain("1 of 2");
    expect(dialog()).toContain("Korvel is software for:");
    expect([...document.querySelectorAll('[aria-label="onboarding-dialog"] li')].map((item) => item.textContent)).toStrictEqual([
      "quality control of methane detection surveys",
      "lateral drift correction of rigidly mounted sensors",
      "wind speed and direction estimation",
      "flux plane flow rate estimation (experimental)",
    ]);
    expect(byLabel("onboarding-back")).toBeNull();
    await click("onboarding-next");
    expect(dialog()).toContain("2 of 2");
    expect(dialog()).toContain("Supported sensors");
    const figures = [...document.querySelectorAll('[aria-label="onboarding-dialog"] figure')].map((figure) => ({
      src: figure.querySelector("img")?.getAttribute("src"),
      alt: figure.querySelector("img")?.getAttribute("alt"),
      caption: figure.querySelector("figcaption")?.textContent,
    }));
    expect(figures).toStrictEqual([
      { src: "/onboarding/Falcon_Plus.webp", alt: "Pergam Falcon Plus / Plus LR TDLAS", caption: "Pergam Falcon Plus / Plus LR TDLAS" },
      { src: "/onboarding/Falcon_G2.webp", alt: "Pergam Falcon G1/G2 TDLAS", caption: "Pergam Falcon G1/G2 TDLAS" },
      { src: "/onboarding/SensorX_Sniffer.webp", alt: "SensorX FluX Aero Sniffer", caption: "SensorX FluX Aero Sniffer" },
    ]);
    await click("onboarding-back");
    expect(dialog()).toContain("1 of 2");
    await click("onboarding-next");
    await click("onboarding-done");
    expect(byLabel("onboarding-dialog")).toBeNull();
    expect(names()).toContain("onboarding_mark_seen");
  });

  it("ignores Escape and has no close button", async () => {
    answerStart(bridge()).answer("onboarding_status", { seen: false, currentVersion: 1 });
    render(<AppRoot />);
    await settle();
    await press("Escape");
    expect(byLabel("onboarding-dialog")).not.toBeNull();
    expect(document.querySelector('[aria-label="onboarding-dialog"] .modal-close')).toBeNull();
  });

  it.each([
    { name: "a failing status skips the tour", status: "fail" },
    { name: "a status of seen skips the tour", status: "seen" },
  ])("$name", async ({ status }) => {
    answerStart(bridge());
    if (status === "fail") bridge().fail("onboarding_status", { kind: "Io", message: "io: x" });
    render(<AppRoot />);
    await settle();
    expect(byLabel("onboarding-dialog")).toBeNull();
  });

  it("closes even when the seen mark fails", async () => {
    answerStart(bridge())
      .answer("onboarding_status", { seen: false, currentVersion: 1 })
      .fail("onboarding_mark_seen", { kind: "Io", message: "io: x" });
    render(<AppRoot />);
    await settle();
    await click("onboarding-next");
    await click("onboarding-done");
    expect(byLabel("onboarding-dialog")).toBeNull();
    expect(AppStore.getState().lastError).toBeNull();
  });
});

describe("start order under strict mode", () => {
  it("loads in order, checks once for an update and listens once", async () => {
    answerStart(bridge(), "/p");
    const element = document.createElement("div");
    document.body.append(element);
    const root = mountInterface(element);
    await settle();
    const startUp = ["ui_prefs_get", "project_active", "project_recent", "layer_list", "ui_dialog_memory_get"];
    expect(names().filter((name) => startUp.includes(name))).toStrictEqual(startUp);
    expect(bridge().callsOf("update_check")).toHaveLength(1);
    expect(bridge().listenerCount("korv://progress")).toBe(1);
    await settle();
    const { act } = await import("react");
    act(() => root.unmount());
    await settle();
    expect(bridge().listenerCount("korv://progress")).toBe(0);
    element.remove();
  });

  it("gives a found update to the update dialog's opener, and only logs a failed check", async () => {
    const info = { version: "0.20.0", url: "https://x/y.exe", notes: "" };
    const opener = vi.fn();
    setUpdateDialogOpener(opener);
    answerStart(bridge()).answer("update_check", info);
    const first = render(<AppRoot />);
    await settle();
    expect(opener.mock.calls).toStrictEqual([[info]]);
    first.unmount();
    bridge().fail("update_check", { kind: "Update", message: "update: offline" });
    render(<AppRoot />);
    await settle();
    expect(opener).toHaveBeenCalledTimes(1);
    expect(fixture.warnings().map((call) => call[0])).toContain("update check failed");
    expect(AppStore.getState().lastError).toBeNull();
    setUpdateDialogOpener(() => {});
  });
});

describe("toast and view", () => {
  it("shows the error's kind and message until dismissed", async () => {
    answerStart(bridge());
    render(<AppRoot />);
    await settle();
    const { act } = await import("react");
    act(() => AppStore.getState().setError({ kind: "Io", message: "io: x" }));
    const toast = document.querySelector('[role="alert"]');
    expect(toast?.textContent).toContain("Io");
    expect(toast?.textContent).toContain("io: x");
    await click("dismiss-error");
    expect(AppStore.getState().lastError).toBeNull();
    expect(document.querySelector('[role="alert"]')).toBeNull();
  });

  it("shows the project window while a project is open and the landing screen once it closes", async () => {
    answerStart(bridge(), "/p").answer("project_close", null);
    render(<AppRoot />);
    await settle();
    expect(document.querySelector(".app-shell > .app-body")).not.toBeNull();
    expect(byLabel("landing-new-project")).toBeNull();
    const { act } = await import("react");
    await act(() => AppStore.getState().closeProject());
    expect(document.querySelector(".app-shell")).toBeNull();
    expect(byLabel("landing-new-project")).not.toBeNull();
  });

  it("follows a project that an assistant opened: the new layers, no old dialog", async () => {
    answerStart(bridge(), "/old").answer("layer_list", [layerSummary(1, "sensor", { name: "old layer" })]);
    render(<AppRoot />);
    await settle();
    expect(AppStore.getState().layers.map((layer) => layer.name)).toStrictEqual(["old layer"]);
    const { act } = await import("react");
    act(() => AppStore.setState({ qcDialog: { sourceLayerId: 1, busy: false, error: null, result: null, generatedAt: null } }));
    bridge()
      .answer("project_recent", [{ path: "/new", lastOpenedMs: 2 }])
      .answer("layer_list", [layerSummary(4, "wind", { name: "new wind" }), layerSummary(5, "sensor")]);
    bridge().clear();
    await act(async () => bridge().emit("korv://project-changed", { dir: "/new" }));
    await settle();
    expect(AppStore.getState().active).toStrictEqual({ dir: "/new" });
    expect(AppStore.getState().layers.map((layer) => layer.id)).toStrictEqual([4, 5]);
    expect(AppStore.getState().qcDialog).toBeNull();
    expect(AppStore.getState().recent).toStrictEqual([{ path: "/new", lastOpenedMs: 2 }]);
    // The project's reload, in order; the panel then asks for the new sensor layer's value range.
    expect(names().slice(0, 3)).toStrictEqual(["project_recent", "layer_list", "ui_dialog_memory_get"]);
    expect(names().slice(3)).toStrictEqual(["layer_value_quantiles"]);
  });

  it("shows a component's render failure as selectable text and logs it", async () => {
    const errors = vi.spyOn(console, "error").mockImplementation(() => {});
    answerStart(bridge());
    render(<AppRoot />);
    await settle();
    const { act } = await import("react");
    act(() =>
      AppStore.setState({
        recent: [{ path: null as unknown as string, lastOpenedMs: 0 }],
      }),
    );
    const failure = document.querySelector(".render-failure");
    const logged = errors.mock.calls.some((call) => call[0] === "render failed:");
    errors.mockRestore();
    expect(logged).toBe(true);
    expect(failure?.tagName).toBe("PRE");
    expect(failure?.textContent).toContain("TypeError");
  });
});
