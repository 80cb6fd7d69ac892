// The wind-rose figure of the hover hint: one stacked wedge per direction
// sector, its bands the speed bins, scaled so the sector with the most
// windows reaches the outer circle. Every value drawn goes through Number(),
// so a rose from a project file can add no markup.
import { escapeHtml } from "./escape";

export interface WindRose {
  sectors?: unknown;
  counts: unknown[];
  speed_bin_edges: unknown[];
  total?: unknown;
}

const SIZE = 132;
const CENTRE = 66;
const OUTER_RADIUS = 46;
const TICK_RADIUS = 53;
const BIN_COLORS = ["#deebf7", "#9ecae1", "#4292c6", "#08519c", "#08306b"] as const;
const TICKS: readonly [string, number][] = [
  ["N", 0],
  ["E", 90],
  ["S", 180],
  ["W", 270],
];

// A count that is not a finite number counts as none.
function countOf(value: unknown): number {
  const count = Number(value);
  return Number.isFinite(count) ? count : 0;
}

const binColor = (bin: number) => BIN_COLORS[Math.min(bin, BIN_COLORS.length - 1)];

const fixed1 = (value: number) => value.toFixed(1);

function pointAt(angle: number, radius: number): string {
  const radians = ((angle - 90) * Math.PI) / 180;
  return `${fixed1(CENTRE + radius * Math.cos(radians))} ${fixed1(CENTRE + radius * Math.sin(radians))}`;
}

function bandPath(from: number, to: number, inner: number, outer: number): string {
  const r = fixed1(outer);
  if (inner === 0) {
    return `M${fixed1(CENTRE)} ${fixed1(CENTRE)} L${pointAt(from, outer)} A${r} ${r} 0 0 1 ${pointAt(to, outer)} Z`;
  }
  const q = fixed1(inner);
  return (
    `M${pointAt(from, outer)} A${r} ${r} 0 0 1 ${pointAt(to, outer)} ` +
    `L${pointAt(to, inner)} A${q} ${q} 0 0 0 ${pointAt(from, inner)} Z`
  );
}

const edgeText = (edge: number) => (Number.isInteger(edge) ? String(edge) : edge.toFixed(1));

function binRange(edges: readonly number[], bin: number): string {
  if (bin === 0) return `0–${edgeText(edges[0])}`;
  if (bin === edges.length) return `${edgeText(edges[edges.length - 1])}+`;
  return `${edgeText(edges[bin - 1])}–${edgeText(edges[bin])}`;
}

export function renderWindRoseSvg(rose: WindRose, unit: string): string {
  const edges = rose.speed_bin_edges.map((edge) => Number(edge));
  const bins = edges.length + 1;
  const declared = Number(rose.sectors);
  const sectors = Number.isInteger(declared) && declared > 0 ? declared : rose.counts.length;
  const width = 360 / sectors;
  const countsOf = (sector: number): number[] => {
    const row = rose.counts[sector];
    return Array.from({ length: bins }, (_, bin) => countOf(Array.isArray(row) ? row[bin] : undefined));
  };
  const largest = Math.max(1, ...Array.from({ length: sectors }, (_, sector) => countsOf(sector).reduce((a, b) => a + b, 0)));

  const parts: string[] = [
    `<svg xmlns="http://www.w3.org/2000/svg" width="${SIZE}" height="${SIZE}" viewBox="0 0 ${SIZE} ${SIZE}" class="wind-rose-svg" aria-hidden="true">`,
  ];
  for (const radius of [OUTER_RADIUS / 2, OUTER_RADIUS]) {
    parts.push(
      `<circle cx="${CENTRE}" cy="${CENTRE}" r="${fixed1(radius)}" fill="none" style="stroke:var(--border)" stroke-width="0.5"/>`,
    );
  }
  for (let sector = 0; sector < sectors; sector++) {
    const from = sector * width - width / 2;
    const to = sector * width + width / 2;
    let radius = 0;
    countsOf(sector).forEach((count, bin) => {
      if (count === 0) return;
      const outer = radius + (count / largest) * OUTER_RADIUS;
      parts.push(`<path d="${bandPath(from, to, radius, outer)}" fill="${binColor(bin)}" stroke="#fff" stroke-width="0.5"/>`);
      radius = outer;
    });
  }
  for (const [letter, angle] of TICKS) {
    const radians = ((angle - 90) * Math.PI) / 180;
    const x = fixed1(CENTRE + TICK_RADIUS * Math.cos(radians));
    const y = fixed1(CENTRE + TICK_RADIUS * Math.sin(radians) + 3);
    parts.push(`<text x="${x}" y="${y}" text-anchor="middle" class="wind-rose-tick">${letter}</text>`);
  }
  parts.push("</svg>");

  const keys = Array.from(
    { length: bins },
    (_, bin) =>
      `<span class="wind-rose-key"><span class="wind-rose-swatch" style="background:${binColor(bin)}"></span>${binRange(edges, bin)}</span>`,
  );
  const legend = `<div class="wind-rose-legend">${keys.join("")}<span class="wind-rose-unit">${escapeHtml(unit)}</span></div>`;
  return `<div class="wind-rose">${parts.join("")}${legend}</div>`;
}
