// The root of the page: the terms gate, the tour gate and the application
// view, rendered at once; the gates only add windows on top. A component
// that throws while rendering leaves its error on screen, not a blank page.
import { Component, type ErrorInfo, type ReactNode } from "react";
import { AppView } from "./AppView";
import { OnboardingGate } from "./OnboardingGate";
import { TosGate } from "./TosGate";

class RenderFailure extends Component<{ children: ReactNode }, { error: unknown }> {
  state = { error: null as unknown };

  static getDerivedStateFromError(error: unknown) {
    return { error };
  }

  componentDidCatch(error: unknown, info: ErrorInfo) {
    console.error("render failed:", error, info.componentStack ?? "");
  }

  render() {
    const { error } = this.state;
    if (error === null) return this.props.children;
    const text = error instanceof Error ? `${error.name}: ${error.message}\n\n${error.stack ?? ""}` : String(error);
    return (
      <pre className="render-failure" role="alert">
        {text}
      </pre>
    );
  }
}

export function AppRoot() {
  return (
    <RenderFailure>
      <TosGate>
        {(accepted) => (
          <OnboardingGate enabled={accepted}>
            <AppView />
          </OnboardingGate>
        )}
      </TosGate>
    </RenderFailure>
  );
}
