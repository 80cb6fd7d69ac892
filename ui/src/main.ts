// The front end's entry. The log bridge goes in first and the click
// analytics next, so that both see everything that follows; the
// application root mounts into #root once the start sequence exists, and
// until then the entry page's timer says that nothing rendered.
import "./styles.css";
import { installClickAnalytics } from "./analytics";
import { installLogBridge } from "./log";

installLogBridge();
installClickAnalytics();
