// The "T" button that shows or hides a layer's labels. A disabled toggle
// is never shown pressed and says why it is disabled.
import type { MouseEvent } from "react";
import type { LayerSummary } from "../../api";
import { isPointLayerKind } from "../../api";
import { translate } from "../../i18n";
import { AppStore } from "../../store";
import { POINT_LABEL_ROW_LIMIT } from "../../map/style";

interface AnnotationToggleProps {
  label: string;
  pressed: boolean;
  disabled?: boolean;
  disabledReason?: string;
  onToggle(): void;
}

export function AnnotationToggle({ label, pressed, disabled = false, disabledReason, onToggle }: AnnotationToggleProps) {
  const shownPressed = pressed && !disabled;
  const title = disabled
    ? (disabledReason ?? translate("layersPanel.unavailable"))
    : translate(shownPressed ? "layersPanel.hideLabels" : "layersPanel.showLabels");
  return (
    <button
      type="button"
      className="annotation-toggle-btn"
      aria-label={label}
      aria-pressed={shownPressed}
      title={title}
      disabled={disabled}
      onClick={(event: MouseEvent) => {
        event.stopPropagation();
        if (!disabled) onToggle();
      }}
    >
      T
    </button>
  );
}

// The layer's own toggle, by its kind.
export function LayerAnnotationToggle({ layer }: { layer: LayerSummary }) {
  const id = layer.id;
  const flags = AppStore((state) =>
    layer.kind === "wind"
      ? state.windAnnotationVisible
      : layer.kind === "plumes"
        ? state.plumeAnnotationVisible
        : layer.kind === "boundaries"
          ? state.boundaryAnnotationVisible
          : state.sensorAnnotationVisible,
  );
  const pressed = flags[id] ?? false;
  const actions = AppStore.getState();
  if (layer.kind === "wind") {
    return <AnnotationToggle label={`wind-annotation-${id}`} pressed={pressed} onToggle={() => void actions.toggleWindAnnotation(id)} />;
  }
  if (layer.kind === "plumes") {
    return <AnnotationToggle label={`plume-annotation-${id}`} pressed={pressed} onToggle={() => void actions.togglePlumeAnnotation(id)} />;
  }
  if (layer.kind === "boundaries") {
    return (
      <AnnotationToggle
        label={`boundary-annotation-${id}`}
        pressed={pressed}
        disabled={layer.boundaryHasText === false}
        disabledReason={translate("layersPanel.boundaryAnnotationDisabled")}
        onToggle={() => void actions.toggleBoundaryAnnotation(id)}
      />
    );
  }
  if (!isPointLayerKind(layer.kind)) return null;
  return (
    <AnnotationToggle
      label={`sensor-annotation-${id}`}
      pressed={pressed}
      disabled={layer.rowCount >= POINT_LABEL_ROW_LIMIT}
      disabledReason={translate("layersPanel.sensorAnnotationDisabled", { max: POINT_LABEL_ROW_LIMIT })}
      onToggle={() => void actions.toggleSensorAnnotation(id)}
    />
  );
}
