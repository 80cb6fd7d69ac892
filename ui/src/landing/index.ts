export { LandingScreen, folderName } from "./LandingScreen";
export { newProjectFlow, openProjectFlow, pickFolder, setAddSensorDataFlow } from "./newProjectFlow";
