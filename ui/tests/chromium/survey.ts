// Survey fixtures made through the back end: a position CSV of the
// built-in "Pergam Falcon Plus" template, ingested into a sensor layer of a
// fresh project, which is then closed again.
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

// A closed project at `dir`: with `rows` > 0 it holds one sensor layer
// with that many rows.
export async function makeProject(harness: Harness, dir: string, rows: number): Promise<void> {
  await harness.invoke("project_new", { path: dir });
  if (rows > 0) {
    const csv = join(dir, "survey.csv");
    writeFileSync(csv, falconPlusCsv(rows));
    const layer = await harness.invoke<{ id: number }>("layer_create", { name: "Survey", kind: "sensor" });
    await harness.invoke("ingest_csv", { layerId: layer.id, path: csv, templateName: falconPlusTemplate, prewarm: false });
  }
  await harness.invoke("project_close");
}
