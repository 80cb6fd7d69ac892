// A stand-in for the part of the map's style interface the layer sync uses,
// for unit tests: sources (with their tiles and data), style layers in
// drawing order with their layout, paint and filter, images and moveLayer.
// Like the map, it refuses a layer on a missing source, a second layer or
// source of one id, and the removal of a source that a layer still uses.
import type { StyleSource, SyncMap } from "../map/sync/styleMap";

export interface FakeLayer {
  id: string;
  type: string;
  source?: string;
  "source-layer"?: string;
  metadata?: unknown;
  filter?: unknown;
  layout: Record<string, unknown>;
  paint: Record<string, unknown>;
}

export interface FakeSource extends StyleSource {
  spec: Record<string, unknown>;
  data?: unknown;
}

function copy<T>(value: T): T {
  return value === undefined ? value : structuredClone(value);
}

function setOrDelete(record: Record<string, unknown>, name: string, value: unknown): void {
  if (value === undefined) delete record[name];
  else record[name] = copy(value);
}

export class FakeMap implements SyncMap {
  readonly sources = new Map<string, FakeSource>();
  layers: FakeLayer[] = [];
  readonly images = new Set<string>();
  // Every call that changes the style, by method name, for tests that
  // check that a run leaves the map alone.
  readonly changes: string[] = [];

  constructor() {
    this.addSource("osm", { type: "raster", tiles: ["https://tiles.example/{z}/{x}/{y}.png"] });
    this.addLayer({ id: "osm", type: "raster", source: "osm" });
    this.changes.length = 0;
  }

  getSource(id: string): FakeSource | undefined {
    return this.sources.get(id);
  }

  addSource(id: string, spec: object): void {
    if (this.sources.has(id)) throw new Error(`source ${id} exists`);
    this.changes.push("addSource");
    const record = copy(spec) as Record<string, unknown>;
    const source: FakeSource = {
      type: String(record.type),
      spec: record,
      tiles: record.tiles as string[] | undefined,
      data: record.data,
      setData: (data: unknown) => {
        this.changes.push("setData");
        source.data = copy(data);
        return source;
      },
    };
    this.sources.set(id, source);
  }

  removeSource(id: string): void {
    if (!this.sources.has(id)) throw new Error(`no source ${id}`);
    if (this.layers.some((layer) => layer.source === id)) throw new Error(`source ${id} is in use`);
    this.changes.push("removeSource");
    this.sources.delete(id);
  }

  getLayer(id: string): FakeLayer | undefined {
    return this.layers.find((layer) => layer.id === id);
  }

  addLayer(spec: object, beforeId?: string): void {
    const record = copy(spec) as Record<string, unknown> & { id: string; type: string; source?: string };
    if (this.getLayer(record.id)) throw new Error(`layer ${record.id} exists`);
    if (record.source !== undefined && !this.sources.has(record.source)) throw new Error(`no source ${record.source}`);
    this.changes.push("addLayer");
    const layer: FakeLayer = {
      ...record,
      layout: (record.layout as Record<string, unknown>) ?? {},
      paint: (record.paint as Record<string, unknown>) ?? {},
    };
    this.insert(layer, beforeId);
  }

  removeLayer(id: string): void {
    if (!this.getLayer(id)) throw new Error(`no layer ${id}`);
    this.changes.push("removeLayer");
    this.layers = this.layers.filter((layer) => layer.id !== id);
  }

  moveLayer(id: string, beforeId?: string): void {
    const layer = this.getLayer(id);
    if (!layer) throw new Error(`no layer ${id}`);
    const before = this.layers.map((entry) => entry.id);
    this.layers = this.layers.filter((entry) => entry.id !== id);
    this.insert(layer, beforeId);
    if (this.layers.some((entry, index) => entry.id !== before[index])) this.changes.push("moveLayer");
  }

  setLayoutProperty(id: string, name: string, value: unknown): void {
    this.changes.push("setLayoutProperty");
    setOrDelete(this.mustGet(id).layout, name, value);
  }

  getLayoutProperty(id: string, name: string): unknown {
    return this.mustGet(id).layout[name];
  }

  setPaintProperty(id: string, name: string, value: unknown): void {
    this.changes.push("setPaintProperty");
    setOrDelete(this.mustGet(id).paint, name, value);
  }

  getPaintProperty(id: string, name: string): unknown {
    return this.mustGet(id).paint[name];
  }

  setFilter(id: string, filter: unknown): void {
    this.changes.push("setFilter");
    const layer = this.mustGet(id);
    if (filter === null || filter === undefined) delete layer.filter;
    else layer.filter = copy(filter);
  }

  getFilter(id: string): unknown {
    return this.mustGet(id).filter;
  }

  hasImage(id: string): boolean {
    return this.images.has(id);
  }

  addImage(id: string): void {
    this.images.add(id);
  }

  layerIds(): string[] {
    return this.layers.map((layer) => layer.id);
  }

  sourceIds(): string[] {
    return [...this.sources.keys()];
  }

  // Everything a run may change, for comparing two states of the map.
  snapshot(): unknown {
    return copy({
      sources: [...this.sources.entries()].map(([id, source]) => ({ id, spec: source.spec, data: source.data })),
      layers: this.layers,
    });
  }

  private mustGet(id: string): FakeLayer {
    const layer = this.getLayer(id);
    if (!layer) throw new Error(`no layer ${id}`);
    return layer;
  }

  private insert(layer: FakeLayer, beforeId?: string): void {
    const at = beforeId === undefined ? -1 : this.layers.findIndex((entry) => entry.id === beforeId);
    if (at < 0) this.layers.push(layer);
    else this.layers.splice(at, 0, layer);
  }
}
