#pragma once

// The JSON-RPC methods of the MCP server: initialize, the initialized
// notification, ping, tools/list and tools/call. Tool calls run on the
// blocking pool; the rest answer at once.

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "app/mcp/tool_error.hpp"
#include "app/mcp/wire.hpp"
#include "core/decode_declare.hpp"
#include "core/json.hpp"

namespace korv {

class BlockingPool;

inline constexpr std::string_view kMcpProtocolVersion = "2025-06-18";
inline constexpr std::string_view kMcpServerName = "korvel";
// The package version, not the application's.
inline constexpr std::string_view kMcpServerVersion = "0.1.0";

namespace rpc_code {
inline constexpr std::int32_t kParseError = -32700;
inline constexpr std::int32_t kInvalidRequest = -32600;
inline constexpr std::int32_t kMethodNotFound = -32601;
inline constexpr std::int32_t kInvalidParams = -32602;
inline constexpr std::int32_t kInternalError = -32603;
}  // namespace rpc_code

struct ToolCallParams {
  std::string name;
  json::Value arguments;
};

inline auto describe(decode::Tag<ToolCallParams>) {
  using R = ToolCallParams;
  return decode::lenient_record("ToolCallParams", decode::field("name", &R::name),
                                decode::field("arguments", &R::arguments, json::Value()));
}

using DispatchOutcome = std::expected<json::Value, RpcError>;
using DispatchDone = std::move_only_function<void(DispatchOutcome)>;

// Answers through `done` exactly once: at once on the calling thread for
// every method but tools/call, whose tool runs on `pool` and answers from
// there when it has returned (also when nobody waits for it any more).
void dispatch_rpc(std::string_view method, json::Value params, const ToolRunner& runner,
                  BlockingPool& pool, DispatchDone done);

// The tools/call result of a tool's outcome, or the JSON-RPC error it maps to.
DispatchOutcome tool_call_result(ToolOutcome outcome);

}  // namespace korv
