// Survey fixtures made through the back end: position CSVs of the
// built-in "Pergam Falcon Plus" template, ingested into sensor layers, and
// a fresh project holding one, closed again.
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import type { Harness } from "./harness";

export const falconPlusTemplate = "Pergam Falcon Plus (position CSV)";

// The methane column of the plain survey: low readings, 2 to 91 ppm·m.
const plainMethane = (row: number) => 2 + ((row * 37) % 90);

// Ten readings a second along east-west lines 20 m apart; `methane` gives
// each row's reading.
export function falconPlusCsv(rows: number, methane: (row: number) => number = plainMethane): string {
  const lines = ["Date,Time,Pitch,Roll,Heading,Latitude,Longitude,Altitude,Velocity,GAS:Methane,Note"];
  const perLine = 500;
  for (let row = 0; row < rows; row += 1) {
    const line = Math.floor(row / perLine);
    const along = line % 2 === 0 ? row % perLine : perLine - 1 - (row % perLine);
    const ms = row * 100;
    const time = [8 + Math.floor(ms / 3_600_000), Math.floor(ms / 60_000) % 60, Math.floor(ms / 1000) % 60]
      .map((part) => String(part).padStart(2, "0"))
      .join(":");
    const lat = (48.1 + line * 1.8e-4).toFixed(8);
    const lon = (11.0 + along * 1.3e-5).toFixed(8);
    const reading = methane(row).toFixed(2);
    lines.push(
      `2024/03/05,${time}.${String(ms % 1000).padStart(3, "0")},1.5,-0.5,${line % 2 === 0 ? 90 : 270},${lat},${lon},500.0,12,${reading},n${row}`,
    );
  }
  return lines.join("\n") + "\n";
}

// The plain survey of `rows` rows with the cells of each reading changed
// by `edit`; `line` counts from the header's 0.
export function editedSurvey(rows: number, edit: (cells: string[], line: number) => void): string {
  return falconPlusCsv(rows)
    .split("\n")
    .map((text, line) => {
      if (line === 0 || text === "") return text;
      const cells = text.split(",");
      edit(cells, line);
      return cells.join(",");
    })
    .join("\n");
}

// Writes `csv` to `path` and ingests it into the layer by the built-in
// template.
export async function ingestSurvey(harness: Harness, layerId: number, path: string, csv: string): Promise<void> {
  writeFileSync(path, csv);
  await harness.invoke("ingest_csv", { layerId, path, templateName: falconPlusTemplate, prewarm: false });
}

// A new sensor layer of the open project holding `files` (path and text),
// in that order: the layer's id.
export async function surveyLayer(harness: Harness, name: string, files: [string, string][]): Promise<number> {
  const { id } = await harness.invoke<{ id: number }>("layer_create", { name, kind: "sensor" });
  for (const [path, csv] of files) await ingestSurvey(harness, id, path, csv);
  return id;
}

// A closed project at `dir`: with `rows` > 0 it holds one sensor layer
// with that many rows.
export async function makeProject(harness: Harness, dir: string, rows: number): Promise<void> {
  await harness.invoke("project_new", { path: dir });
  if (rows > 0) await surveyLayer(harness, "Survey", [[join(dir, "survey.csv"), falconPlusCsv(rows)]]);
  await harness.invoke("project_close");
}
