// The built entry page: what the window and the crash screen rely on.
import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";

const dist = join(import.meta.dirname, "..", "..", "dist");
const page = readFileSync(join(dist, "index.html"), "utf8");
const head = page.slice(page.indexOf("<head>"), page.indexOf("</head>"));

describe("entry page", () => {
  it("names the document and runs the inline crash script before any other script or style", () => {
    expect(page.startsWith("<!doctype html>\n<html lang=\"en\">")).toBe(true);
    expect(head).toContain('<meta charset="UTF-8" />');
    expect(head).toContain('<meta name="viewport" content="width=device-width, initial-scale=1.0" />');
    expect(head).toContain("<title>Korvel</title>");
    const tags = [...head.matchAll(/<(script|link)\b[^>]*>/g)].map((match) => match[0]);
    expect(tags[0]).toBe("<script>");
    expect(tags.slice(1)).toEqual([
      expect.stringMatching(/^<script type="module" crossorigin src="\/assets\/index-[\w-]+\.js">$/),
      expect.stringMatching(/^<link rel="stylesheet" crossorigin href="\/assets\/index-[\w-]+\.css">$/),
    ]);
    expect(page).toMatch(/<body>\s*<div id="root"><\/div>\s*<\/body>/);
  });

  it("names files the build produced; the main script names the drawing library's chunks", () => {
    const built = readdirSync(join(dist, "assets")).map((name) => `/assets/${name}`);
    const named = [...head.matchAll(/(?:src|href)="([^"]+)"/g)].map((match) => match[1]);
    const onDemand = built.filter((path) => !named.includes(path));
    expect(named.filter((path) => !built.includes(path))).toStrictEqual([]);
    expect(onDemand.map((path) => path.replace(/-[\w-]+\.js$/, "")).sort()).toStrictEqual([
      "/assets/terra-draw-maplibre-gl-adapter.modern",
      "/assets/terra-draw.modern",
    ]);
    const main = named.find((path) => path.endsWith(".js"))!;
    const mainScript = readFileSync(join(dist, main), "utf8");
    for (const path of onDemand) expect(mainScript).toContain(path.slice("/assets/".length));
  });

  it("writes text only, with the support address filled in", () => {
    const crashScript = head.slice(head.indexOf("<script>"), head.indexOf("</script>"));
    expect(crashScript).toContain("textContent");
    expect(crashScript).not.toMatch(/innerHTML|outerHTML|insertAdjacentHTML|document\.write/);
    expect(page).not.toContain("%VITE_");
    const address = process.env.KORV_SUPPORT_ADDRESS ?? "support@ostrel.com";
    expect(crashScript).toContain(`var supportAddress = "${address}";`);
  });
});
