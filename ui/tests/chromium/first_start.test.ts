// A first start as a new user meets it, on the real entry page against a
// fresh data folder: the terms, the tour, the landing screen, and then
// replacing a project that already lives in the chosen folder.
import { existsSync, rmSync } from "node:fs";
import { join } from "node:path";
import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import { artifactPath } from "./harness";
import { labelled } from "./layers_panel";
import { blankPage, useSuite } from "./suite";

const suite = useSuite({ folder: "korv-first-start-", page: blankPage });

// True when the element at the centre of the labelled one is something
// else, i.e. a window lies over it.
function covered(page: Page, label: string): Promise<boolean> {
  return page.evaluate((name) => {
    const target = document.querySelector(`[aria-label="${name}"]`)!;
    const box = target.getBoundingClientRect();
    const top = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);
    return top !== null && !target.contains(top);
  }, label);
}

function shimCalls(page: Page): Promise<string[]> {
  return page.evaluate(() =>
    (window as unknown as { __korvShimCalls: { cmd: string }[] }).__korvShimCalls.map((call) => call.cmd),
  );
}

describe("first start", () => {
  it("shows the terms, then the tour, then the landing screen, and remembers both", async () => {
    const page = suite.ui.page;
    await page.goto(suite.harness.baseUrl + "/");
    const terms = labelled(page, "tos-dialog");
    await terms.waitFor();
    expect(await terms.locator("iframe").getAttribute("sandbox")).toBe("");
    expect(await terms.locator("iframe").getAttribute("title")).toBe("Terms of Service");
    await labelled(page, "landing-new-project").waitFor({ state: "attached" });
    expect(await covered(page, "landing-new-project")).toBe(true);
    expect(await shimCalls(page)).not.toContain("onboarding_status");
    // The frame shows the back end's terms text.
    const termsText = await suite.harness.invoke<string>("tos_text");
    const frame = await (await terms.locator("iframe").elementHandle())!.contentFrame();
    await frame!.waitForLoadState();
    expect(await frame!.evaluate(() => document.documentElement.outerHTML.length)).toBeGreaterThan(0);
    expect(termsText.length).toBeGreaterThan(0);
    expect(await terms.locator("iframe").getAttribute("srcdoc")).toBe(termsText);
    await expect.poll(() => frame!.evaluate(() => document.body.innerText.trim().length)).toBeGreaterThan(0);
    await page.screenshot({ path: artifactPath("first-start-terms.png") });

    await labelled(page, "tos-accept").click();
    const tour = labelled(page, "onboarding-dialog");
    await tour.waitFor();
    await expect.poll(() => terms.count()).toBe(0);
    const tourText = () => tour.innerText();
    expect(await tourText()).toContain("Welcome to Korvel");
    expect(await tourText()).toContain("1 of 2");
    expect(await tourText()).toContain("Korvel is software for:");
    expect(await tour.locator("li").allInnerTexts()).toStrictEqual([
      "quality control of methane detection surveys",
      "lateral drift correction of rigidly mounted sensors",
      "wind speed and direction estimation",
      "flux plane flow rate estimation (experimental)",
    ]);
    await page.screenshot({ path: artifactPath("first-start-tour-1.png") });

    await labelled(page, "onboarding-next").click();
    await expect.poll(tourText).toContain("2 of 2");
    expect(await tourText()).toContain("Supported sensors");
    await page.waitForFunction(() =>
      [...document.querySelectorAll<HTMLImageElement>('[aria-label="onboarding-dialog"] img')].every(
        (image) => image.complete && image.naturalWidth > 0,
      ),
    );
    const pictures = await tour.locator("figure").evaluateAll((figures) =>
      figures.map((figure) => {
        const image = figure.querySelector("img")!;
        return {
          size: [image.naturalWidth, image.naturalHeight],
          captionIsAlt: figure.querySelector("figcaption")?.textContent === image.alt,
        };
      }),
    );
    expect(pictures).toStrictEqual([
      { size: [514, 833], captionIsAlt: true },
      { size: [1005, 1000], captionIsAlt: true },
      { size: [1537, 1023], captionIsAlt: true },
    ]);
    await page.screenshot({ path: artifactPath("first-start-tour-2.png") });

    await labelled(page, "onboarding-back").click();
    await expect.poll(tourText).toContain("1 of 2");
    await labelled(page, "onboarding-next").click();
    await labelled(page, "onboarding-done").click();
    await expect.poll(() => tour.count()).toBe(0);
    await expect.poll(() => labelled(page, "landing-version").textContent()).toBe("v0.19.0");
    await page.waitForFunction(() => {
      const logo = document.querySelector<HTMLImageElement>(".landing-logo");
      return logo !== null && logo.complete && logo.naturalWidth > 0;
    });
    await page.screenshot({ path: artifactPath("first-start-landing.png") });

    const appData = join(suite.harness.dataHome, "com.ostrel.korvel");
    expect([existsSync(join(appData, "tos.json")), existsSync(join(appData, "onboarding.json"))]).toStrictEqual([true, true]);

    await page.reload();
    await labelled(page, "landing-version").waitFor();
    await expect.poll(() => shimCalls(page)).toContain("onboarding_status");
    // The answers are in; give their renders a moment before looking.
    await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 300)));
    expect(await terms.count()).toBe(0);
    expect(await tour.count()).toBe(0);
  });
});

describe("replacing a project", () => {
  it("asks about the folder's project and replaces it with an empty one", async () => {
    const page = suite.ui.page;
    const dir = join(suite.folder, "p");
    await suite.harness.invoke("project_new", { path: dir });
    await suite.harness.invoke("layer_create", { name: "Old", kind: "sensor" });
    await suite.harness.invoke("project_close");
    await page.goto(suite.harness.baseUrl + "/");
    await labelled(page, "landing-version").waitFor();

    suite.ui.dialogs.push(dir);
    await labelled(page, "landing-new-project").click();
    const confirm = labelled(page, "confirm-dialog");
    await expect.poll(() => confirm.innerText()).toContain("Create a new project");
    await labelled(page, "confirm-ok").click();

    const exists = labelled(page, "project-exists-dialog");
    await exists.waitFor();
    expect(await exists.innerText()).toContain("A project already exists here");
    expect(await exists.innerText()).toContain(`(${dir})`);
    await page.screenshot({ path: artifactPath("replace-project-exists.png") });

    await labelled(page, "project-exists-replace").click();
    await expect.poll(() => confirm.innerText()).toContain("Project created");
    await expect.poll(() => labelled(page, "progress-modal").count(), { timeout: 10_000 }).toBe(0);
    await page.screenshot({ path: artifactPath("replace-project-created.png") });
    await labelled(page, "confirm-cancel").click();
    await page.locator(".app-shell > .app-body").waitFor();
    expect(await confirm.count()).toBe(0);
    expect(await suite.harness.invoke("layer_list")).toStrictEqual([]);
    expect(suite.ui.dialogRequests.map((request) => request.args)).toStrictEqual([
      { options: { directory: true, multiple: false, filters: [] } },
    ]);
    await suite.harness.invoke("project_close");
  });
});

describe("a recent project whose folder is gone", () => {
  it("shows the back end's text in the toast and leaves the landing screen usable", async () => {
    const page = suite.ui.page;
    const dir = join(suite.folder, "gone");
    await suite.harness.invoke("project_new", { path: dir });
    await suite.harness.invoke("project_close");
    const [listed] = await suite.harness.invoke<{ path: string }[]>("project_recent");
    rmSync(dir, { recursive: true, force: true });
    await page.goto(suite.harness.baseUrl + "/");
    await labelled(page, "landing-version").waitFor();

    await labelled(page, `landing-recent-${listed.path}`).click();
    const toast = page.locator(".toast");
    await expect.poll(() => toast.count()).toBe(1);
    expect(await toast.innerText()).toContain(`path is not a directory: ${listed.path}`);
    // The failed opening also stays in the progress window until closed.
    await page.locator('[aria-label^="progress-close-"]').click();
    await labelled(page, "dismiss-error").click();
    expect(await toast.count()).toBe(0);
    suite.ui.dialogs.push(null);
    await labelled(page, "landing-open-project").click();
    await expect.poll(() => suite.ui.dialogRequests.length).toBe(2);
    expect(await page.locator(".landing").count()).toBe(1);
  });
});
