// Every text a user reads comes from the catalogue: JSX text, string
// children and the title, placeholder and alt attributes may not hold a
// letter outside src/i18n/. Accessible labels are names, not texts, and are
// not checked.
import { readdirSync, readFileSync } from "node:fs";
import { join, relative } from "node:path";
import ts from "typescript";
import { describe, expect, it } from "vitest";

// Texts shown as they are, outside the catalogue; each row says where.
const allowed: { text: string; shownBy: string }[] = [
  { text: "v", shownBy: "the landing screen, before the version" },
  { text: "2D", shownBy: "map/controls.tsx" },
  { text: "3D", shownBy: "map/controls.tsx" },
  { text: "Flat 2D map", shownBy: "map/controls.tsx" },
  { text: "Show the trajectory in 3D, elevated by altitude", shownBy: "map/controls.tsx" },
];

const srcDir = join(import.meta.dirname, "..", "..", "src");
const checkedAttributes = new Set(["title", "placeholder", "alt"]);
const letter = /\p{L}/u;

function literalText(node: ts.Node | undefined): string | undefined {
  if (!node) return undefined;
  if (ts.isStringLiteral(node) || ts.isNoSubstitutionTemplateLiteral(node)) return node.text;
  if (ts.isTemplateExpression(node)) return [node.head.text, ...node.templateSpans.map((span) => span.literal.text)].join("");
  if (ts.isJsxExpression(node)) return literalText(node.expression);
  if (ts.isParenthesizedExpression(node)) return literalText(node.expression);
  return undefined;
}

// The literal texts of a source file that a user would read, each as
// "file:line: text".
function visibleLiterals(fileName: string, source: string, allowList: string[] = []): string[] {
  const kind = fileName.endsWith(".tsx") ? ts.ScriptKind.TSX : ts.ScriptKind.TS;
  const file = ts.createSourceFile(fileName, source, ts.ScriptTarget.Latest, true, kind);
  const found: string[] = [];
  const note = (node: ts.Node, text: string | undefined) => {
    const shown = text?.replace(/\s+/g, " ").trim();
    if (!shown || !letter.test(shown) || allowList.includes(shown)) return;
    const line = file.getLineAndCharacterOfPosition(node.getStart()).line + 1;
    found.push(`${fileName}:${line}: ${shown}`);
  };
  const visit = (node: ts.Node) => {
    if (ts.isJsxText(node)) note(node, node.text);
    else if (ts.isJsxExpression(node) && (ts.isJsxElement(node.parent) || ts.isJsxFragment(node.parent))) {
      note(node, literalText(node.expression));
    } else if (ts.isJsxAttribute(node) && checkedAttributes.has(node.name.getText(file))) {
      note(node, literalText(node.initializer));
    }
    ts.forEachChild(node, visit);
  };
  visit(file);
  return found;
}

function sourceFiles(dir: string): string[] {
  return readdirSync(dir, { withFileTypes: true }).flatMap((entry) => {
    const path = join(dir, entry.name);
    if (entry.isDirectory()) return path === join(srcDir, "i18n") ? [] : sourceFiles(path);
    return /\.tsx?$/.test(entry.name) ? [path] : [];
  });
}

describe("visible texts", () => {
  it.each([
    { name: "JSX text", source: "const a = <p>Hello there</p>;", found: ["Hello there"] },
    { name: "a string child", source: 'const a = <p>{"Hi"}</p>;', found: ["Hi"] },
    { name: "a placeholder", source: 'const a = <input placeholder="Name" aria-label="name-input" />;', found: ["Name"] },
    { name: "an alt template", source: "const a = <img alt={`Pic ${n}`} />;", found: ["Pic"] },
    { name: "a title in braces", source: 'const a = <button title={"Reload"} aria-label="layers-refresh">↻</button>;', found: ["Reload"] },
    { name: "catalogue texts and marks", source: 'const a = <p title={translate("common.ok")}>{translate("common.ok")} · {n} % — ×</p>;', found: [] },
    { name: "an accessible label", source: 'const a = <button aria-label="tos-accept" />;', found: [] },
    { name: "an allowed text", source: "const a = <span>No stroke</span>;", allow: ["No stroke"], found: [] },
  ])("finds $name", ({ source, allow, found }) => {
    const lines = visibleLiterals("f.tsx", source, allow).map((line) => line.replace(/^f\.tsx:\d+: /, ""));
    expect(lines).toStrictEqual(found);
  });

  it("none in the front end's sources", () => {
    const allowList = allowed.map((row) => row.text);
    const found = sourceFiles(srcDir).flatMap((path) =>
      visibleLiterals(relative(srcDir, path), readFileSync(path, "utf8"), allowList),
    );
    expect(found).toStrictEqual([]);
    // Parses every source file; a loaded machine needs more than the default.
  }, 60_000);
});
