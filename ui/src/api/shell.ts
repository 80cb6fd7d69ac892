// What the window shell itself offers: file dialogs, the file manager,
// event subscriptions, the program's version, process exit and the log.
// The shell's own operation names stand here and nowhere else.
import { type BridgeEvent, invokeCommand, registerCallback, unregisterCallback } from "./bridge";

export interface FileFilter {
  name: string;
  extensions: string[];
}

export interface OpenDialogOptions {
  directory?: boolean;
  multiple?: boolean;
  filters?: FileFilter[];
}

// One path, a list of paths (when several were allowed), or null when the
// user cancelled.
export function openDialog(options: OpenDialogOptions = {}): Promise<string | string[] | null> {
  return invokeCommand("plugin:dialog|open", {
    options: {
      directory: options.directory ?? false,
      multiple: options.multiple ?? false,
      filters: options.filters ?? [],
    },
  });
}

export interface SaveDialogOptions {
  defaultPath?: string;
  filters?: FileFilter[];
}

export function saveDialog(options: SaveDialogOptions = {}): Promise<string | null> {
  return invokeCommand("plugin:dialog|save", {
    options: { defaultPath: options.defaultPath ?? null, filters: options.filters ?? [] },
  });
}

export function revealItemInDir(paths: string | string[]): Promise<void> {
  return invokeCommand("plugin:opener|reveal_item_in_dir", { paths: Array.isArray(paths) ? paths : [paths] });
}

export function exitProcess(code = 0): Promise<void> {
  return invokeCommand("plugin:process|exit", { code });
}

export function appVersion(): Promise<string> {
  return invokeCommand("plugin:app|version");
}

export type Unsubscribe = () => Promise<void>;

// Subscribes `handler` to a back-end event for every window. The returned
// function removes the handler at once and then drops the subscription.
export async function listen<P>(event: string, handler: (event: BridgeEvent<P>) => void): Promise<Unsubscribe> {
  const callback = registerCallback(handler as (event: BridgeEvent) => void);
  let eventId: number;
  try {
    eventId = await invokeCommand<number>("plugin:event|listen", { event, target: { kind: "Any" }, handler: callback });
  } catch (error) {
    unregisterCallback(callback);
    throw error;
  }
  return () => {
    unregisterCallback(callback);
    return invokeCommand("plugin:event|unlisten", { event, eventId });
  };
}

// 1 trace, 2 debug, 3 info, 4 warn, 5 error.
export type LogLevel = 1 | 2 | 3 | 4 | 5;

export interface LogRecord {
  level: LogLevel;
  message: string;
  location: string | null;
  file?: string | null;
  line?: number | null;
  keyValues?: Record<string, string> | null;
}

export function writeLog(record: LogRecord): Promise<void> {
  return invokeCommand("plugin:log|log", {
    level: record.level,
    message: record.message,
    location: record.location,
    file: record.file ?? null,
    line: record.line ?? null,
    keyValues: record.keyValues ?? null,
  });
}
