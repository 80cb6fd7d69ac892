// The controls over the map: the basemap switcher, the 2D/3D switcher and
// the sensor palette control.
import { isPointLayerKind } from "../api";
import { translate } from "../i18n";
import { AppStore, COLOR_ATTRIBUTES, type SensorPalette } from "../store";
import { BASEMAPS } from "./basemaps";

export function BasemapSwitcher() {
  const current = AppStore((state) => state.basemapId);
  const setBasemapId = AppStore((state) => state.setBasemapId);
  return (
    <div className="basemap-switcher" aria-label="basemap-switcher" role="group">
      {BASEMAPS.map((basemap) => (
        <button
          key={basemap.id}
          type="button"
          aria-label={`basemap-${basemap.id}`}
          aria-pressed={basemap.id === current}
          className={basemap.id === current ? "is-active" : undefined}
          onClick={() => void setBasemapId(basemap.id)}
        >
          {basemap.label}
        </button>
      ))}
    </div>
  );
}

export function ViewModeSwitcher() {
  const is3D = AppStore((state) => state.is3D);
  const setIs3D = AppStore((state) => state.setIs3D);
  return (
    <div className="view-mode-switcher" aria-label="view-mode-switcher" role="group">
      <button
        type="button"
        aria-label="view-2d"
        title="Flat 2D map"
        aria-pressed={!is3D}
        className={is3D ? undefined : "is-active"}
        onClick={() => void setIs3D(false)}
      >
        2D
      </button>
      <button
        type="button"
        aria-label="view-3d"
        title="Show the trajectory in 3D, elevated by altitude"
        aria-pressed={is3D}
        className={is3D ? "is-active" : undefined}
        onClick={() => void setIs3D(true)}
      >
        3D
      </button>
    </div>
  );
}

const PALETTES: readonly { value: SensorPalette; label: string }[] = [
  { value: "rainbow", label: translate("layersPanel.rainbow") },
  { value: "blackhot", label: translate("layersPanel.blackhot") },
];

export function SensorPaletteControl() {
  const attr = AppStore((state) => state.sensorColorAttr);
  const palette = AppStore((state) => state.sensorPalette);
  const setSensorColorAttr = AppStore((state) => state.setSensorColorAttr);
  const setSensorPalette = AppStore((state) => state.setSensorPalette);
  return (
    <div className="sensor-palette-control">
      <label htmlFor="sensor-color-attr-select">{translate("layersPanel.colorBy")}</label>
      <select
        id="sensor-color-attr-select"
        aria-label="sensor-color-attr"
        value={attr}
        onChange={(event) => setSensorColorAttr(event.target.value as (typeof COLOR_ATTRIBUTES)[number]["value"])}
      >
        {COLOR_ATTRIBUTES.map((option) => (
          <option key={option.value} value={option.value}>
            {option.label}
          </option>
        ))}
      </select>
      <label htmlFor="sensor-palette-select">{translate("layersPanel.palette")}</label>
      <select
        id="sensor-palette-select"
        aria-label="sensor-palette"
        value={palette}
        onChange={(event) => setSensorPalette(event.target.value as SensorPalette)}
      >
        {PALETTES.map((option) => (
          <option key={option.value} value={option.value}>
            {option.label}
          </option>
        ))}
      </select>
    </div>
  );
}

// The palette control and the 2D/3D switcher show once the project has a
// point layer, visible or not.
export const selectHasPointLayer = (state: { layers: readonly { kind: string }[] }) =>
  state.layers.some((layer) => isPointLayerKind(layer.kind));
