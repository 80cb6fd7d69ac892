// Activity records and analytics events, sent without waiting; their
// failures are dropped so that reporting never breaks the page. Also the
// click listener that reports every button press by its accessible label.
import * as api from "./api";

function unobserved(send: () => Promise<unknown>): void {
  try {
    send().catch(() => {});
  } catch {
    // a bridge that throws outright is ignored as well
  }
}

export function recordActivity(action: string, detail?: unknown): void {
  unobserved(() => api.recordActivity(action, detail ?? null));
}

export function trackEvent(name: string, props?: Record<string, unknown>): void {
  unobserved(() => api.analyticsEvent(name, props ?? null));
}

export function reportError(text: string): void {
  trackEvent("error", { error: text.slice(0, 500) });
}

// Buttons whose label or text carries a local path, reported by a fixed name
// only, so no event names the user's folders. Every such button belongs here.
export const PATH_BUTTONS: readonly { selector: string; name: string }[] = [
  { selector: ".landing-recent-item", name: "landing-recent" },
  { selector: ".menu-recent", name: "menu-recent" },
];

function buttonName(button: Element): string {
  const fixed = PATH_BUTTONS.find((row) => button.matches(row.selector));
  if (fixed) return fixed.name;
  const label = button.getAttribute("aria-label");
  if (label) return label;
  const title = button.getAttribute("title");
  if (title) return title;
  return button.textContent?.trim() || "unnamed";
}

function reportPress(event: MouseEvent): void {
  const target = event.target;
  if (!(target instanceof Element)) return;
  const button = target.closest('button, [role="button"]');
  if (button) trackEvent("button pressed", { button: buttonName(button).slice(0, 80) });
}

let clicksInstalled = false;

// Capture phase on the document: the press is seen before any handler of
// the page can stop it.
export function installClickAnalytics(): void {
  if (clicksInstalled) return;
  clicksInstalled = true;
  document.addEventListener("click", reportPress, true);
}
