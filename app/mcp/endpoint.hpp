#pragma once

// POST /mcp: the bearer check, the JSON-RPC request, the version check and
// the answer of the dispatcher, as an HTTP answer. Also the checks the HTTP
// layer makes on every request head before routing it.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/mcp/tool_error.hpp"
#include "app/mcp/wire.hpp"
#include "core/decode_declare.hpp"
#include "core/json.hpp"

namespace korv {

class BlockingPool;

// What every request of one running server shares.
struct McpServerState {
  // The token when the server started; a new one needs a restart.
  std::string token;
  ToolRunner runner;
  // Runs the tool calls; it outlives every server (the manager holds it).
  BlockingPool* blocking = nullptr;
};

struct RpcRequest {
  // Must be "2.0"; absent or null is refused after decoding.
  std::optional<std::string> jsonrpc;
  // Absent or null: a notification.
  std::optional<json::Value> id;
  std::string method;
  json::Value params;
};

inline auto describe(decode::Tag<RpcRequest>) {
  using R = RpcRequest;
  return decode::lenient_record("RpcRequest", decode::field("jsonrpc", &R::jsonrpc),
                                decode::field("id", &R::id), decode::field("method", &R::method),
                                decode::field("params", &R::params, json::Value()));
}

using AnswerDone = std::move_only_function<void(HttpAnswer)>;

// Answers through `done` once the method has finished (a tool call on the
// blocking pool first). `authorization` is the first such header, as sent.
void handle_mcp_post(const McpServerState& state, std::optional<std::string_view> authorization,
                     std::string_view body, AnswerDone done);

// "Bearer " and exactly the token, compared in constant time.
bool bearer_authorised(std::optional<std::string_view> authorization, std::string_view token);

// 401 with WWW-Authenticate, whatever the body held.
HttpAnswer unauthorized_answer();

// A page of another site must not reach the loopback server through a
// browser: the text of the 403 for a Host other than this server's loopback
// address, or an Origin that is not loopback; none when the head passes.
std::optional<std::string_view> forged_origin_refusal(std::span<const std::string_view> hosts,
                                                      std::span<const std::string_view> origins,
                                                      std::uint16_t port);

}  // namespace korv
