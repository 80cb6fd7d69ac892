// @vitest-environment jsdom
// The hover hint's popup text from rendered features: each section, their
// order, the nearest wind arrow, the rose and the escaping of project texts.
import { readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import { type HintFeature, buildHintHtml, hintTargets } from "../../src/map/hover/hint";
import { renderWindRoseSvg } from "../../src/map/hover/windRose";
import { layerSummary } from "./store_testing";

// Layer 1 sensor "Survey", 2 wind, 3 boundaries "Sites", 4 plumes "Plumes".
const targets = hintTargets([
  layerSummary(1, "sensor", { name: "Survey" }),
  layerSummary(2, "wind"),
  layerSummary(3, "boundaries", { name: "Sites" }),
  layerSummary(4, "plumes", { name: "Plumes" }),
  layerSummary(5, "sensor", { name: "Hidden", visible: false }),
]);

// Screen positions are the coordinates themselves; the pointer is at 0, 0.
const project = ([x, y]: [number, number]) => ({ x, y });
const pointer = { x: 0, y: 0 };

function feature(layer: string, properties: Record<string, unknown>, at: [number, number] = [0, 0]): HintFeature {
  return { layer: { id: layer }, properties, geometry: { type: "Point", coordinates: at } };
}

const cell = (properties: Record<string, unknown>) => feature("layer-1-sensor", properties);
const wind = (properties: Record<string, unknown>, at: [number, number] = [3, 4]) => feature("layer-2-wind", properties, at);
const site = (name: unknown, layer = "layer-3-bound-fill") => feature(layer, { name });
const plume = (properties: Record<string, unknown>) => feature("layer-4-plume-fill", properties);

function hint(features: HintFeature[]): HTMLElement | null {
  const html = buildHintHtml(features, targets, pointer, project);
  if (html === null) return null;
  const host = document.createElement("div");
  host.innerHTML = html;
  return host;
}

function sections(features: HintFeature[]): { title: string | null; bold: string | null; notes: string[] }[] {
  const host = hint(features);
  return [...(host?.querySelectorAll(".map-hint > .map-hint-section") ?? [])].map((section) => ({
    title: section.querySelector(".map-hint-layer")?.textContent ?? null,
    bold: section.querySelector("b")?.textContent ?? null,
    notes: [...section.querySelectorAll(":scope > small")].map((small) => small.textContent ?? ""),
  }));
}

const rose16 = {
  sectors: 16,
  speed_bin_edges: [2, 4, 6, 8, 10, 12],
  counts: Array.from({ length: 16 }, (_, sector) => (sector === 4 ? [1, 1, 1, 1, 1, 1, 1] : [sector % 3, 1, 0, 0, 2, 0, 0])),
  total: 12,
};

describe("hint sections", () => {
  it.each([
    ["a grid cell", [cell({ value: 412.36, count: 7 })], [{ title: "Survey", bold: "412.4", notes: ["max of 7"] }]],
    ["a single point", [cell({ value: 412.36, count: 1 })], [{ title: "Survey", bold: "412.4", notes: [] }]],
    ["a value as text", [cell({ value: "412" })], []],
    ["a point of a hidden layer", [feature("layer-5-sensor", { value: 3 })], []],
    ["a blank first boundary", [site("  "), site("Named", "layer-3-bound-line")], []],
    ["a boundary name with markup", [site("  A<b>&'\"  ")], [{ title: "Sites", bold: "A<b>&'\"", notes: [] }]],
    ["a boundary name that is not text", [site(7)], []],
    [
      "a plume with its spread",
      [plume({ flowRate: 12.3456, flowRateMean: 11, flowRateSpreadPct: 12.6, flowRateMin: 1, flowRateMax: 20.5 })],
      [{ title: "Plumes", bold: "12.35 kg/hr", notes: ["mean 11.00 · spread 13% (1.00–20.50)"] }],
    ],
    [
      "a plume without a minimum",
      [plume({ flowRate: 2, flowRateMean: 1.5, flowRateSpreadPct: 10, flowRateMax: 3 })],
      [{ title: "Plumes", bold: "2.00 kg/hr", notes: ["mean 1.50"] }],
    ],
    ["a plume with only its rate", [plume({ flowRate: 2 })], [{ title: "Plumes", bold: "2.00 kg/hr", notes: [] }]],
    ["a plume without a rate", [plume({ flowRateMean: 2 })], []],
    [
      "everything, in the order point, wind, boundary, plume",
      [plume({ flowRate: 1 }), site("Site A"), wind({ speed_ms: 4.25, direction_deg: 90 }), cell({ value: 5 })],
      [
        { title: "Survey", bold: "5.0", notes: [] },
        { title: "Wind", bold: "4.3 m/s", notes: ["90° (E)"] },
        { title: "Sites", bold: "Site A", notes: [] },
        { title: "Plumes", bold: "1.00 kg/hr", notes: [] },
      ],
    ],
  ])("%s", (_, features, expected) => {
    expect(sections(features)).toStrictEqual(expected);
  });

  it("escapes the boundary name and the layer titles in the HTML itself", () => {
    const named = hintTargets([layerSummary(3, "boundaries", { name: "<i>x</i>" })]);
    const html = buildHintHtml([site("A<b>&'\"")], named, pointer, project)!;
    expect(html).toContain("<b class=\"map-hint-value\">A&lt;b&gt;&amp;&#39;&quot;</b>");
    expect(html).toContain("&lt;i&gt;x&lt;/i&gt;");
    expect(html).not.toContain("<i>");
  });

  it("writes a rose's window count as a number, never as markup", () => {
    const host = hint([wind({ speed_ms: 3, direction_deg: 0, rose: { ...rose16, total: "<img src=x>" } })])!;
    expect(host.querySelector("img")).toBeNull();
    expect(host.querySelector(".map-hint-section > small:last-child")?.textContent).toBe("rose · 0 windows");
    const bad = hint([wind({ speed_ms: 3, direction_deg: 0, rose: { ...rose16, counts: [["<img src=x>", 1]] } })])!;
    expect(bad.querySelector("img")).toBeNull();
    expect(bad.querySelectorAll(".wind-rose-svg path")).toHaveLength(1);
  });
});

describe("wind section", () => {
  it.each([
    ["16 px away", [0, 16], true],
    ["17 px away", [0, 17], false],
    ["12 px diagonally", [-7.2, 9.6], true],
  ] as const)("an arrow %s gives a section: %s", (_, at, shown) => {
    expect(sections([wind({ speed_ms: 1, direction_deg: 0 }, [at[0], at[1]])]).length).toBe(shown ? 1 : 0);
  });

  it("takes the nearest arrow of several", () => {
    const far = wind({ speed_ms: 9, direction_deg: 0 }, [10, 10]);
    const near = wind({ speed_ms: 2, direction_deg: 0 }, [1, 1]);
    expect(sections([far, near])[0].bold).toBe("2.0 m/s");
  });

  it.each([
    [350, "350° (N)"],
    [348, "348° (NNW)"],
    [-10, "-10° (N)"],
  ])("direction %s reads %s", (direction, text) => {
    expect(sections([wind({ speed_ms: 5, direction_deg: direction })])[0].notes).toStrictEqual([text]);
  });

  it.each([
    ["an object", rose16, true],
    ["JSON text", JSON.stringify(rose16), true],
    ["text that is not JSON", "{counts:", false],
    ["an object without edges", { counts: [] }, false],
    ["null", null, false],
  ])("a rose given as %s is drawn: %s", (_, rose, drawn) => {
    const host = hint([wind({ speed_ms: 5.55, direction_deg: 348, rose })])!;
    const section = host.querySelector(".map-hint-section")!;
    expect(section.querySelector("b")?.textContent).toBe("5.5 m/s");
    expect(section.querySelector(".wind-rose") !== null).toBe(drawn);
    const smalls = [...section.querySelectorAll(":scope > small")].map((small) => small.textContent);
    expect(smalls).toStrictEqual(drawn ? ["348° (NNW)", "rose · 12 windows"] : ["348° (NNW)"]);
  });

  it.each([
    ["speed", { direction_deg: 10 }],
    ["direction", { speed_ms: 10 }],
  ])("an arrow without a numeric %s gives no section", (_, properties) => {
    expect(hint([wind(properties)])).toBeNull();
  });
});

describe("renderWindRoseSvg", () => {
  const goldenFile = join(import.meta.dirname, "..", "data", "wind-rose-16.svg.html");

  it("draws a sixteen-sector rose as the golden figure", () => {
    const svg = renderWindRoseSvg(rose16, "m/s");
    if (process.env.KORV_UPDATE_GOLDEN === "1") writeFileSync(goldenFile, svg + "\n");
    expect(svg + "\n").toBe(readFileSync(goldenFile, "utf8"));
  });

  it("scales the longest sector to the outer circle and colours the upper bins alike", () => {
    const host = document.createElement("div");
    host.innerHTML = renderWindRoseSvg(rose16, "m/s");
    const svg = host.querySelector("svg.wind-rose-svg")!;
    expect([svg.getAttribute("width"), svg.getAttribute("height"), svg.getAttribute("viewBox")]).toStrictEqual(["132", "132", "0 0 132 132"]);
    expect([...svg.querySelectorAll("circle")].map((circle) => circle.getAttribute("r"))).toStrictEqual(["23.0", "46.0"]);
    // Sector 4 (east) holds the most windows, one in each of the seven bins;
    // sectors 0 to 3 draw ten bands before it. Its last band ends at radius
    // 46, the only one that does.
    const east = [...svg.querySelectorAll("path")].slice(10, 17);
    expect(east.map((path) => path.getAttribute("fill"))).toStrictEqual([
      "#deebf7", "#9ecae1", "#4292c6", "#08519c", "#08306b", "#08306b", "#08306b",
    ]);
    expect(east[0].getAttribute("d")).toMatch(/^M66\.0 66\.0 L/);
    expect(east.at(-1)!.getAttribute("d")).toMatch(/^M111\.1 57\.0 A46\.0 46\.0 0 0 1 111\.1 75\.0 L/);
    expect(svg.innerHTML.split("A46.0 46.0").length - 1).toBe(1);
    expect([...host.querySelectorAll(".wind-rose-key")].map((key) => key.textContent)).toStrictEqual([
      "0–2", "2–4", "4–6", "6–8", "8–10", "10–12", "12+",
    ]);
    expect(host.querySelector(".wind-rose-unit")?.textContent).toBe("m/s");
    expect([...svg.querySelectorAll(".wind-rose-tick")].map((tick) => tick.textContent)).toStrictEqual(["N", "E", "S", "W"]);
  });

  it.each([
    [[2.5], ["0–2.5", "2.5+"]],
    [[1, 2.25, 3], ["0–1", "1–2.3", "2.3–3", "3+"]],
  ])("edges %j give the legend %j", (edges, keys) => {
    const host = document.createElement("div");
    host.innerHTML = renderWindRoseSvg({ sectors: 4, speed_bin_edges: edges, counts: [] }, "m/s");
    expect([...host.querySelectorAll(".wind-rose-key")].map((key) => key.textContent)).toStrictEqual(keys);
    expect(host.querySelectorAll("path")).toHaveLength(0);
  });
});
