// Without an open project: the product's name and version, new and open,
// and the newest recent projects.
import { useState } from "react";
import * as api from "../api";
import { useAnswer } from "../app/useAnswer";
import { translate } from "../i18n";
import { AppStore } from "../store";
import { LandingArt } from "./drawings";
import { newProjectFlow, openProjectFlow } from "./newProjectFlow";

const shownRecent = 5;

// The folder's own name: the last part once trailing separators are gone,
// or the whole path when that leaves nothing.
export function folderName(path: string): string {
  const trimmed = path.replace(/[/\\]+$/, "");
  const name = trimmed.slice(Math.max(trimmed.lastIndexOf("/"), trimmed.lastIndexOf("\\")) + 1);
  return name === "" ? path : name;
}

function useAppVersion(): string | null {
  const [version, setVersion] = useState<string | null>(null);
  useAnswer(api.appVersion, setVersion, () => {});
  return version;
}

function RecentList() {
  const recent = AppStore((state) => state.recent);
  if (recent.length === 0) return null;
  return (
    <div className="landing-recent">
      <div className="landing-recent-label">{translate("landing.recent")}</div>
      <ul className="landing-recent-list" aria-label="landing-recent-list">
        {recent.slice(0, shownRecent).map((item) => (
          <li key={item.path}>
            <button
              type="button"
              className="landing-recent-item"
              aria-label={`landing-recent-${item.path}`}
              title={item.path}
              onClick={() => void AppStore.getState().openProject(item.path)}
            >
              <span className="landing-recent-name">{folderName(item.path)}</span>
              <span className="landing-recent-path">{item.path}</span>
            </button>
          </li>
        ))}
      </ul>
    </div>
  );
}

export function LandingScreen() {
  const version = useAppVersion();
  return (
    <div className="landing">
      <LandingArt />
      <div className="landing-card">
        <div className="landing-brand">
          <img className="landing-logo" src="/app-icon.png" alt="" />
          <div>
            <div className="landing-title">{translate("landing.title")}</div>
            {version !== null && (
              <div className="landing-version" aria-label="landing-version">
                v{version}
              </div>
            )}
          </div>
        </div>
        <div className="landing-actions">
          <button
            type="button"
            className="landing-action primary"
            aria-label="landing-new-project"
            onClick={() => void newProjectFlow()}
          >
            {translate("landing.newProject")}
          </button>
          <button
            type="button"
            className="landing-action"
            aria-label="landing-open-project"
            onClick={() => void openProjectFlow()}
          >
            {translate("landing.openProject")}
          </button>
        </div>
        <RecentList />
      </div>
    </div>
  );
}
