// The front end's entry. The log bridge goes in first and the click
// analytics next, so that both see everything that follows; then the
// interface mounts into #root.
import "./styles.css";
import { installClickAnalytics } from "./analytics";
import { mountInterface } from "./mount";
import { installLogBridge } from "./log";

installLogBridge();
installClickAnalytics();
mountInterface(document.getElementById("root")!);
