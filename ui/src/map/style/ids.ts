// The ids a project layer owns on the map. Everything else on the map is the
// basemap ("osm") or the drawing library's.
export const layerSourceId = (layerId: number) => `layer-${layerId}`;
export const sensorLayerId = (layerId: number) => `layer-${layerId}-sensor`;
export const sensorLabelsSourceId = (layerId: number) => `layer-${layerId}-sensor-labels`;
export const sensorLabelLayerId = (layerId: number) => `layer-${layerId}-sensor-label`;
export const windLayerId = (layerId: number) => `layer-${layerId}-wind`;
export const windLabelLayerId = (layerId: number) => `layer-${layerId}-wind-label`;
// One point per boundary or plume shape, for its label.
export const shapeLabelsSourceId = (layerId: number) => `layer-${layerId}-shape-labels`;
export const boundFillLayerId = (layerId: number) => `layer-${layerId}-bound-fill`;
export const boundLineLayerId = (layerId: number) => `layer-${layerId}-bound-line`;
export const boundLabelLayerId = (layerId: number) => `layer-${layerId}-bound-label`;
export const plumeFillLayerId = (layerId: number) => `layer-${layerId}-plume-fill`;
export const plumeLineLayerId = (layerId: number) => `layer-${layerId}-plume-line`;
export const plumeLabelLayerId = (layerId: number) => `layer-${layerId}-plume-label`;
export const fluxSourceId = (layerId: number) => `layer-${layerId}-flux-src`;
export const fluxPlanesLayerId = (layerId: number) => `layer-${layerId}-flux-planes`;

// The layer inside every vector tile the back end serves.
export const SENSOR_TILE_LAYER = "sensor";

// One image per arrow colour, the colour written "#rrggbb".
export const windArrowImageId = (colorHex: string) => `wind-arrow-${colorHex}`;
