// @vitest-environment jsdom
// The landing screen and the new-project flow behind "New Project…".
import { act } from "react";
import { describe, expect, it, vi } from "vitest";
import type { RecentItem } from "../../src/api";
import { LandingScreen, folderName, newProjectFlow, setAddSensorDataFlow } from "../../src/landing";
import { ConfirmDialog, ProjectExistsDialog } from "../../src/prompts";
import { AppStore } from "../../src/store";
import { sent, useStoreFixture } from "./store_testing";
import { byLabel, click, render, settle, textOf } from "./view_testing";

const fixture = useStoreFixture();
const bridge = () => fixture.bridge();
const names = () => sent(bridge()).map((call) => call.cmd);

// Answers the folder picker from a queue, first in first out.
function folderQueue(...answers: (string | null)[]): void {
  bridge().answer("plugin:dialog|open", () => answers.shift() ?? null);
}

function answerOpening(): void {
  const opened = (args: Record<string, unknown>) => ({ dir: args.path, schemaVersion: 2 });
  bridge()
    .answer("project_new", opened)
    .answer("project_new_fresh", opened)
    .answer("project_open", opened)
    .answer("project_recent", [])
    .answer("layer_list", [])
    .answer("ui_dialog_memory_get", null);
}

describe("landing screen", () => {
  it.each([
    { path: "/data/site-a/", shown: "site-a" },
    { path: "C:\\proj\\b\\", shown: "b" },
    { path: "/", shown: "/" },
    { path: "/data/plain", shown: "plain" },
  ])("shows $path as $shown", ({ path, shown }) => {
    expect(folderName(path)).toBe(shown);
  });

  it("reads the version, and shows nothing when the shell cannot say", async () => {
    bridge().answer("plugin:app|version", "0.19.0");
    const first = render(<LandingScreen />);
    await settle();
    expect(textOf("landing-version")).toBe("v0.19.0");
    first.unmount();
    bridge().fail("plugin:app|version", "no version");
    render(<LandingScreen />);
    await settle();
    expect(byLabel("landing-version")).toBeNull();
  });

  it("lists the first 5 of 7 recent projects, each opening its folder", async () => {
    bridge().answer("plugin:app|version", "0.19.0");
    answerOpening();
    const recent: RecentItem[] = Array.from({ length: 7 }, (_, n) => ({ path: `/data/p${n}/`, lastOpenedMs: 7 - n }));
    AppStore.setState({ recent });
    render(<LandingScreen />);
    await settle();
    const items = [...document.querySelectorAll<HTMLButtonElement>('[aria-label="landing-recent-list"] button')];
    expect(items.map((item) => [item.getAttribute("aria-label"), item.title])).toStrictEqual(
      recent.slice(0, 5).map((item) => [`landing-recent-${item.path}`, item.path]),
    );
    expect(items[0].textContent).toBe("p0/data/p0/");
    await click("landing-recent-/data/p3/");
    expect(bridge().callsOf("project_open").map((call) => call.args)).toStrictEqual([{ path: "/data/p3/" }]);
  });

  it("shows no recent list when there is none", async () => {
    bridge().answer("plugin:app|version", "0.19.0");
    render(<LandingScreen />);
    await settle();
    expect(byLabel("landing-recent-list")).toBeNull();
  });

  it("sends nothing when the folder picker answers null", async () => {
    bridge().answer("plugin:app|version", "0.19.0");
    folderQueue(null);
    render(<LandingScreen />);
    await settle();
    bridge().clear();
    await click("landing-open-project");
    expect(names()).toStrictEqual(["plugin:dialog|open"]);
    expect(bridge().calls[0].args).toStrictEqual({ options: { directory: true, multiple: false, filters: [] } });
  });

  it("draws four corner pictures hidden from assistive technology", async () => {
    bridge().answer("plugin:app|version", "0.19.0");
    const { element } = render(<LandingScreen />);
    const art = element.querySelector(".landing-art");
    expect(art?.getAttribute("aria-hidden")).toBe("true");
    const boxes = [...element.querySelectorAll("svg.landing-art-item")].map((svg) => [
      [...svg.classList].find((name) => /^landing-art-(tl|tr|bl|br)$/.test(name)),
      svg.getAttribute("viewBox"),
    ]);
    expect(boxes).toStrictEqual([
      ["landing-art-tl", "0 0 240 150"],
      ["landing-art-tr", "0 0 240 175"],
      ["landing-art-bl", "0 0 250 140"],
      ["landing-art-br", "0 0 240 150"],
    ]);
    const widths = new Set([...element.querySelectorAll(".landing-art g")].map((group) => group.getAttribute("stroke-width")));
    expect(widths).toStrictEqual(new Set(["1.9", "1.1"]));
    expect(element.querySelector(".landing-logo")?.getAttribute("src")).toBe("/app-icon.png");
  });
});

describe("new-project flow", () => {
  // Waits until the flow shows a window, then answers it by its button.
  async function answer(label: string): Promise<void> {
    await settle();
    await click(label);
  }

  interface Row {
    name: string;
    folder: string | null;
    exists?: boolean;
    // The buttons pressed after the explanation's "Choose Folder…".
    presses: string[];
    sends: string[];
    continued?: boolean;
  }

  const rows: Row[] = [
    { name: "Cancel on the explanation ends it", folder: "/new", presses: [], sends: [] },
    { name: "no folder ends it", folder: null, presses: [], sends: ["plugin:dialog|open"] },
    {
      name: "an empty folder gets a project, then the offer to add data",
      folder: "/new",
      exists: false,
      presses: ["confirm-ok"],
      sends: ["plugin:dialog|open", "project_db_exists", "project_new", "project_recent", "layer_list"],
      continued: true,
    },
    {
      name: "declining the offer ends it",
      folder: "/new",
      exists: false,
      presses: ["confirm-cancel"],
      sends: ["plugin:dialog|open", "project_db_exists", "project_new", "project_recent", "layer_list"],
    },
    {
      name: "a folder with a project and Cancel ends it",
      folder: "/old",
      exists: true,
      presses: ["project-exists-cancel"],
      sends: ["plugin:dialog|open", "project_db_exists"],
    },
    {
      name: "Open Existing opens it and asks nothing more",
      folder: "/old",
      exists: true,
      presses: ["project-exists-open"],
      sends: ["plugin:dialog|open", "project_db_exists", "project_open", "project_recent", "layer_list", "ui_dialog_memory_get"],
    },
    {
      name: "Replace With New makes a fresh project, then offers to add data",
      folder: "/old",
      exists: true,
      presses: ["project-exists-replace", "confirm-ok"],
      sends: ["plugin:dialog|open", "project_db_exists", "project_new_fresh", "project_recent", "layer_list"],
      continued: true,
    },
  ];

  it.each(rows)("$name", async ({ folder, exists, presses, sends, continued }) => {
    answerOpening();
    folderQueue(folder);
    bridge().answer("project_db_exists", exists ?? false);
    const addData = vi.fn();
    setAddSensorDataFlow(addData);
    render(
      <>
        <ConfirmDialog />
        <ProjectExistsDialog />
      </>,
    );
    let done = false;
    act(() => {
      void newProjectFlow().then(() => (done = true));
    });
    await settle();
    expect(textOf("confirm-dialog")).toContain("Create a new project");
    expect(textOf("confirm-ok")).toBe("Choose Folder…");
    await answer(sends.length === 0 ? "confirm-cancel" : "confirm-ok");
    for (const label of presses) {
      if (label.startsWith("project-exists")) {
        expect(textOf("project-exists-dialog")).toContain("A project already exists here");
        expect(textOf("project-exists-dialog")).toContain(`(${folder})`);
      } else {
        expect(textOf("confirm-dialog")).toContain("Project created");
        expect(textOf("confirm-ok")).toBe("Add Sensor Data…");
      }
      await answer(label);
    }
    await settle();
    expect(done).toBe(true);
    expect(byLabel("confirm-dialog")).toBeNull();
    expect(byLabel("project-exists-dialog")).toBeNull();
    expect(names().filter((name) => name !== "plugin:event|listen")).toStrictEqual(sends);
    expect(addData).toHaveBeenCalledTimes(continued ? 1 : 0);
    if (sends.includes("project_db_exists")) {
      expect(bridge().callsOf("project_db_exists")[0].args).toStrictEqual({ path: folder });
    }
  });

  it.each([
    { name: "with no project open", before: null },
    { name: "with another project open", before: { dir: "/other" } },
  ])("a refused creation shows the toast and asks nothing, $name", async ({ before }) => {
    answerOpening();
    folderQueue("/locked");
    bridge().answer("project_db_exists", false).fail("project_new", { kind: "Io", message: "io: permission denied" });
    AppStore.setState({ active: before });
    const addData = vi.fn();
    setAddSensorDataFlow(addData);
    render(<ConfirmDialog />);
    let done = false;
    act(() => {
      void newProjectFlow().then(() => (done = true));
    });
    await answer("confirm-ok");
    await settle();
    expect(done).toBe(true);
    expect(AppStore.getState().lastError).toStrictEqual({ kind: "Io", message: "io: permission denied" });
    expect(AppStore.getState().active).toStrictEqual(before);
    expect(byLabel("confirm-dialog")).toBeNull();
    expect(addData).not.toHaveBeenCalled();
  });
});
