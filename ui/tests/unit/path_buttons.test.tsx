// @vitest-environment jsdom
// Button presses reach the usage events by name; a name that would carry a
// local project path is replaced by the fixed one of its table row.
import { act } from "react";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { PATH_BUTTONS, installClickAnalytics } from "../../src/analytics";
import type { RecentItem } from "../../src/api";
import { LandingScreen } from "../../src/landing";
import { TopMenu } from "../../src/menu";
import { AppStore } from "../../src/store";
import { useStoreFixture } from "./store_testing";
import { render } from "./view_testing";

const fixture = useStoreFixture();
const folder = "/home/analyst/surveys/Site-A";
const recent: RecentItem[] = [
  { path: `${folder}/`, lastOpenedMs: 2 },
  { path: "C:\\Users\\analyst\\Site-B", lastOpenedMs: 1 },
];

// While a press is measured only its report runs: the page's own handlers
// never see that click.
let measuring = false;
const stopBeforeThePage = (event: Event) => {
  if (measuring) event.stopPropagation();
};

beforeAll(() => {
  installClickAnalytics();
  document.addEventListener("click", stopBeforeThePage, true);
});
afterAll(() => document.removeEventListener("click", stopBeforeThePage, true));

function pressed(button: Element): unknown[] {
  fixture.bridge().clear();
  measuring = true;
  try {
    button.dispatchEvent(new MouseEvent("click", { bubbles: true }));
  } finally {
    measuring = false;
  }
  return fixture
    .bridge()
    .callsOf("analytics_event")
    .map((call) => call.args);
}

// The landing screen, then the project window with its Project menu open.
function renderEveryRecentList(): void {
  AppStore.setState({ recent });
  render(<LandingScreen />);
  AppStore.setState({ active: { dir: recent[0].path } });
  render(<TopMenu />);
  const project = [...document.querySelectorAll("button")].find((node) => node.textContent === "Project");
  act(() => project!.click());
}

describe("buttons that show a path", () => {
  it.each([
    { name: "a landing recent entry", selector: ".landing-recent-item", button: "landing-recent" },
    { name: "a Project-menu recent item", selector: ".menu-recent", button: "menu-recent" },
  ])("$name is reported by its fixed name", ({ selector, button }) => {
    renderEveryRecentList();
    const entries = [...document.querySelectorAll(selector)];
    expect(entries).toHaveLength(recent.length);
    for (const entry of entries) {
      expect(pressed(entry)).toStrictEqual([{ name: "button pressed", props: { button } }]);
    }
  });

  it("no button of either recent list sends a path, and every table row is in use", () => {
    renderEveryRecentList();
    const buttons = [...document.querySelectorAll('button, [role="button"]')];
    expect(buttons.length).toBeGreaterThan(2 * recent.length);
    const names = buttons.map((button) => JSON.stringify(pressed(button)));
    for (const name of names) {
      expect(name).not.toContain("analyst");
    }
    for (const row of PATH_BUTTONS) {
      expect(document.querySelectorAll(row.selector).length, row.selector).toBeGreaterThan(0);
    }
  });
});
