// The front end's entry. The application root mounts into #root once the
// start sequence exists; until then nothing mounts, and the entry page's
// timer says so.
import "./styles.css";
