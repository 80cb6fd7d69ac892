// What loadClient() puts on a page as window.korvClient: the front end's
// own modules, so that tests call the real wrappers in the browser.
import "maplibre-gl/dist/maplibre-gl.css";
import "../../src/styles.css";

export * as analytics from "../../src/analytics";
export * as api from "../../src/api";
export * as errors from "../../src/errors";
export * as i18n from "../../src/i18n";
export * as jobs from "../../src/jobs";
export * as log from "../../src/log";
export * as map from "../../src/map";
export * as maplibre from "maplibre-gl";
export * as mapStyle from "../../src/map/style";
export * as mapSync from "../../src/map/sync";
export { mountMapView } from "./map_page";
export * as mount from "../../src/mount";
export * as store from "../../src/store";

declare global {
  interface Window {
    korvClient: typeof import("./client");
  }
}
