// The style block at the bottom of an expanded layer row, and the small
// controls in the row itself.
import type { ReactNode } from "react";
import { type LayerSummary, type SensorStyle, isPointLayerKind } from "../../api";
import { translate } from "../../i18n";
import { AppStore } from "../../store";
import { DEFAULT_PLUME_LINE_WIDTH } from "../../map/style";
import { LayerAnnotationToggle } from "./AnnotationToggle";
import { BoundaryColorPicker, PlumeColorPicker, WindColorPicker } from "./ColorPicker";
import { percent, rangeText } from "./format";

// The stroke swatches; their names are fixed texts.
export const STROKE_SWATCHES: readonly { color: string | null; name: string }[] = [
  { color: null, name: "No stroke" },
  { color: "#000000", name: "Black stroke" },
  { color: "#ffffff", name: "White stroke" },
  { color: "#d72020", name: "Red stroke" },
  { color: "#ffeb3b", name: "Yellow stroke" },
];

function Row({ label, children }: { label: string; children: ReactNode }) {
  return (
    <div className="layer-render-row">
      <span className="layer-render-label">{label}</span>
      {children}
    </div>
  );
}

interface SliderProps {
  // "{name}-{id}"; the value beside it is labelled "{name}-value-{id}".
  name: string;
  layerId: number;
  min: number;
  max: number;
  value: number;
  unit: string;
  onChange(value: number): void;
}

function Slider({ name, layerId, min, max, value, unit, onChange }: SliderProps) {
  return (
    <>
      <input
        type="range"
        min={min}
        max={max}
        step={1}
        value={value}
        aria-label={`${name}-${layerId}`}
        onChange={(event) => onChange(Number(event.target.value))}
      />
      <span className="layer-render-value" aria-label={`${name}-value-${layerId}`}>
        {value}
        {unit}
      </span>
    </>
  );
}

function PointStyle({ layer }: { layer: LayerSummary }) {
  const id = layer.id;
  const setSensorStyle = (patch: Partial<SensorStyle>) =>
    void AppStore.getState().setSensorStyle(id, patch);
  const strokeColor = layer.sensorStrokeColor ?? null;
  const strokeWidth = layer.sensorStrokeWidth ?? 0;
  const mode = layer.sensorRadiusMode === "meters" ? "meters" : "pixels";
  return (
    <>
      <Row label={translate("layerStyleControls.stroke")}>
        <span role="radiogroup" aria-label={`stroke-color-${id}`}>
          {STROKE_SWATCHES.map((swatch) => {
            const selected = swatch.color === strokeColor;
            return (
              <button
                key={swatch.name}
                type="button"
                role="radio"
                aria-checked={selected}
                aria-label={`${swatch.name}-${id}`}
                title={swatch.name}
                className={[
                  "stroke-swatch",
                  swatch.color === null ? "stroke-swatch-none" : "",
                  selected ? "selected" : "",
                ].filter(Boolean).join(" ")}
                style={swatch.color === null ? undefined : { background: swatch.color }}
                onClick={() =>
                  setSensorStyle(
                    swatch.color === null
                      ? { strokeColor: null, strokeWidth: null }
                      : { strokeColor: swatch.color, strokeWidth: strokeWidth > 0 ? strokeWidth : 1 },
                  )
                }
              />
            );
          })}
        </span>
      </Row>
      {strokeColor !== null && (
        <Row label={translate("layerStyleControls.width")}>
          <Slider name="stroke-width" layerId={id} min={0} max={4} value={strokeWidth} unit="px" onChange={(value) => setSensorStyle({ strokeWidth: value })} />
        </Row>
      )}
      <Row label={translate("layerStyleControls.size")}>
        <select aria-label={`radius-mode-${id}`} value={mode} onChange={(event) => setSensorStyle({ radiusMode: event.target.value })}>
          <option value="pixels">{translate("layerStyleControls.pixels")}</option>
          <option value="meters">{translate("layerStyleControls.meters")}</option>
        </select>
      </Row>
      {mode === "meters" && (
        <Row label={translate("layerStyleControls.radius")}>
          <Slider
            name="radius-meters"
            layerId={id}
            min={1}
            max={30}
            value={layer.sensorRadiusMeters ?? 1}
            unit="m"
            onChange={(value) => setSensorStyle({ radiusMeters: value })}
          />
        </Row>
      )}
    </>
  );
}

export function LayerStyleControls({ layer }: { layer: LayerSummary }) {
  const id = layer.id;
  const range = AppStore((state) => state.layerDataRange[id]);
  const opacity = AppStore((state) => state.layerOpacity[id] ?? 1);
  const plumeWidth = AppStore((state) => state.plumeLineWidth[id] ?? DEFAULT_PLUME_LINE_WIDTH);
  const actions = AppStore.getState();
  const point = isPointLayerKind(layer.kind);
  return (
    <div className="layer-render-panel" aria-label={`render-panel-${id}`}>
      {point && (
        <Row label={translate("layerStyleControls.range")}>
          <span className="layer-render-value" aria-label={`value-range-${id}`}>
            {rangeText(range)}
          </span>
        </Row>
      )}
      <Row label={translate("layerStyleControls.opacity")}>
        <Slider name="opacity" layerId={id} min={0} max={100} value={percent(opacity)} unit="%" onChange={(value) => actions.setLayerOpacity(id, value / 100)} />
      </Row>
      {point && <PointStyle layer={layer} />}
      {layer.kind === "boundaries" && (
        <Row label={translate("layerStyleControls.width")}>
          <Slider
            name="boundary-line-width"
            layerId={id}
            min={1}
            max={6}
            value={layer.boundaryLineWidth ?? 2}
            unit="px"
            onChange={(value) => void actions.setBoundaryStyle(id, { lineWidth: value })}
          />
        </Row>
      )}
      {layer.kind === "plumes" && (
        <Row label={translate("layerStyleControls.width")}>
          <Slider name="plume-line-width" layerId={id} min={1} max={8} value={plumeWidth} unit="px" onChange={(value) => actions.setPlumeLineWidth(id, value)} />
        </Row>
      )}
    </div>
  );
}

// The colour picker and label toggle shown in the row itself.
export function InlineStyleControls({ layer }: { layer: LayerSummary }) {
  return (
    <>
      {layer.kind === "wind" && <WindColorPicker layerId={layer.id} colorIdx={layer.arrowColorIdx} />}
      {layer.kind === "boundaries" && <BoundaryColorPicker layerId={layer.id} colorIdx={layer.boundaryColorIdx} />}
      {layer.kind === "plumes" && <PlumeColorPicker layerId={layer.id} />}
      <LayerAnnotationToggle layer={layer} />
    </>
  );
}
