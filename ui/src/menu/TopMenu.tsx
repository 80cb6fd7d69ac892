// The project window's menu bar: the Project and Settings menus and the
// workflow buttons in the order of a survey analysis. The bar keeps only
// which menu is open and whether the QC button glows.
import { type ReactNode, useEffect, useRef, useState } from "react";
import { flushSync } from "react-dom";
import type { LayerKind, LayerSummary } from "../api";
import { useClosingOutside } from "../app/useClosingOutside";
import { createLayerFlow } from "../ingest/createLayerFlow";
import { type MessageKey, translate } from "../i18n";
import { newProjectFlow, openProjectFlow } from "../landing";
import { AppStore, type AppState } from "../store";
import * as icons from "./icons";

export const QC_GLOW_MS = 4800;

type MenuName = "project" | "settings";

// What a project holds that the analyses need.
export interface LayerPresence {
  sensor: boolean;
  wind: boolean;
  plumes: boolean;
}

export function layerPresence(layers: readonly LayerSummary[]): LayerPresence {
  const has = (kind: LayerKind) => layers.some((layer) => layer.kind === kind);
  return { sensor: has("sensor"), wind: has("wind"), plumes: has("plumes") };
}

type Requirement = keyof LayerPresence;

const missingReason: Record<Requirement, MessageKey> = {
  sensor: "topMenu.needsSensorLayer",
  wind: "topMenu.needsWindLayer",
  plumes: "topMenu.needsPlumesLayer",
};

export interface WorkflowButton {
  ariaLabel: string;
  label: MessageKey;
  tooltip: MessageKey;
  icon: () => ReactNode;
  adds: boolean;
  // Checked in this order; the first missing one is the reason shown.
  needs: readonly Requirement[];
  run(state: AppState): unknown;
  // A divider follows the button.
  dividerAfter?: boolean;
}

const addLayer = (kind: LayerKind) => () => createLayerFlow(kind);

export const workflowButtons: readonly WorkflowButton[] = [
  {
    ariaLabel: "workflow-new-sensor",
    label: "topMenu.sensor",
    tooltip: "topMenu.addSensorTooltip",
    icon: icons.SensorIcon,
    adds: true,
    needs: [],
    run: addLayer("sensor"),
  },
  {
    ariaLabel: "workflow-new-boundaries",
    label: "topMenu.boundaries",
    tooltip: "topMenu.addBoundariesTooltip",
    icon: icons.BoundariesIcon,
    adds: true,
    needs: [],
    run: addLayer("boundaries"),
  },
  {
    ariaLabel: "workflow-qc",
    label: "topMenu.qc",
    tooltip: "topMenu.qcTooltip",
    icon: icons.QcIcon,
    adds: false,
    needs: ["sensor"],
    run: (state) => state.openQcDialog(),
    dividerAfter: true,
  },
  {
    ariaLabel: "workflow-lateral",
    label: "topMenu.lateral",
    tooltip: "topMenu.lateralTooltip",
    icon: icons.LateralIcon,
    adds: false,
    needs: ["sensor"],
    run: (state) => state.openLateralDialog(),
  },
  {
    ariaLabel: "workflow-wind",
    label: "topMenu.estWind",
    tooltip: "topMenu.estWindTooltip",
    icon: icons.EstimateWindIcon,
    adds: false,
    needs: ["sensor"],
    run: (state) => state.openWindDialog(),
  },
  {
    ariaLabel: "workflow-new-wind",
    label: "topMenu.wind",
    tooltip: "topMenu.addWindTooltip",
    icon: icons.WindIcon,
    adds: true,
    needs: [],
    run: addLayer("wind"),
  },
  {
    ariaLabel: "workflow-survey-lines",
    label: "topMenu.lines",
    tooltip: "topMenu.linesTooltip",
    icon: icons.LinesIcon,
    adds: false,
    needs: ["sensor"],
    run: (state) => state.openTrackSegmentationDialog(),
  },
  {
    ariaLabel: "workflow-leaks",
    label: "topMenu.leaks",
    tooltip: "topMenu.leaksTooltip",
    icon: icons.LeaksIcon,
    adds: false,
    needs: ["sensor"],
    run: (state) => state.openLeakDialog(),
  },
  {
    ariaLabel: "workflow-new-plume",
    label: "topMenu.plume",
    tooltip: "topMenu.addPlumeTooltip",
    icon: icons.PlumeIcon,
    adds: true,
    needs: [],
    run: addLayer("plumes"),
  },
  {
    ariaLabel: "workflow-plume-q",
    label: "topMenu.flowRate",
    tooltip: "topMenu.flowRateTooltip",
    icon: icons.FlowRateIcon,
    adds: false,
    needs: ["sensor", "wind", "plumes"],
    run: (state) => state.openPlumeDialog(),
    dividerAfter: true,
  },
];

const supportButton: WorkflowButton = {
  ariaLabel: "request-support",
  label: "topMenu.requestSupport",
  tooltip: "topMenu.requestSupportTooltip",
  icon: icons.SupportIcon,
  adds: false,
  needs: [],
  run: (state) => state.openSupportReportDialog(),
};

// The reason a button is disabled, or null when it is enabled.
export function disabledReason(button: WorkflowButton, presence: LayerPresence): string | null {
  const missing = button.needs.find((requirement) => !presence[requirement]);
  return missing === undefined ? null : translate(missingReason[missing]);
}

function WorkflowButtonView({ button, presence, glow }: { button: WorkflowButton; presence: LayerPresence; glow: boolean }) {
  const reason = disabledReason(button, presence);
  return (
    <button
      type="button"
      className={glow ? "workflow-button workflow-button-glow" : "workflow-button"}
      aria-label={button.ariaLabel}
      title={reason ?? translate(button.tooltip)}
      disabled={reason !== null}
      onClick={() => button.run(AppStore.getState())}
    >
      <span className="workflow-button-icon">
        {button.icon()}
        {button.adds && <span className="workflow-button-add">+</span>}
      </span>
      <span className="workflow-button-label">{translate(button.label)}</span>
    </button>
  );
}

interface MenuProps {
  name: MenuName;
  open: MenuName | null;
  setOpen(name: MenuName | null): void;
  label: MessageKey;
  tooltip: MessageKey;
  icon: () => ReactNode;
  children: ReactNode;
}

function Menu({ name, open, setOpen, label, tooltip, icon, children }: MenuProps) {
  const expanded = open === name;
  return (
    <div className="menu">
      <button
        type="button"
        className={expanded ? "workflow-button menu-trigger is-active" : "workflow-button menu-trigger"}
        title={translate(tooltip)}
        aria-haspopup="menu"
        aria-expanded={expanded}
        onClick={() => setOpen(expanded ? null : name)}
      >
        <span className="workflow-button-icon">{icon()}</span>
        <span className="workflow-button-label">{translate(label)}</span>
      </button>
      {expanded && (
        <div className="menu-popup" role="menu">
          {children}
        </div>
      )}
    </div>
  );
}

function MenuItem({ ariaLabel, onChoose, className, children }: {
  ariaLabel?: string;
  onChoose(): unknown;
  className?: string;
  children: ReactNode;
}) {
  return (
    <button
      type="button"
      role="menuitem"
      className={className ? `menu-item ${className}` : "menu-item"}
      aria-label={ariaLabel}
      onClick={() => void onChoose()}
    >
      {children}
    </button>
  );
}

// Glows for QC_GLOW_MS after every change of qcHintSeq to a value other
// than 0; a new change starts the time again.
function useQcGlow(): boolean {
  const seq = AppStore((state) => state.qcHintSeq);
  const previous = useRef(seq);
  const [glow, setGlow] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => {
    if (seq === previous.current) return;
    previous.current = seq;
    if (seq === 0) return;
    setGlow(true);
    if (timer.current !== null) clearTimeout(timer.current);
    timer.current = setTimeout(() => {
      timer.current = null;
      setGlow(false);
    }, QC_GLOW_MS);
  }, [seq]);
  useEffect(
    () => () => {
      if (timer.current !== null) clearTimeout(timer.current);
    },
    [],
  );
  return glow;
}

export function TopMenu() {
  const [open, setOpen] = useState<MenuName | null>(null);
  const bar = useRef<HTMLDivElement>(null);
  const close = useRef(() => setOpen(null)).current;
  useClosingOutside(bar, open !== null, close);
  const layers = AppStore((state) => state.layers);
  const presence = layerPresence(layers);
  const recent = AppStore((state) => state.recent);
  const glow = useQcGlow();
  // Every item closes the menu before it acts: gone from the page before
  // whatever the action opens.
  const choose = (action: () => unknown) => () => {
    flushSync(close);
    return action();
  };
  const store = AppStore.getState;

  return (
    <div className="menu-bar" ref={bar}>
      <Menu name="project" open={open} setOpen={setOpen} label="topMenu.project" tooltip="topMenu.projectTooltip" icon={icons.ProjectIcon}>
        <MenuItem onChoose={choose(newProjectFlow)}>{translate("topMenu.newProject")}</MenuItem>
        <MenuItem onChoose={choose(openProjectFlow)}>{translate("topMenu.openProject")}</MenuItem>
        <div className="menu-group">
          <div className="menu-group-label">{translate("topMenu.recent")}</div>
          {recent.length === 0 && <div className="menu-empty">{translate("topMenu.noRecentProjects")}</div>}
          {recent.map((item) => (
            <MenuItem key={item.path} className="menu-recent" onChoose={choose(() => store().openProject(item.path))}>
              {item.path}
            </MenuItem>
          ))}
        </div>
        <MenuItem onChoose={choose(() => store().closeProject())}>{translate("topMenu.closeProject")}</MenuItem>
      </Menu>
      {workflowButtons.map((button) => (
        <WorkflowItem key={button.ariaLabel} button={button} presence={presence} glow={glow} />
      ))}
      <Menu name="settings" open={open} setOpen={setOpen} label="topMenu.settings" tooltip="topMenu.settingsTooltip" icon={icons.SettingsIcon}>
        <MenuItem ariaLabel="application-settings-menu" onChoose={choose(() => store().openAppSettings())}>
          {translate("topMenu.applicationSettings")}
        </MenuItem>
        <MenuItem ariaLabel="mcp-server-menu" onChoose={choose(() => store().openMcpDialog())}>
          {translate("topMenu.mcpServer")}
        </MenuItem>
      </Menu>
      <WorkflowButtonView button={supportButton} presence={presence} glow={false} />
    </div>
  );
}

function WorkflowItem({ button, presence, glow }: { button: WorkflowButton; presence: LayerPresence; glow: boolean }) {
  return (
    <>
      <WorkflowButtonView button={button} presence={presence} glow={glow && button.ariaLabel === "workflow-qc"} />
      {button.dividerAfter && <div className="menu-bar-divider" role="separator" />}
    </>
  );
}
