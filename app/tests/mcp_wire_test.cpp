/*
 * Pins the exact JSON text of RPC replies and of the server status, down to member order, null
 * members and escapes. Both tests walk a table of named cases and compare serialized values with
 * literals. The reply test also checks the same text wrapped as an HTTP answer; the status test
 * swaps a freshly generated token for a fixed mark, then parses the text again to check the port's
 * type.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "app/mcp/token.hpp"
#include "app/mcp/wire.hpp"
#include "core/json.hpp"

namespace korv::testing {
namespace {

using json::Value;

// Members are assigned one at a time, so a key listed twice keeps its later value.
Value object_with(std::initializer_list<std::pair<std::string, Value>> members) {
  Value out = Value::object();
  for (const auto& [key, member] : members) out[key] = member;
  return out;
}

TEST(McpWire, RpcResponseTexts) {
  struct Case {
    const char* name;
    RpcResponse response;
    std::string_view text;
  };
  // The id is echoed as given, whatever its JSON type. The largest unsigned one would come out
  // rounded if it passed through a double. Result members sort by byte value, so B (0x42) precedes
  // a (0x61), while the envelope keeps jsonrpc ahead of id.
  const Case cases[] = {
      {"success", RpcResponse::success(Value(std::uint64_t{1}), Value::object()),
       R"({"jsonrpc":"2.0","id":1,"result":{}})"},
      {"failure without an id", RpcResponse::failure(Value(nullptr), {-32601, "unknown method: x"}),
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32601,"message":"unknown method: x"}})"},
      {"string id", RpcResponse::success(Value("a"), Value(true)),
       R"({"jsonrpc":"2.0","id":"a","result":true})"},
      {"largest unsigned id",
       RpcResponse::success(Value(std::numeric_limits<std::uint64_t>::max()), Value(nullptr)),
       R"({"jsonrpc":"2.0","id":18446744073709551615,"result":null})"},
      {"negative id", RpcResponse::success(Value(std::int64_t{-7}), Value(nullptr)),
       R"({"jsonrpc":"2.0","id":-7,"result":null})"},
      {"object id",
       RpcResponse::success(object_with({{"k", Value::array({std::uint64_t{1}})}}), Value(nullptr)),
       R"({"jsonrpc":"2.0","id":{"k":[1]},"result":null})"},
      {"fractional id", RpcResponse::success(Value(1.5), Value(nullptr)),
       R"({"jsonrpc":"2.0","id":1.5,"result":null})"},
      {"result members in byte order",
       RpcResponse::success(Value(std::uint64_t{2}), object_with({{"b", Value(std::uint64_t{1})},
                                                                  {"a", Value(std::uint64_t{2})},
                                                                  {"B", Value(std::uint64_t{3})}})),
       R"({"jsonrpc":"2.0","id":2,"result":{"B":3,"a":2,"b":1}})"},
      {"error data after the message",
       RpcResponse::failure(Value(std::uint64_t{3}),
                            {-32602, "bad", object_with({{"field", Value("n")}})}),
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-32602,"message":"bad","data":{"field":"n"}}})"},
      {"escapes in the message",
       RpcResponse::failure(Value(std::uint64_t{4}), {-32603, "say \"hi\"\nthen\x1f"}),
       R"({"jsonrpc":"2.0","id":4,"error":{"code":-32603,"message":"say \"hi\"\nthen\u001f"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.response.to_json(), c.text);
    // Failures are answered with HTTP 200 too, the error travelling in the body; the 500 below is
    // for a reply that could not be written.
    EXPECT_EQ(c.response.into_response(),
              (HttpAnswer{200, "application/json", std::string(c.text)}));
  }

  // A failed write becomes a plain-text 500 carrying the writer's message.
  EXPECT_EQ(http_answer(std::unexpected(json::Error{"out of memory", std::nullopt})),
            (HttpAnswer{500, "text/plain; charset=utf-8", "out of memory"}));
}

TEST(McpWire, StatusTexts) {
  // The real token is masked before any comparison, so a failure shows "<t>".
  const std::string token = generate_token();
  // The token must not be empty: an empty search string is found at every position, so the loop
  // would never end.
  auto masked = [&token](std::string text) {
    for (auto at = text.find(token); at != std::string::npos; at = text.find(token, at)) {
      text.replace(at, token.size(), "<t>");
    }
    return text;
  };

  struct Case {
    const char* name;
    McpStatus status;
    std::string_view text;
  };
  // A configured port of 0 stays 0 in the text even while the bound address shows 45123. The
  // failed bind needs the json raw-string delimiter because its message ends in a parenthesis and
  // a quote, which would close a plain raw string early.
  const Case cases[] = {
      {"stopped",
       {true, false, 39200, std::nullopt, token, std::nullopt},
       R"({"enabled":true,"running":false,"port":39200,"boundAddr":null,"token":"<t>","lastError":null})"},
      {"running on a port the system chose",
       {true, true, 0, "http://127.0.0.1:45123/mcp", token, std::nullopt},
       R"({"enabled":true,"running":true,"port":0,"boundAddr":"http://127.0.0.1:45123/mcp","token":"<t>","lastError":null})"},
      {"disabled after a failed bind",
       {false, false, 39200, std::nullopt, token,
        "bind 39200: Address already in use (os error 98)"},
       R"json({"enabled":false,"running":false,"port":39200,"boundAddr":null,"token":"<t>","lastError":"bind 39200: Address already in use (os error 98)"})json"},
      {"highest port",
       {true, true, 65535, "http://127.0.0.1:65535/mcp", token, std::nullopt},
       R"({"enabled":true,"running":true,"port":65535,"boundAddr":"http://127.0.0.1:65535/mcp","token":"<t>","lastError":null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto text = c.status.serialize();
    // Must stop here on a failed write, since *text may only be read when it holds a value.
    ASSERT_TRUE(text.has_value()) << text.error().display();
    EXPECT_EQ(masked(*text), c.text);
    // The port stays a JSON integer, never a string.
    const auto parsed = json::parse(*text);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_TRUE(parsed->at("port").is_number_unsigned());
  }
}

}  // namespace
}  // namespace korv::testing
