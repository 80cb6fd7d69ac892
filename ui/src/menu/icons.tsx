// The menu bar's line drawings, in the current text colour: round caps and
// joins, no fill. Most are drawn on a 20 × 20 grid; the gear and the
// lifebuoy on 24 × 24.
import type { ReactNode } from "react";

function LineIcon({ grid, children }: { grid: 20 | 24; children: ReactNode }) {
  return (
    <svg
      className="menu-icon"
      width="20"
      height="20"
      viewBox={`0 0 ${grid} ${grid}`}
      fill="none"
      stroke="currentColor"
      strokeWidth="1.6"
      strokeLinecap="round"
      strokeLinejoin="round"
      aria-hidden="true"
    >
      {children}
    </svg>
  );
}

export const ProjectIcon = () => (
  <LineIcon grid={20}>
    <path d="M2.5 5.5v9a1.5 1.5 0 0 0 1.5 1.5h12a1.5 1.5 0 0 0 1.5-1.5v-7A1.5 1.5 0 0 0 16 6H9.5L8 4H4a1.5 1.5 0 0 0-1.5 1.5z" />
  </LineIcon>
);

export const SensorIcon = () => (
  <LineIcon grid={20}>
    <path d="M2 10h3l2-5 3 10 2.5-7 1.5 2H18" />
  </LineIcon>
);

export const BoundariesIcon = () => (
  <LineIcon grid={20}>
    <path d="M10 2.5l7.5 5.5-2.9 8.5H5.4L2.5 8z" />
  </LineIcon>
);

export const QcIcon = () => (
  <LineIcon grid={20}>
    <rect x="4" y="3.5" width="12" height="14" rx="1.5" />
    <path d="M7.5 3.5V2.5h5v1" />
    <path d="M7 11l2 2 4-4.5" />
  </LineIcon>
);

export const LateralIcon = () => (
  <LineIcon grid={20}>
    <path d="M2.5 10h15" />
    <path d="M5.5 7l-3 3 3 3" />
    <path d="M14.5 7l3 3-3 3" />
  </LineIcon>
);

export const EstimateWindIcon = () => (
  <LineIcon grid={20}>
    <path d="M2.5 7h9a2 2 0 1 0-2-2" />
    <path d="M2.5 10.5h12a2.5 2.5 0 1 1-2.5 2.5" />
    <path d="M2.5 14h5" />
  </LineIcon>
);

export const WindIcon = () => (
  <LineIcon grid={20}>
    <path d="M10 12.5V3" />
    <path d="M6.5 6.5L10 3l3.5 3.5" />
    <path d="M3 12v3.5a1 1 0 0 0 1 1h12a1 1 0 0 0 1-1V12" />
  </LineIcon>
);

export const LinesIcon = () => (
  <LineIcon grid={20}>
    <path d="M5 5h12" />
    <path d="M3 10h12" />
    <path d="M5 15h12" />
    <circle cx="2.5" cy="5" r="0.8" />
    <circle cx="17.5" cy="10" r="0.8" />
    <circle cx="2.5" cy="15" r="0.8" />
  </LineIcon>
);

export const LeaksIcon = () => (
  <LineIcon grid={20}>
    <circle cx="8.5" cy="8.5" r="5" />
    <path d="M12.2 12.2L17 17" />
  </LineIcon>
);

export const PlumeIcon = () => (
  <LineIcon grid={20}>
    <path d="M5.5 15.5a3.5 3.5 0 0 1-.4-7 5 5 0 0 1 9.6 1.3 3 3 0 0 1 .3 5.7z" />
  </LineIcon>
);

export const FlowRateIcon = () => (
  <LineIcon grid={20}>
    <path d="M3.5 14.5a7 7 0 1 1 13 0" />
    <path d="M10 12.5l3.5-4.5" />
    <circle cx="10" cy="12.5" r="1" />
  </LineIcon>
);

export const SettingsIcon = () => (
  <LineIcon grid={24}>
    <circle cx="12" cy="12" r="3" />
    <path d="M12 2.5v2.5M12 19v2.5M2.5 12H5M19 12h2.5M5.3 5.3l1.8 1.8M16.9 16.9l1.8 1.8M5.3 18.7l1.8-1.8M16.9 7.1l1.8-1.8" />
    <circle cx="12" cy="12" r="6.5" />
  </LineIcon>
);

export const SupportIcon = () => (
  <LineIcon grid={24}>
    <circle cx="12" cy="12" r="9" />
    <circle cx="12" cy="12" r="4" />
    <path d="M5.6 5.6l3.6 3.6M14.8 14.8l3.6 3.6M18.4 5.6l-3.6 3.6M9.2 14.8l-3.6 3.6" />
  </LineIcon>
);
