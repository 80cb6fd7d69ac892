// The colour pickers of wind arrows, boundaries and plume outlines: a
// swatch that opens a pop-over of the nine colours. The pop-over closes on
// a choice, on Escape and on a press outside the picker.
import { type MouseEvent, useCallback, useRef, useState } from "react";
import { useClosingOutside } from "../../app/useClosingOutside";
import { translate } from "../../i18n";
import type { MessageKey } from "../../i18n/catalogue";
import { AppStore, COLOURS, colourAt } from "../../store";

export type PickerKind = "wind" | "boundary" | "plume";

const titleKeys: Record<PickerKind, MessageKey> = {
  wind: "windColorPicker.triggerTitle",
  boundary: "boundaryColorPicker.triggerTitle",
  plume: "plumeColorPicker.triggerTitle",
};

interface ColorPickerProps {
  kind: PickerKind;
  layerId: number;
  colorIdx: number;
  onChoose(index: number): void;
}

const stop = (event: MouseEvent) => event.stopPropagation();

export function ColorPicker({ kind, layerId, colorIdx, onChoose }: ColorPickerProps) {
  const [open, setOpen] = useState(false);
  const picker = useRef<HTMLSpanElement>(null);
  const current = colourAt(colorIdx);

  const close = useCallback(() => setOpen(false), []);
  useClosingOutside(picker, open, close);

  return (
    <span className="wind-color-picker" ref={picker} onClick={stop}>
      <button
        type="button"
        className="wind-color-trigger"
        aria-label={`${kind}-color-${layerId}`}
        aria-haspopup="menu"
        aria-expanded={open}
        title={translate(titleKeys[kind], { label: current.label })}
        style={{ background: current.hex }}
        onClick={() => setOpen(!open)}
      />
      {open && (
        <span className="color-popover" role="menu" aria-label={`${kind}-color-popover-${layerId}`}>
          {COLOURS.map((colour) => {
            const selected = colour.index === current.index;
            return (
              <button
                key={colour.index}
                type="button"
                role="menuitemradio"
                aria-checked={selected}
                aria-label={`${kind}-color-${layerId}-${colour.label.toLowerCase()}`}
                title={colour.label}
                className={selected ? "wind-color-swatch wind-color-swatch-selected" : "wind-color-swatch"}
                style={{ background: colour.hex }}
                onClick={() => {
                  onChoose(colour.index);
                  setOpen(false);
                }}
              />
            );
          })}
        </span>
      )}
    </span>
  );
}

export function WindColorPicker({ layerId, colorIdx }: { layerId: number; colorIdx: number | null }) {
  return (
    <ColorPicker
      kind="wind"
      layerId={layerId}
      colorIdx={colorIdx ?? 0}
      onChoose={(index) => void AppStore.getState().setWindArrowColor(layerId, index)}
    />
  );
}

export function BoundaryColorPicker({ layerId, colorIdx }: { layerId: number; colorIdx: number | null }) {
  return (
    <ColorPicker
      kind="boundary"
      layerId={layerId}
      colorIdx={colorIdx ?? 1}
      onChoose={(index) => void AppStore.getState().setBoundaryStyle(layerId, { colorIdx: index })}
    />
  );
}

export function PlumeColorPicker({ layerId }: { layerId: number }) {
  const colorIdx = AppStore((state) => state.plumeColorIdx[layerId]);
  return (
    <ColorPicker
      kind="plume"
      layerId={layerId}
      colorIdx={colorIdx ?? 4}
      onChoose={(index) => AppStore.getState().setPlumeColorIdx(layerId, index)}
    />
  );
}
