// How the create-layer flow names each kind of layer, the pictures of the
// sensors it recognises, and the file filters of its pickers.
import type { FileFilter, LayerKind, LayerSummary } from "../api";
import { type MessageKey, translate } from "../i18n";

const kindWords: Record<LayerKind, MessageKey> = {
  sensor: "createLayerFlow.kindSensor",
  wind: "createLayerFlow.kindWind",
  boundaries: "createLayerFlow.kindBoundaries",
  plumes: "createLayerFlow.kindPlumes",
  leaks: "createLayerFlow.kindLeaks",
};

const namePrefixes: Record<LayerKind, MessageKey> = {
  sensor: "createLayerFlow.namePrefixSensor",
  wind: "createLayerFlow.namePrefixWind",
  boundaries: "createLayerFlow.namePrefixBoundary",
  plumes: "createLayerFlow.namePrefixPlume",
  leaks: "createLayerFlow.namePrefixLeaks",
};

// The kind as the flow's questions write it: "SENSOR", "BOUNDARIES", …
export function kindWord(kind: LayerKind): string {
  return translate(kindWords[kind]);
}

// "{prefix} {n}" for the smallest n ≥ 1 that no layer of this kind is
// called; layers of other kinds may hold any name.
export function nextDefaultLayerName(layers: readonly LayerSummary[], kind: LayerKind): string {
  const prefix = translate(namePrefixes[kind]);
  const taken = new Set(layers.filter((layer) => layer.kind === kind).map((layer) => layer.name));
  let n = 1;
  while (taken.has(`${prefix} ${n}`)) n += 1;
  return `${prefix} ${n}`;
}

// The first entry whose text the detected template's name holds wins.
const sensorPhotos: readonly { match: string; picture: string }[] = [
  { match: "Falcon Plus", picture: "/onboarding/Falcon_Plus.webp" },
  { match: "G1/G2", picture: "/onboarding/Falcon_G2.webp" },
  { match: "SensorX", picture: "/onboarding/SensorX_Sniffer.webp" },
];

export function sensorPhotoFor(detectedName: string): string | null {
  return sensorPhotos.find((entry) => detectedName.includes(entry.match))?.picture ?? null;
}

export const CSV_FILTER: FileFilter = { name: translate("createLayerFlow.csvFilter"), extensions: ["csv"] };
export const KML_FILTER: FileFilter = { name: translate("createLayerFlow.kmlFilter"), extensions: ["kml", "kmz"] };

export { fileNameOf } from "../jobs/table";
