// The log bridge: console warnings and errors, uncaught errors and
// unhandled rejections of the page go into the application's log, under the
// target "webview:" and the place in the code that raised them.
import { reportError } from "./analytics";
import { type LogLevel, writeLog } from "./api";
import { textOf } from "./errors";

// One console argument as text: texts as they are, errors as "Name:
// message", anything else as JSON, or as plain text when JSON fails.
function argumentText(value: unknown): string {
  if (typeof value === "string") return value;
  if (value instanceof Error) return `${value.name}: ${value.message}`;
  try {
    const json = JSON.stringify(value);
    if (json !== undefined) return json;
  } catch {
    // a cycle or a BigInt: plain text below
  }
  return textOf(value);
}

const v8Call = /^at (.*?) \((.*):(\d+):(\d+)\)$/;
const v8Anonymous = /^at (.*):(\d+):(\d+)$/;

// Where a record was raised, from a stack taken two calls below the code
// that raised it: "function@file:line:column", or "" when the stack is too
// short. V8 writes "Error" and then "    at fn (file:l:c)" lines, so the
// fourth line is the caller. JavaScriptCore writes "fn@file:l:c" lines
// ("@file:l:c" for an anonymous function, "fn@" alone for code the window
// evaluates) with native frames between them; the third frame that is not
// native is the caller, taken as it stands.
export function locationFromStack(stack: string): string {
  const lines = stack.split("\n");
  if (lines[0]?.startsWith("Error")) {
    const line = lines[3]?.trim();
    if (line === undefined) return "";
    const call = v8Call.exec(line);
    if (call) return `${call[1]}@${call[2]}:${call[3]}:${call[4]}`;
    const anonymous = v8Anonymous.exec(line);
    if (anonymous) return `<anonymous>@${anonymous[1]}:${anonymous[2]}:${anonymous[3]}`;
    return "";
  }
  const frames = lines.filter((line) => line !== "" && !line.endsWith("[native code]"));
  return frames[2] ?? "";
}

// True while a record is on its way: a console call made on that path (by
// the message's own conversion or by a failing bridge) only reaches the
// original console, so logging can never loop.
let sending = false;

// Must be called directly by the function that received the console call
// or the event, never through a helper and never as a tail call: the stack
// taken here has to hold exactly this frame and that one above the caller.
function send(level: LogLevel, message: () => string): void {
  const stack = new Error().stack ?? "";
  sending = true;
  try {
    const location = locationFromStack(stack);
    // Without a known place the log names the target "webview" alone.
    writeLog({ level, message: message(), location: location === "" ? null : location }).catch(() => {});
  } catch {
    // a failing record is dropped
  } finally {
    sending = false;
  }
}

type ConsoleFunction = (...args: unknown[]) => void;

function replace(method: "warn" | "error", level: LogLevel): void {
  const original: ConsoleFunction = console[method].bind(console);
  console[method] = function replaced(...args: unknown[]): void {
    original(...args);
    if (sending) return;
    send(level, () => args.map(argumentText).join(" "));
  };
}

function uncaughtMessage(event: ErrorEvent): string {
  const error: unknown = event.error;
  if (error instanceof Error) return error.message;
  return event.message;
}

function onUncaught(event: ErrorEvent): void {
  const message = `uncaught: ${uncaughtMessage(event)}`;
  const where = event.filename ? `${event.filename}:${event.lineno}:${event.colno}` : "";
  const error: unknown = event.error;
  const stack = error instanceof Error && error.stack ? error.stack : "";
  send(5, () => [message, where, stack].join(" "));
  reportError(message);
}

function onUnhandledRejection(event: PromiseRejectionEvent): void {
  // Made inside the guard: turning the reason into text may log.
  let text = "unhandledrejection: ";
  send(5, () => (text += argumentText(event.reason)));
  reportError(text);
}

let installed = false;

export function installLogBridge(): void {
  if (installed) return;
  installed = true;
  replace("warn", 4);
  replace("error", 5);
  window.addEventListener("error", onUncaught);
  window.addEventListener("unhandledrejection", onUnhandledRejection);
}
