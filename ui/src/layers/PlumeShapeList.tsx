// The plume shapes of an expanded plumes layer with their flow rates,
// loaded when the list opens and again at every plume revision.
import { useEffect, useState } from "react";
import type { PlumeEntry } from "../api";
import { translate } from "../i18n";
import { AppStore } from "../store";

const two = (value: number) => value.toFixed(2);

export function plumeStats(entry: PlumeEntry): string | null {
  if (entry.flowRateKgPerHour === null) return null;
  let text = translate("layersPanel.plumeStatMedian", { value: two(entry.flowRateKgPerHour) });
  if (entry.flowRateMeanKgPerHour !== null) {
    text += translate("layersPanel.plumeStatMean", { value: two(entry.flowRateMeanKgPerHour) });
  }
  const { flowRateSpreadPct: pct, flowRateMinKgPerHour: min, flowRateMaxKgPerHour: max } = entry;
  if (pct !== null && min !== null && max !== null) {
    text += translate("layersPanel.plumeStatSpread", { pct: pct.toFixed(0), min: two(min), max: two(max) });
  }
  return text;
}

export function PlumeShapeList({ layerId }: { layerId: number }) {
  const revision = AppStore((state) => state.plumesRev[layerId] ?? 0);
  const [shapes, setShapes] = useState<PlumeEntry[] | null>(null);

  useEffect(() => {
    let open = true;
    AppStore.getState()
      .loadPlumesIndexed(layerId)
      .then((entries) => {
        if (open) setShapes(entries);
      });
    return () => {
      open = false;
    };
  }, [layerId, revision]);

  // Closing the list ends a hover over one of its rows.
  useEffect(
    () => () => {
      const store = AppStore.getState();
      if (store.hoveredPlume?.layerId === layerId) store.setHoveredPlume(null);
    },
    [layerId],
  );

  const hover = (idx: number | null) => AppStore.getState().setHoveredPlume(idx === null ? null : { layerId, idx });

  return (
    <div className="plume-shapes" aria-label={`plume-shapes-${layerId}`}>
      {shapes === null ? (
        <div className="layer-group-empty">{translate("layersPanel.loading")}</div>
      ) : shapes.length === 0 ? (
        <div className="layer-group-empty">{translate("layersPanel.noPlumesYet")}</div>
      ) : (
        shapes.map((shape, position) => {
          const stats = plumeStats(shape);
          const rate = shape.flowRateKgPerHour;
          return (
            <div
              key={shape.idx}
              className="layer-file"
              aria-label={`plume-shape-${layerId}-${shape.idx}`}
              onMouseEnter={() => hover(shape.idx)}
              onMouseLeave={() => hover(null)}
            >
              <span>{position + 1}</span>
              <span className="layer-file-name">
                {shape.name ?? translate("layersPanel.plumeName", { num: position + 1 })}
                {stats !== null && (
                  <div className="plume-stats" title={stats} aria-label={`plume-shape-stats-${layerId}-${shape.idx}`}>
                    {stats}
                  </div>
                )}
              </span>
              <span className="layer-count">{rate === null ? "—" : `${two(rate)} kg/hr`}</span>
            </div>
          );
        })
      )}
    </div>
  );
}
