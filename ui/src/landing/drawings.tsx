// The landing screen's four corner drawings: line art in the current text
// colour, outlines 1.9 wide and details 1.1 wide, round caps and joins.
import type { ReactNode } from "react";

function Drawing({ corner, width, height, children }: { corner: string; width: number; height: number; children: ReactNode }) {
  return (
    <svg
      className={`landing-art-item landing-art-${corner}`}
      viewBox={`0 0 ${width} ${height}`}
      fill="none"
      stroke="currentColor"
      strokeLinecap="round"
      strokeLinejoin="round"
      aria-hidden="true"
      focusable="false"
    >
      {children}
    </svg>
  );
}

const outline = { strokeWidth: 1.9 };
const detail = { strokeWidth: 1.1 };

// A survey vehicle on a wavy ground line, gas wisps rising around it.
function Vehicle() {
  return (
    <Drawing corner="tl" width={240} height={150}>
      <g {...outline}>
        <path d="M10 122 Q40 114 70 122 T130 122 T190 122 T235 120" />
        <path d="M62 112 V86 Q62 80 68 80 H120 L138 96 H166 Q174 96 174 104 V112 Z" />
        <circle cx="84" cy="114" r="9" />
        <circle cx="152" cy="114" r="9" />
      </g>
      <g {...detail}>
        <path d="M72 84 H114 L126 96 H72 Z" />
        <path d="M98 84 V96" />
        <path d="M90 80 V70 H104 V80" />
        <circle cx="84" cy="114" r="3" />
        <circle cx="152" cy="114" r="3" />
        <path d="M34 104 C28 92 40 86 34 74 C28 62 40 56 36 44" />
        <path d="M196 100 C190 88 202 82 196 70 C190 58 202 50 198 40" />
        <path d="M212 108 C208 98 218 92 214 82" />
        <path d="M18 110 C14 102 22 96 19 88" />
      </g>
    </Drawing>
  );
}

// An offshore platform on legs over two wave lines, with a lattice tower
// and a flare boom.
function Platform() {
  return (
    <Drawing corner="tr" width={240} height={175}>
      <g {...outline}>
        <path d="M60 96 H180 V110 H60 Z" />
        <path d="M74 110 L66 160 M166 110 L174 160 M104 110 V160 M136 110 V160" />
        <path d="M150 96 V34 H170 V96" />
        <path d="M180 100 L222 58" />
        <path d="M8 150 Q28 142 48 150 T88 150 T128 150 T168 150 T208 150 T232 148" />
        <path d="M8 164 Q28 156 48 164 T88 164 T128 164 T168 164 T208 164 T232 162" />
      </g>
      <g {...detail}>
        <path d="M150 44 L170 58 M170 44 L150 58 M150 58 L170 72 M170 58 L150 72 M150 72 L170 86 M170 72 L150 86" />
        <path d="M70 126 L104 140 M104 126 L70 140 M136 126 L170 140 M170 126 L136 140" />
        <path d="M76 96 V76 H128 V96 M88 76 V68 H116 V76" />
        <path d="M222 58 C216 48 226 44 222 34 C230 40 232 50 226 58 Z" />
      </g>
    </Drawing>
  );
}

// A pipeline section between two flanged ends on A-frame supports, with a
// valve hand wheel on top.
function Pipeline() {
  return (
    <Drawing corner="bl" width={250} height={140}>
      <g {...outline}>
        <path d="M30 64 H220 M30 88 H220" />
        <path d="M22 56 V96 H30 V56 Z M220 56 V96 H228 V56 Z" />
        <path d="M70 88 L54 130 M70 88 L86 130 M180 88 L164 130 M180 88 L196 130" />
        <path d="M40 130 H100 M150 130 H210" />
        <path d="M125 64 V38" />
        <circle cx="125" cy="30" r="12" />
      </g>
      <g {...detail}>
        <path d="M113 30 H137 M125 18 V42" />
        <path d="M112 64 V88 M138 64 V88" />
        <path d="M22 62 H18 M22 90 H18 M228 62 H232 M228 90 H232" />
        <path d="M60 112 H80 M170 112 H190" />
      </g>
    </Drawing>
  );
}

// A processing site: a building, two tall storage towers joined by a pipe
// bridge, and a horizontal tank on legs.
function ProcessingSite() {
  return (
    <Drawing corner="br" width={240} height={150}>
      <g {...outline}>
        <path d="M6 140 H234" />
        <path d="M14 140 V92 L44 76 L74 92 V140" />
        <path d="M96 140 V34 Q96 26 104 26 H116 Q124 26 124 34 V140" />
        <path d="M150 140 V48 Q150 40 158 40 H170 Q178 40 178 48 V140" />
        <rect x="186" y="100" width="46" height="22" rx="11" />
        <path d="M196 122 V140 M222 122 V140" />
      </g>
      <g {...detail}>
        <path d="M124 56 H150 M124 62 H150 M130 56 V62 M144 56 V62" />
        <path d="M36 140 V118 H52 V140" />
        <path d="M24 100 H34 V108 H24 Z M54 100 H64 V108 H54 Z" />
        <path d="M96 60 H124 M96 96 H124 M150 76 H178 M150 110 H178" />
        <path d="M178 110 H190" />
      </g>
    </Drawing>
  );
}

export function LandingArt() {
  return (
    <div className="landing-art" aria-hidden="true">
      <Vehicle />
      <Platform />
      <Pipeline />
      <ProcessingSite />
    </div>
  );
}
