// Layer and file records as the back end sends them, with only the members
// a case names set apart from the rest.
import type { LayerKind, LayerSummary, SourceFile } from "../src/api";

export function layerSummary(id: number, kind: LayerKind, extra: Partial<LayerSummary> = {}): LayerSummary {
  return {
    id,
    name: `Layer ${id}`,
    kind,
    visible: true,
    rowCount: 0,
    annotationVisible: null,
    arrowColorIdx: null,
    sensorStrokeColor: null,
    sensorStrokeWidth: null,
    sensorFillEnabled: null,
    sensorRadiusMode: null,
    sensorRadiusMeters: null,
    sensorType: null,
    sensorModel: null,
    boundaryFillEnabled: null,
    boundaryLineWidth: null,
    boundaryColorIdx: null,
    boundaryHasText: null,
    ...extra,
  };
}

export function sourceFile(fileIdx: number): SourceFile {
  return {
    fileIdx,
    sourcePath: `/data/f${fileIdx}.csv`,
    displayName: `f${fileIdx}.csv`,
    templateId: null,
    rowCount: 10,
    ingestTsMs: 0,
  };
}
