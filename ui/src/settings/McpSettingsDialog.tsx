// "MCP server": the local server's state, its switch, port and bearer
// token, and a client configuration to copy. Every change shows the status
// the back end answers, not the one that was asked for.
import { useEffect, useRef, useState } from "react";
import * as api from "../api";
import type { McpStatus } from "../api";
import { ModalWindow } from "../app/ModalWindow";
import { normaliseError } from "../errors";
import { translate } from "../i18n";
import { AppStore } from "../store";
import { TOKEN_STAND_IN, buildMcpClientSnippet, mcpEndpoint, mcpToken } from "./snippet";

export const COPIED_FOR_MS = 1500;

type Copied = "token" | "config" | null;

export function McpSettingsDialog() {
  const open = AppStore((state) => state.mcpDialogOpen);
  // A fresh window per opening: an answer to an earlier one lands nowhere.
  return open ? <McpSettingsWindow /> : null;
}

// The port text as a port, or null unless it is a whole number 1 to 65535.
export function parsePort(text: string): number | null {
  if (!/^[0-9]+$/.test(text)) return null;
  const port = Number(text);
  return port >= 1 && port <= 65535 ? port : null;
}

function stateText(status: McpStatus): string {
  if (status.running) {
    return translate("mcpSettingsDialog.runningOn", {
      addr: status.boundAddr ?? translate("mcpSettingsDialog.portFallback", { port: status.port }),
    });
  }
  return translate(status.enabled ? "mcpSettingsDialog.enabledNotRunning" : "mcpSettingsDialog.disabled");
}

function useCopyMarker(): [Copied, (kind: "token" | "config", text: string) => void] {
  const [copied, setCopied] = useState<Copied>(null);
  const copySeq = useRef(0);
  const live = useRef(true);
  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
    };
  }, []);
  const copy = (kind: "token" | "config", text: string) => {
    navigator.clipboard.writeText(text).then(
      () => {
        if (!live.current) return;
        const seq = ++copySeq.current;
        setCopied(kind);
        setTimeout(() => {
          if (live.current && copySeq.current === seq) setCopied(null);
        }, COPIED_FOR_MS);
      },
      () => {},
    );
  };
  return [copied, copy];
}

function McpSettingsWindow() {
  const [status, setStatus] = useState<McpStatus | null>(null);
  const [portText, setPortText] = useState("");
  const [revealed, setRevealed] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [copied, copy] = useCopyMarker();
  const live = useRef(true);

  const show = (next: McpStatus) => {
    setStatus(next);
    setPortText(String(next.port));
  };
  const failed = (failure: unknown) => setError(normaliseError(failure).message);

  useEffect(() => {
    live.current = true;
    api.mcpStatus().then(
      (answer) => live.current && show(answer),
      (failure: unknown) => live.current && failed(failure),
    );
    return () => {
      live.current = false;
    };
  }, []);

  const run = async (send: () => Promise<McpStatus>) => {
    setBusy(true);
    setError(null);
    try {
      const answer = await send();
      if (live.current) show(answer);
    } catch (failure) {
      if (live.current) failed(failure);
    }
    if (live.current) setBusy(false);
  };

  const apply = () => {
    if (!status) return;
    const port = parsePort(portText);
    if (port === null) {
      setError(translate("mcpSettingsDialog.portRangeError", { port: portText }));
      return;
    }
    if (port === status.port) return;
    void run(() => api.mcpSetPort(port));
  };

  const endpoint = mcpEndpoint(status);
  const token = mcpToken(status);
  const close = () => AppStore.getState().closeMcpDialog();
  const footer = (
    <button type="button" aria-label="mcp-close" disabled={busy} onClick={close}>
      {translate("common.close")}
    </button>
  );
  return (
    <ModalWindow
      dialog="mcp"
      label="mcp-settings-dialog"
      title={translate("mcpSettingsDialog.title")}
      className="mcp-window"
      footer={footer}
    >
      <p className="form-hint">{translate("mcpSettingsDialog.hint")}</p>
      {error !== null && (
        <p className="dialog-error" role="alert" aria-label="mcp-error">
          {error}
        </p>
      )}
      {status && (
        <>
          <div className="settings-row">
            <span>{translate("mcpSettingsDialog.enabledLabel")}</span>
            <label className="form-check">
              <input
                type="checkbox"
                aria-label="mcp-enabled"
                checked={status.enabled}
                disabled={busy}
                onChange={() => void run(() => api.mcpSetEnabled(!status.enabled))}
              />
              <span aria-label="mcp-state">{stateText(status)}</span>
            </label>
          </div>
          {status.lastError !== null && (
            <p className="dialog-error" role="alert" aria-label="mcp-last-error">
              {status.lastError}
            </p>
          )}
          <div className="settings-row">
            <span>{translate("mcpSettingsDialog.portLabel")}</span>
            <input
              type="number"
              min={1}
              max={65535}
              aria-label="mcp-port"
              value={portText}
              onChange={(event) => setPortText(event.target.value)}
            />
            <button
              type="button"
              aria-label="mcp-apply"
              disabled={busy || portText === String(status.port)}
              onClick={apply}
            >
              {translate("common.apply")}
            </button>
          </div>
          <div className="settings-row">
            <span>{translate("mcpSettingsDialog.bearerTokenLabel")}</span>
            <input
              type={revealed ? "text" : "password"}
              readOnly
              className="mcp-token"
              aria-label="mcp-token"
              value={status.token}
            />
            <div className="settings-row-actions">
              <button type="button" aria-label="mcp-reveal" onClick={() => setRevealed(!revealed)}>
                {translate(revealed ? "mcpSettingsDialog.hide" : "mcpSettingsDialog.show")}
              </button>
              <button type="button" aria-label="mcp-copy-token" onClick={() => copy("token", status.token)}>
                {translate(copied === "token" ? "mcpSettingsDialog.copied" : "mcpSettingsDialog.copy")}
              </button>
              <button
                type="button"
                aria-label="mcp-regenerate"
                disabled={busy}
                onClick={() => void run(api.mcpRegenerateToken)}
              >
                {translate("mcpSettingsDialog.regenerate")}
              </button>
            </div>
          </div>
          <div className="mcp-config-row">
            <span>{translate("mcpSettingsDialog.clientConfigLabel")}</span>
            <pre className="mcp-config" aria-label="mcp-config">
              {buildMcpClientSnippet(endpoint, revealed ? token : TOKEN_STAND_IN)}
            </pre>
            <button
              type="button"
              aria-label="mcp-copy-snippet"
              onClick={() => copy("config", buildMcpClientSnippet(endpoint, token))}
            >
              {translate(copied === "config" ? "mcpSettingsDialog.copied" : "mcpSettingsDialog.copySnippet")}
            </button>
          </div>
        </>
      )}
    </ModalWindow>
  );
}
