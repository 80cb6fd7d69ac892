// The client configuration an MCP client is given to reach this program's
// server, and the endpoint and token it holds for a known status.
import type { McpStatus } from "../api";

export const TOKEN_STAND_IN = "<token>";

export function buildMcpClientSnippet(url: string, token: string): string {
  const config = { mcpServers: { korvel: { url, headers: { Authorization: `Bearer ${token}` } } } };
  return JSON.stringify(config, null, 2);
}

// The running server's address, else the one its port will have.
export function mcpEndpoint(status: McpStatus | null): string {
  return status?.boundAddr ?? `http://127.0.0.1:${status ? String(status.port) : "?"}/mcp`;
}

export function mcpToken(status: McpStatus | null): string {
  return status && status.token !== "" ? status.token : TOKEN_STAND_IN;
}
