// The tour shows once, after the terms are accepted. A status that cannot
// be asked skips it; a failed "seen" mark only means it shows again at the
// next start.
import { type ReactNode, useEffect, useState } from "react";
import * as api from "../api";
import { OnboardingDialog } from "./OnboardingDialog";

type GateState = "loading" | "show" | "hide";

export function OnboardingGate({ enabled, children }: { enabled: boolean; children: ReactNode }) {
  const [state, setState] = useState<GateState>("loading");
  const asking = enabled && state === "loading";
  useEffect(() => {
    if (!asking) return;
    let live = true;
    api.onboardingStatus().then(
      (status) => live && setState(status.seen ? "hide" : "show"),
      () => live && setState("hide"),
    );
    return () => {
      live = false;
    };
  }, [asking]);
  const done = () => {
    api.onboardingMarkSeen().catch(() => {});
    setState("hide");
  };
  return (
    <>
      {children}
      {enabled && state === "show" && <OnboardingDialog onDone={done} />}
    </>
  );
}
