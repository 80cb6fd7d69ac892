// The command client: the bridge, one wrapper per back-end command, the
// shell's own operations and the records they carry. Every other part of
// the front end reaches the back end through this module.
export * from "./bridge";
export * from "./commands";
export * from "./shell";
export * from "./types";
