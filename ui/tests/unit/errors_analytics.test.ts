// @vitest-environment jsdom
// The error normaliser, the fire-and-forget senders and the click analytics.
import { afterAll, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { installClickAnalytics, recordActivity, trackEvent } from "../../src/analytics";
import { normaliseError } from "../../src/errors";
import { type FakeBridge, installFakeBridge } from "../../src/testing/fakeBridge";
import { unhandledRejectionsDuring } from "./unhandled";

let bridge: FakeBridge;

beforeEach(() => {
  bridge = installFakeBridge();
});

const reported = () => bridge.callsOf("analytics_event").map((call) => call.args);

describe("normaliseError", () => {
  const long = "e".repeat(800);
  it.each([
    { name: "a thrown text", value: "boom", error: { kind: "Unknown", message: "boom" }, report: ["Unknown: boom"] },
    { name: "null", value: null, error: { kind: "Unknown", message: "null" }, report: ["Unknown: null"] },
    { name: "an exception", value: new Error("x"), error: { kind: "Unknown", message: "Error: x" }, report: ["Unknown: Error: x"] },
    {
      name: "an object without a message",
      value: { kind: "Io" },
      error: { kind: "Unknown", message: "[object Object]" },
      report: ["Unknown: [object Object]"],
    },
    { name: "a cancellation", value: { kind: "Cancelled", message: "cancelled" }, error: { kind: "Cancelled", message: "cancelled" }, report: [] },
    {
      name: "an 800-character text, reported cut to 500",
      value: long,
      error: { kind: "Unknown", message: long },
      report: [`Unknown: ${long}`.slice(0, 500)],
    },
  ])("$name", ({ value, error, report }) => {
    expect(normaliseError(value)).toStrictEqual(error);
    expect(reported()).toStrictEqual(report.map((text) => ({ name: "error", props: { error: text } })));
  });

  it("passes a command's own failure as the very object", () => {
    const failure = { kind: "ProjectTooNew", message: "project requires a newer version of the app" };
    expect(normaliseError(failure)).toBe(failure);
    expect(reported()).toStrictEqual([
      { name: "error", props: { error: "ProjectTooNew: project requires a newer version of the app" } },
    ]);
  });
});

describe("senders", () => {
  it("send null for what is left out", () => {
    bridge.answer("record_activity", null).answer("analytics_event", null);
    recordActivity("project.close");
    recordActivity("map.3d", { on: true });
    trackEvent("application start");
    expect(bridge.calls).toStrictEqual([
      { cmd: "record_activity", args: { action: "project.close", detail: null } },
      { cmd: "record_activity", args: { action: "map.3d", detail: { on: true } } },
      { cmd: "analytics_event", args: { name: "application start", props: null } },
    ]);
  });

  it("swallow a rejection and a bridge that throws", async () => {
    const unhandled = await unhandledRejectionsDuring(() => {
      recordActivity("a");
      trackEvent("b");
      bridge.throwOnInvoke("record_activity", new Error("down")).throwOnInvoke("analytics_event", new Error("down"));
      recordActivity("a");
      trackEvent("b");
    });
    expect(unhandled).toStrictEqual([]);
    expect(bridge.names()).toStrictEqual(["record_activity", "analytics_event", "record_activity", "analytics_event"]);
  });
});

describe("click analytics", () => {
  const stopper = (event: Event) => event.stopPropagation();

  beforeAll(() => installClickAnalytics());
  afterAll(() => document.body.replaceChildren());

  function clickIn(html: string, selector: string): unknown[] {
    document.body.innerHTML = html;
    document.querySelector("[data-stop]")?.addEventListener("click", stopper);
    bridge.clear();
    document.querySelector(selector)!.dispatchEvent(new MouseEvent("click", { bubbles: true }));
    return reported();
  }

  it.each([
    { name: "an icon inside a labelled button", html: '<button aria-label="tos-accept"><svg><path d="M0 0"/></svg></button>', click: "path", button: "tos-accept" },
    { name: "an element with the button role", html: '<div role="button" aria-label="layer-3"><span>x</span></div>', click: "span", button: "layer-3" },
    { name: "the title without a label", html: '<button title="Reload">↻</button>', click: "button", button: "Reload" },
    { name: "the trimmed text without a title", html: "<button>\n  Open Project…  </button>", click: "button", button: "Open Project…" },
    { name: "unnamed without any", html: "<button><svg></svg></button>", click: "svg", button: "unnamed" },
    { name: "a long label cut to 80", html: `<button aria-label="${"b".repeat(120)}"></button>`, click: "button", button: "b".repeat(80) },
    { name: "a handler that stops the click", html: '<button data-stop aria-label="landing-new-project"></button>', click: "button", button: "landing-new-project" },
  ])("$name", ({ html, click, button }) => {
    expect(clickIn(html, click)).toStrictEqual([{ name: "button pressed", props: { button } }]);
  });

  it("sends nothing for a click outside any button", () => {
    expect(clickIn('<p>text <a href="#x">link</a></p>', "a")).toStrictEqual([]);
  });

  it("a second install adds no second listener", () => {
    installClickAnalytics();
    expect(clickIn('<button aria-label="once"></button>', "button")).toHaveLength(1);
  });
});
