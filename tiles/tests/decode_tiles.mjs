// Reads each sample tile with @mapbox/vector-tile and compares its one layer
// with the .json expectation written beside it.
import { readFileSync, readdirSync } from "node:fs";
import { join } from "node:path";
import { pathToFileURL } from "node:url";

const [modules, dir] = process.argv.slice(2);
const { VectorTile } = await import(pathToFileURL(join(modules, "@mapbox/vector-tile/index.js")));
const pbf = await import(pathToFileURL(join(modules, "pbf/index.js")));
const Pbf = pbf.PbfReader ?? pbf.default;

let failures = 0;
const fail = (text) => {
  console.error(text);
  failures += 1;
};

for (const file of readdirSync(dir).filter((f) => f.endsWith(".mvt")).sort()) {
  const name = file.slice(0, -4);
  const expected = JSON.parse(readFileSync(join(dir, name + ".json"), "utf8"));
  const tile = new VectorTile(new Pbf(readFileSync(join(dir, file))));
  const names = Object.keys(tile.layers);
  // This decoder leaves out layers without features.
  if (expected.length === 0 && names.length === 0) {
    console.log(`${name}: no features`);
    continue;
  }
  if (names.length !== 1 || names[0] !== "sensor") {
    fail(`${name}: layers ${JSON.stringify(names)}`);
    continue;
  }
  const layer = tile.layers.sensor;
  if (layer.version !== 2 || layer.extent !== 4096) fail(`${name}: version ${layer.version} extent ${layer.extent}`);
  if (layer.length !== expected.length) fail(`${name}: ${layer.length} features, expected ${expected.length}`);
  for (let i = 0; i < Math.min(layer.length, expected.length); i += 1) {
    const feature = layer.feature(i);
    const want = expected[i];
    const geometry = feature.loadGeometry();
    const point = geometry[0][0];
    if (feature.type !== 1 || geometry.length !== 1 || geometry[0].length !== 1) fail(`${name}[${i}]: not one point`);
    if (feature.id !== undefined) fail(`${name}[${i}]: has id ${feature.id}`);
    if (point.x !== want.x || point.y !== want.y) {
      fail(`${name}[${i}]: at ${point.x},${point.y}, expected ${want.x},${want.y}`);
    }
    const got = JSON.stringify(feature.properties);
    if (got !== JSON.stringify(want.properties)) fail(`${name}[${i}]: properties ${got}, expected ${JSON.stringify(want.properties)}`);
  }
  console.log(`${name}: ${layer.length} features decoded`);
}
if (failures > 0) process.exit(1);
console.log("1 passed, 0 failed");
