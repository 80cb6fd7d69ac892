export { AppRoot } from "./AppRoot";
export { AppShell } from "./AppShell";
export { AppView } from "./AppView";
export { OnboardingDialog } from "./OnboardingDialog";
export { OnboardingGate } from "./OnboardingGate";
export { TosGate } from "./TosGate";
