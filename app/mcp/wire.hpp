#pragma once

// What the MCP server writes for others to read: the JSON-RPC answer of the
// endpoint and the status snapshot of the MCP commands. No HTTP library
// here; the server turns an HttpAnswer into its own response type.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/decode.hpp"
#include "core/json.hpp"

namespace korv {

// A plain HTTP answer: status, content type (none when empty), body and
// any further headers.
struct HttpAnswer {
  std::uint16_t status = 200;
  std::string content_type;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;

  friend bool operator==(const HttpAnswer&, const HttpAnswer&) = default;
};

struct RpcError {
  std::int32_t code = 0;
  std::string message;
  std::optional<json::Value> data;
};

// One JSON-RPC 2.0 response; the ones the server builds carry exactly one of
// `result` and `error`. Written as jsonrpc, id, then result or error, each of
// the two only when present.
struct RpcResponse {
  static constexpr std::string_view jsonrpc = "2.0";
  // Echoed in its own JSON type; null when the request gave none to echo.
  json::Value id;
  std::optional<json::Value> result;
  std::optional<RpcError> error;

  static RpcResponse success(json::Value id, json::Value result);
  static RpcResponse failure(json::Value id, RpcError error);

  // Compact JSON text, or the writer's failure.
  std::expected<std::string, json::Error> to_json() const;
  // 200 "application/json" with the text; a write failure is 500
  // "text/plain; charset=utf-8" with the writer's message.
  HttpAnswer into_response() const;
};

// The HTTP answer for a written response or its write failure.
HttpAnswer http_answer(std::expected<std::string, json::Error> written);

// A snapshot of the MCP server for the front end. `running` holds exactly
// when `bound_addr` is set; `port` is the setting, not the bound port.
struct McpStatus {
  bool enabled = true;
  bool running = false;
  std::uint16_t port = 39200;
  // "http://127.0.0.1:39200/mcp" while listening.
  std::optional<std::string> bound_addr;
  // In full, so the user can copy it into an assistant's configuration.
  std::string token;
  std::optional<std::string> last_error;

  // Compact JSON with all six members, absent ones as null.
  std::expected<std::string, json::Error> serialize() const;
};

inline auto describe(decode::Tag<McpStatus>) {
  using R = McpStatus;
  return decode::strict_record(
      "McpStatus", decode::field("enabled", &R::enabled), decode::field("running", &R::running),
      decode::field("port", &R::port), decode::field("boundAddr", &R::bound_addr),
      decode::field("token", &R::token), decode::field("lastError", &R::last_error));
}

}  // namespace korv
