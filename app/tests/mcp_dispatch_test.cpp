#include "app/mcp/dispatch.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <regex>
#include <stdexcept>
#include <string>

#include "app/jobs.hpp"
#include "app/mcp/catalogue.hpp"
#include "core/json.hpp"

namespace korv::testing {
namespace {

// The answer as the endpoint writes it under id 1.
std::string dispatched(std::string_view method, std::string_view params_json, const ToolRunner& runner) {
  // One pool serves every call in the process and outlives each of them.
  static BlockingPool pool;
  // Empty text stands for absent params and becomes null; anything else has to be valid JSON.
  auto params = params_json.empty() ? json::Value() : *json::parse(params_json);
  // Turns the callback into a blocking result. The callback holds a reference to this local, which
  // works because get() below does not return before the value is set. The dispatcher must answer
  // exactly once: a second answer would throw, and none would hang the test.
  std::promise<DispatchOutcome> answered;
  auto outcome = answered.get_future();
  dispatch_rpc(method, std::move(params), runner, pool,
               [&answered](DispatchOutcome got) { answered.set_value(std::move(got)); });
  DispatchOutcome got = outcome.get();
  const RpcResponse response =
      got ? RpcResponse::success(json::Value(1), std::move(*got)) : RpcResponse::failure(json::Value(1), got.error());
  return *response.to_json();
}

// Runs the given function on every call and ignores the tool name and arguments, so a case can
// also throw from inside the tool.
ToolRunner answering(std::function<ToolOutcome()> outcome) {
  return [outcome = std::move(outcome)](const std::string&, json::Value) { return outcome(); };
}

// Returns a value after recording the failure, so the dispatch still completes and the waiting
// helper is released.
const ToolRunner unused = answering([]() -> ToolOutcome { ADD_FAILURE() << "no tool runs"; return json::Value(); });

std::string result_of(std::string_view inner) { return R"({"jsonrpc":"2.0","id":1,"result":)" + std::string(inner) + "}"; }
std::string error_of(int code, std::string_view message) {
  return R"({"jsonrpc":"2.0","id":1,"error":{"code":)" + std::to_string(code) + R"(,"message":)" +
         json::debug_string(message) + "}}";
}

TEST(Dispatch, LifecycleAndListingMethods) {
  const std::string initialized =
      R"({"capabilities":{"tools":{"listChanged":false}},"protocolVersion":"2025-06-18","serverInfo":{"name":"korvel","version":"0.1.0"}})";
  struct Case {
    std::string_view method;
    std::string_view params;
    std::string expected;
  };
  // Method names match exactly, so a capital letter or a trailing space makes them unknown. The
  // requested protocol version does not change the answer, and ping ignores its params.
  const Case cases[] = {
      {"initialize", "", result_of(initialized)},
      {"initialize", R"({"protocolVersion":"1999-01-01","capabilities":{}})", result_of(initialized)},
      {"ping", "[1]", result_of("{}")},
      {"notifications/initialized", "", result_of("null")},
      {"Ping", "", error_of(-32601, "unknown method: Ping")},
      {"ping ", "", error_of(-32601, "unknown method: ping ")},
      {"resources/list", "", error_of(-32601, "unknown method: resources/list")},
  };
  for (const Case& c : cases) EXPECT_EQ(dispatched(c.method, c.params, unused), c.expected) << c.method;

  // The expected list comes from tools_list() itself, so only the wrapping and the ignored cursor
  // are tested here.
  json::Value tools = json::Value::object();
  tools["tools"] = tools_list();
  EXPECT_EQ(dispatched("tools/list", R"({"cursor":"x"})", unused), result_of(json::to_text(tools)));
}

TEST(Dispatch, ToolCallParams) {
  struct Case {
    std::string_view params;
    std::string expected;
  };
  // Params may also come as an array by position, which is why [] fails on its length and not on a
  // missing name.
  const Case refused[] = {
      {"", error_of(-32602, "tools/call params: invalid type: null, expected struct ToolCallParams")},
      {"{}", error_of(-32602, "tools/call params: missing field `name`")},
      {R"({"name":"a","name":"b"})", error_of(-32602, "tools/call params: duplicate field `name`")},
      {"[]", error_of(-32602, "tools/call params: invalid length 0, expected struct ToolCallParams with 2 elements")},
  };
  for (const Case& c : refused) EXPECT_EQ(dispatched("tools/call", c.params, unused), c.expected) << c.params;

  // The runner sees the name and the arguments value, null when left out.
  std::string seen;
  ToolRunner recording = [&seen](const std::string& name, json::Value arguments) -> ToolOutcome {
    seen = name + " " + json::to_text(arguments);
    return json::Value::object();
  };
  const std::pair<std::string_view, std::string_view> given[] = {
      {R"({"name":"list_layers"})", "list_layers null"},
      {R"({"name":"layer_bbox","arguments":{"layerId":3},"other":1})", R"(layer_bbox {"layerId":3})"},
      {R"(["layer_bbox",{"layerId":3}])", R"(layer_bbox {"layerId":3})"},
  };
  for (const auto& [params, expected] : given) {
    dispatched("tools/call", params, recording);
    EXPECT_EQ(seen, expected) << params;
  }
}

TEST(Dispatch, ToolOutcomesBecomeResultsOrErrors) {
  struct Case {
    std::string_view label;
    std::function<ToolOutcome()> outcome;
    std::string expected;
  };
  // Only an object is repeated as structuredContent; an array or null appears as text alone. A
  // tool that ran and failed still gives a result, with isError true and its message unquoted,
  // while an unknown tool or bad arguments become JSON-RPC errors.
  const Case cases[] = {
      {"object", [] { return *json::parse(R"({"a":1})"); },
       result_of(R"({"content":[{"text":"{\"a\":1}","type":"text"}],"isError":false,"structuredContent":{"a":1}})")},
      {"array", [] { return *json::parse("[1,2]"); },
       result_of(R"({"content":[{"text":"[1,2]","type":"text"}],"isError":false})")},
      {"null", [] { return json::Value(); }, result_of(R"({"content":[{"text":"null","type":"text"}],"isError":false})")},
      {"failed", [] { return ToolOutcome(std::unexpected(ToolError::failed("x"))); },
       result_of(R"({"content":[{"text":"x","type":"text"}],"isError":true})")},
      {"app failed", [] { return ToolOutcome(std::unexpected(ToolError::app_failed("core: no"))); },
       result_of(R"({"content":[{"text":"core: no","type":"text"}],"isError":true})")},
      {"unknown", [] { return ToolOutcome(std::unexpected(ToolError::unknown_tool("q"))); },
       error_of(-32601, "unknown tool: q")},
      {"invalid", [] { return ToolOutcome(std::unexpected(ToolError::invalid_arguments("m"))); }, error_of(-32602, "m")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(dispatched("tools/call", R"({"name":"t"})", answering(c.outcome)), c.expected) << c.label;
  }
}

TEST(Dispatch, AToolThatThrowsIsAnInternalErrorNamingItsTask) {
  const std::string with_text =
      dispatched("tools/call", R"({"name":"t"})", answering([]() -> ToolOutcome { throw std::runtime_error("boom"); }));
  // A pattern is used because the task number varies. The message is quoted inside a JSON string,
  // so its quotes arrive with backslashes.
  EXPECT_TRUE(std::regex_match(
      with_text, std::regex(R"(\{"jsonrpc":"2.0","id":1,"error":\{"code":-32603,"message":"tool task panicked: task [0-9]+ panicked with message \\"boom\\""\}\})")))
      << with_text;
  // An int carries no message, so the text has to end after "panicked".
  const std::string without_text =
      dispatched("tools/call", R"({"name":"t"})", answering([]() -> ToolOutcome { throw 5; }));
  EXPECT_TRUE(std::regex_match(
      without_text, std::regex(R"(\{"jsonrpc":"2.0","id":1,"error":\{"code":-32603,"message":"tool task panicked: task [0-9]+ panicked"\}\})")))
      << without_text;
}

}  // namespace
}  // namespace korv::testing
