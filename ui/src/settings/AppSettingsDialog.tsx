// "Startup": whether the terms are accepted and the tour was shown, and a
// way to make either appear again at the next start.
import { useEffect, useRef, useState } from "react";
import * as api from "../api";
import { ModalWindow } from "../app/ModalWindow";
import { type MessageKey, translate } from "../i18n";
import { AppStore } from "../store";

export function AppSettingsDialog() {
  const open = AppStore((state) => state.appSettingsOpen);
  // A fresh window per opening: its answers and note belong to it alone.
  return open ? <AppSettingsWindow /> : null;
}

interface FlagRowProps {
  label: MessageKey;
  on: boolean | undefined;
  onText: MessageKey;
  offText: MessageKey;
  resetLabel: string;
  resetText: MessageKey;
  onReset(): void;
}

function FlagRow({ label, on, onText, offText, resetLabel, resetText, onReset }: FlagRowProps) {
  return (
    <div className="settings-row">
      <span>{translate(label)}</span>
      <span aria-label={`${resetLabel}-state`}>{translate(on === true ? onText : offText)}</span>
      <button type="button" aria-label={resetLabel} disabled={on === false} onClick={onReset}>
        {translate(resetText)}
      </button>
    </div>
  );
}

function AppSettingsWindow() {
  const [accepted, setAccepted] = useState<boolean | undefined>();
  const [seen, setSeen] = useState<boolean | undefined>();
  const [resetDone, setResetDone] = useState(false);
  const live = useRef(true);
  useEffect(() => {
    live.current = true;
    api.tosStatus().then(
      (status) => live.current && setAccepted(status.accepted),
      () => {},
    );
    api.onboardingStatus().then(
      (status) => live.current && setSeen(status.seen),
      () => {},
    );
    return () => {
      live.current = false;
    };
  }, []);

  // A failed reset leaves the window as it was; the failure reaches the log
  // as an unhandled rejection.
  const reset = (send: () => Promise<unknown>, cleared: (value: boolean) => void) => {
    void send().then(() => {
      if (!live.current) return;
      cleared(false);
      setResetDone(true);
    });
  };
  const close = () => AppStore.getState().closeAppSettings();
  const footer = (
    <button type="button" aria-label="app-settings-close-button" onClick={close}>
      {translate("common.close")}
    </button>
  );
  return (
    <ModalWindow
      dialog="appSettings"
      label="app-settings-dialog"
      title={translate("appSettingsDialog.title")}
      className="leak-window"
      footer={footer}
    >
      <p className="form-hint">{translate("appSettingsDialog.hint")}</p>
      <FlagRow
        label="appSettingsDialog.eulaLabel"
        on={accepted}
        onText="appSettingsDialog.eulaAccepted"
        offText="appSettingsDialog.eulaNotAccepted"
        resetLabel="reset-eula"
        resetText="appSettingsDialog.eulaReset"
        onReset={() => reset(api.tosReset, setAccepted)}
      />
      <FlagRow
        label="appSettingsDialog.onboardingLabel"
        on={seen}
        onText="appSettingsDialog.onboardingSeen"
        offText="appSettingsDialog.onboardingNotSeen"
        resetLabel="reset-onboarding"
        resetText="appSettingsDialog.onboardingReset"
        onReset={() => reset(api.onboardingReset, setSeen)}
      />
      {resetDone && <p className="form-hint">{translate("appSettingsDialog.resetDone")}</p>}
    </ModalWindow>
  );
}
