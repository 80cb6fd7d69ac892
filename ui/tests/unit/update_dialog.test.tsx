// @vitest-environment jsdom
// The update check at start and the update dialog: the offer with its
// notes, the download, the file's folder, and what each step records.
import { act } from "react";
import { describe, expect, it } from "vitest";
import type { UpdateInfo } from "../../src/api";
import { AppRoot } from "../../src/app";
import { AppStore } from "../../src/store";
import { UpdateDialog, folderOf } from "../../src/update";
import { activities, deferred, sent, useStoreFixture } from "./store_testing";
import { answerStart, byLabel, click, press, render, settle, textOf } from "./view_testing";

const fixture = useStoreFixture();
const bridge = () => fixture.bridge();
const state = () => AppStore.getState();

const info: UpdateInfo = { version: "0.20.0", url: "https://downloads.test/korvel-0.20.0.deb", notes: "" };

function showDialog(notes = ""): void {
  render(<UpdateDialog />);
  act(() => state().openUpdateDialog({ ...info, notes }));
}

const notesBlock = () => byLabel("update-notes");

describe("update check at start", () => {
  it.each([
    { name: "a newer version opens the dialog", answer: info, shown: true, warning: null },
    { name: "none shows nothing", answer: null, shown: false, warning: null },
    { name: "a failed check only logs", answer: undefined, shown: false, warning: "update check failed" },
  ])("$name", async ({ answer, shown, warning }) => {
    answerStart(bridge());
    if (answer === undefined) bridge().fail("update_check", { kind: "Update", message: "update: offline" });
    else bridge().answer("update_check", answer);
    render(<AppRoot />);
    await settle();
    expect(byLabel("update-dialog") !== null).toBe(shown);
    expect(activities(bridge())).toStrictEqual(shown ? [{ action: "update.available", detail: { version: "0.20.0" } }] : []);
    if (shown) {
      expect(byLabel("update-dialog")?.querySelector(".modal-title")?.textContent).toBe("Update available");
      expect(textOf("update-dialog")).toContain("Dear Friend! A new version (0.20.0) is available. Here is what's new:");
    }
    expect(fixture.warnings().map((call) => call[0])).toStrictEqual(warning === null ? [] : [warning]);
    expect(state().lastError).toBeNull();
  });
});

describe("release notes", () => {
  it.each([
    {
      name: "heading, list with bold, paragraph",
      notes: "## What's new\n- Faster **tiles**\n- Fixes\n\nThanks",
      html: "<h3>What's new</h3><ul><li>Faster <strong>tiles</strong></li><li>Fixes</li></ul><p>Thanks</p>",
    },
    { name: "a level-4 heading, shown plain", notes: "  ### Sub **x**  ", html: "<h4>Sub **x**</h4>" },
    { name: "a list closed by a heading", notes: "- a\n## B\n- c", html: "<ul><li>a</li></ul><h3>B</h3><ul><li>c</li></ul>" },
    { name: "every even piece bold", notes: "a **b** c **d", html: "<p>a <strong>b</strong> c <strong>d</strong></p>" },
    {
      name: "markup as text",
      notes: "<img src=x onerror=alert(1)>",
      html: "<p>&lt;img src=x onerror=alert(1)&gt;</p>",
    },
  ])("$name", ({ notes, html }) => {
    showDialog(notes);
    expect(notesBlock()?.className).toBe("update-notes");
    expect(notesBlock()?.innerHTML).toBe(html);
    expect(byLabel("update-dialog")?.querySelector("img")).toBeNull();
  });

  it("shows no notes block for empty notes", () => {
    showDialog("");
    expect(textOf("update-dialog")).toContain("Dear Friend! A new version (0.20.0) is available. Here is what's new:");
    expect(notesBlock()).toBeNull();
  });
});

describe("downloading", () => {
  it("records the download, runs it as a job and shows the folder; the reveal records and shows the file", async () => {
    const download = deferred<string>();
    bridge().answer("update_download", () => download.promise).answer("plugin:opener|reveal_item_in_dir", null);
    showDialog("## x");
    await click("update-download");
    expect(sent(bridge())).toStrictEqual([{ cmd: "update_download", args: { url: info.url } }]);
    expect(Object.values(state().jobs).map((job) => [job.label, job.status])).toStrictEqual([["Downloading update…", "running"]]);
    download.resolve("/home/u/Downloads/k.deb");
    await settle();
    expect(textOf("update-dialog")).toContain("The new version is downloaded here: /home/u/Downloads");
    expect(textOf("update-dialog")).toContain("You can safely close the current version and start the new one. Enjoy!");
    expect([byLabel("update-download"), byLabel("update-skip"), textOf("update-reveal"), textOf("update-close")]).toStrictEqual([
      null,
      null,
      "Open File Location",
      "Close",
    ]);
    await click("update-reveal");
    expect(bridge().callsOf("plugin:opener|reveal_item_in_dir").map((call) => call.args)).toStrictEqual([{ paths: ["/home/u/Downloads/k.deb"] }]);
    expect(activities(bridge())).toStrictEqual([
      { action: "update.available", detail: { version: "0.20.0" } },
      { action: "update.download", detail: { version: "0.20.0" } },
      { action: "update.reveal", detail: null },
    ]);
  });

  it.each([
    ["/home/u/Downloads/k.deb", "/home/u/Downloads"],
    ["C:\\Users\\u\\k.exe", "C:\\Users\\u"],
    ["k.deb", "k.deb"],
    ["/k.deb", "/k.deb"],
  ])("the folder of %j is %j", (path, dir) => {
    expect(folderOf(path)).toBe(dir);
  });

  it("keeps offering the download after a failure, with the error in the toast", async () => {
    bridge().fail("update_download", { kind: "Update", message: "update: checksum mismatch" });
    showDialog();
    await click("update-download");
    expect(state().lastError).toStrictEqual({ kind: "Update", message: "update: checksum mismatch" });
    expect(state().updateDialog).toStrictEqual({ info, downloadedPath: null });
    expect(textOf("update-download")).toBe("Download Now");
    expect((byLabel("update-download") as HTMLButtonElement).disabled).toBe(false);
  });

  it("logs only a failed reveal", async () => {
    bridge().answer("update_download", "/d/k.deb").fail("plugin:opener|reveal_item_in_dir", "no file manager");
    showDialog();
    await click("update-download");
    await click("update-reveal");
    expect(fixture.warnings().map((call) => call[0])).toStrictEqual(["update: reveal in folder failed"]);
    expect(state().lastError).toBeNull();
  });
});

describe("closing", () => {
  it.each([
    { how: "update-skip", downloaded: false, skip: true },
    { how: "Escape", downloaded: false, skip: true },
    { how: "update-close", downloaded: true, skip: false },
    { how: "Escape", downloaded: true, skip: false },
  ])("$how, downloaded $downloaded: skip recorded $skip", async ({ how, downloaded, skip }) => {
    bridge().answer("update_download", "/d/k.deb");
    showDialog();
    if (downloaded) await click("update-download");
    if (how === "Escape") await press("Escape");
    else await click(how);
    expect(byLabel("update-dialog")).toBeNull();
    expect(state().updateDialog).toBeNull();
    const skips = activities(bridge()).filter((entry) => (entry as { action: string }).action === "update.skip");
    expect(skips).toStrictEqual(skip ? [{ action: "update.skip", detail: { version: "0.20.0" } }] : []);
  });
});
