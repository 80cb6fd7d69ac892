// The drawing library and its map adapter, two chunks of their own that the
// page loads only when a boundaries or plumes layer is edited.
import type { Map as MapLibreMap } from "maplibre-gl";
import type { ModeStyles } from "./shapes";
import { idStrategy } from "./shapes";

type TerraDrawModule = typeof import("terra-draw");
type AdapterModule = typeof import("terra-draw-maplibre-gl-adapter");

export interface DrawingLibrary {
  draw: TerraDrawModule;
  adapter: AdapterModule;
}

export type Draw = InstanceType<TerraDrawModule["TerraDraw"]>;

export const COORDINATE_PRECISION = 16;
const HOLES = "Feature has holes";

export async function loadDrawingLibrary(): Promise<DrawingLibrary> {
  const [draw, adapter] = await Promise.all([import("terra-draw"), import("terra-draw-maplibre-gl-adapter")]);
  return { draw, adapter };
}

// The library's polygon mode takes outer rings only; a boundary with holes
// is valid when each of its rings is valid on its own.
function polygonModeClass(library: DrawingLibrary) {
  const Base = library.draw.TerraDrawPolygonMode;
  return class PolygonWithHolesMode extends Base {
    override validateFeature(feature: unknown) {
      const verdict = super.validateFeature(feature);
      if (verdict.valid || verdict.reason !== HOLES) return verdict;
      const polygon = feature as { geometry: { coordinates: unknown[] } };
      for (const ring of polygon.geometry.coordinates) {
        const single = super.validateFeature({ ...polygon, geometry: { type: "Polygon", coordinates: [ring] } });
        if (!single.valid) return single;
      }
      return { valid: true };
    }
  };
}

export function createDraw(library: DrawingLibrary, map: MapLibreMap, styles: ModeStyles): Draw {
  const { TerraDraw, TerraDrawSelectMode } = library.draw;
  const PolygonMode = polygonModeClass(library);
  const adapter = new library.adapter.TerraDrawMapLibreGLAdapter({ map, coordinatePrecision: COORDINATE_PRECISION });
  return new TerraDraw({
    adapter,
    idStrategy,
    modes: [
      new PolygonMode({ styles: styles.polygon as never }),
      new TerraDrawSelectMode({
        allowManualDeselection: false,
        styles: styles.select as never,
        flags: {
          polygon: {
            feature: {
              draggable: true,
              coordinates: { draggable: true, deletable: true, midpoints: { draggable: true } },
            },
          },
        },
      }),
    ],
  });
}

export function applyModeStyles(draw: Draw, styles: ModeStyles): void {
  draw.updateModeOptions("polygon" as never, { styles: styles.polygon } as never);
  draw.updateModeOptions("select" as never, { styles: styles.select } as never);
}
