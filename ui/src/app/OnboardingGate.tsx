// The tour shows once, after the terms are accepted. A status that cannot
// be asked skips it; a failed "seen" mark only means it shows again at the
// next start.
import { type ReactNode, useState } from "react";
import * as api from "../api";
import { OnboardingDialog } from "./OnboardingDialog";
import { useAnswer } from "./useAnswer";

type GateState = "loading" | "show" | "hide";

export function OnboardingGate({ enabled, children }: { enabled: boolean; children: ReactNode }) {
  const [state, setState] = useState<GateState>("loading");
  useAnswer(
    api.onboardingStatus,
    (status) => setState(status.seen ? "hide" : "show"),
    () => setState("hide"),
    enabled && state === "loading",
  );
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
