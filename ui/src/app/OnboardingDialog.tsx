// The two-page tour: what the program is for, then the sensors it reads.
// It is answered only by its own buttons.
import { useState } from "react";
import { type MessageKey, translate } from "../i18n";
import { ModalWindow } from "./ModalWindow";

const bullets: MessageKey[] = [
  "onboarding.welcomeBullet1",
  "onboarding.welcomeBullet2",
  "onboarding.welcomeBullet3",
  "onboarding.welcomeBullet4",
];

const sensors: { picture: string; caption: MessageKey }[] = [
  { picture: "/onboarding/Falcon_Plus.webp", caption: "onboarding.sensorFalcon" },
  { picture: "/onboarding/Falcon_G2.webp", caption: "onboarding.sensorFalconG2" },
  { picture: "/onboarding/SensorX_Sniffer.webp", caption: "onboarding.sensorSensorX" },
];

function WelcomePage() {
  return (
    <div className="onboarding-page">
      <p>{translate("onboarding.welcomeIntro")}</p>
      <ul>
        {bullets.map((key) => (
          <li key={key}>{translate(key)}</li>
        ))}
      </ul>
    </div>
  );
}

function SensorsPage() {
  return (
    <div className="onboarding-page">
      <h3>{translate("onboarding.sensorsTitle")}</h3>
      <div className="onboarding-sensors">
        {sensors.map(({ picture, caption }) => (
          <figure key={picture} className="onboarding-sensor">
            <img src={picture} alt={translate(caption)} />
            <figcaption>{translate(caption)}</figcaption>
          </figure>
        ))}
      </div>
    </div>
  );
}

const pages = [WelcomePage, SensorsPage];

export function OnboardingDialog({ onDone }: { onDone: () => void }) {
  const [page, setPage] = useState(0);
  const last = page === pages.length - 1;
  const Page = pages[page];
  const step = (
    <span className="onboarding-step">{translate("onboarding.step", { current: page + 1, total: pages.length })}</span>
  );
  const footer = (
    <>
      {page > 0 && (
        <button type="button" aria-label="onboarding-back" onClick={() => setPage(page - 1)}>
          {translate("onboarding.back")}
        </button>
      )}
      {last ? (
        <button type="button" className="primary" aria-label="onboarding-done" onClick={onDone}>
          {translate("onboarding.done")}
        </button>
      ) : (
        <button type="button" className="primary" aria-label="onboarding-next" onClick={() => setPage(page + 1)}>
          {translate("onboarding.next")}
        </button>
      )}
    </>
  );
  return (
    <ModalWindow
      dialog="onboarding"
      label="onboarding-dialog"
      title={translate("onboarding.title")}
      className="onboarding-window"
      headerExtra={step}
      footer={footer}
    >
      <Page />
    </ModalWindow>
  );
}
