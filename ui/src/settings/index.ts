export { AppSettingsDialog } from "./AppSettingsDialog";
export { COPIED_FOR_MS, McpSettingsDialog, parsePort } from "./McpSettingsDialog";
export { TOKEN_STAND_IN, buildMcpClientSnippet, mcpEndpoint, mcpToken } from "./snippet";
