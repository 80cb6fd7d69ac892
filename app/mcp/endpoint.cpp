/*
 * Turns the body of one POST into an HTTP answer and holds the header checks that guard the
 * server. The handler checks the token, decodes the request, checks the version and passes the
 * method to dispatch_rpc, and the first step that fails answers and ends the request. On the last
 * path the callback and the id move into a closure, because a tool call answers later from a pool
 * thread. The Host and Origin check is a separate function that handle_mcp_post doesn't call.
 */
#include "app/mcp/endpoint.hpp"

#include <algorithm>
#include <cctype>
#include <utility>

#include "app/jobs.hpp"
#include "app/mcp/dispatch.hpp"
#include "core/decode.hpp"

namespace korv {
namespace {

constexpr std::string_view kBearer = "Bearer ";

// Texts of different length compare unequal. The casts are needed because tolower is undefined for
// negative char values other than EOF.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && equals_ignoring_case(text.substr(0, prefix.size()), prefix);
}

// Empty text is refused, so an origin that ends in a bare colon doesn't pass as having a port.
bool all_digits(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

// http or https, a loopback host, any port, nothing else.
bool is_loopback_origin(std::string_view origin) {
  if (starts_with_ignoring_case(origin, "http://")) {
    origin.remove_prefix(7);
  } else if (starts_with_ignoring_case(origin, "https://")) {
    origin.remove_prefix(8);
  } else {
    return false;
  }
  std::string_view host = origin;
  std::string_view rest;
  // An IPv6 host contains colons itself, so its port is looked for after the bracket: "[::1]:8080"
  // splits into "[::1]" and ":8080".
  if (origin.starts_with('[')) {
    const auto close = origin.find(']');
    if (close == std::string_view::npos) return false;
    host = origin.substr(0, close + 1);
    rest = origin.substr(close + 1);
  } else if (const auto colon = origin.find(':'); colon != std::string_view::npos) {
    host = origin.substr(0, colon);
    rest = origin.substr(colon);
  }
  // A path is refused either here or by the host comparison: "localhost:3000/x" leaves ":3000/x",
  // which isn't all digits, and "localhost/" stays whole as a host that matches nothing.
  if (!rest.empty() && !(rest.starts_with(':') && all_digits(rest.substr(1)))) return false;
  return host == "127.0.0.1" || host == "[::1]" || equals_ignoring_case(host, "localhost");
}

HttpAnswer rpc_failure(json::Value id, std::int32_t code, std::string message) {
  return RpcResponse::failure(std::move(id), RpcError{code, std::move(message), std::nullopt}).into_response();
}

}  // namespace

bool bearer_authorised(std::optional<std::string_view> authorization, std::string_view token) {
  if (!authorization) return false;
  const std::string_view value = *authorization;
  const bool visible = std::ranges::all_of(value, [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return (byte >= 0x20 && byte <= 0x7E) || byte == '\t';
  });
  // The scheme must match in case and be followed by one space; "bearer " is refused.
  if (!visible || !value.starts_with(kBearer)) return false;
  const std::string_view presented = value.substr(kBearer.size());
  // Equal sizes keep the indexing of both texts in range in the loop below.
  if (presented.size() != token.size()) return false;
  // Every byte is looked at whatever the earlier ones held: the barrier keeps
  // the compiler from turning the loop into an early exit.
  unsigned char difference = 0;
  for (std::size_t index = 0; index < token.size(); ++index) {
    // XOR gives zero only for equal bytes, and OR keeps any bit once set, so a single mismatch
    // leaves the total non-zero.
    difference |= static_cast<unsigned char>(presented[index] ^ token[index]);
    asm volatile("" : "+r"(difference));
  }
  return difference == 0;
}

// The id is null because this answer is made before the body is decoded.
HttpAnswer unauthorized_answer() {
  json::Value body = json::Value::object();
  body["error"]["code"] = rpc_code::kInvalidRequest;
  body["error"]["message"] = "unauthorized";
  body["id"] = nullptr;
  body["jsonrpc"] = "2.0";
  return HttpAnswer{401, "application/json", json::to_text(body), {{"WWW-Authenticate", "Bearer realm=\"mcp\""}}};
}

std::optional<std::string_view> forged_origin_refusal(std::span<const std::string_view> hosts,
                                                      std::span<const std::string_view> origins,
                                                      std::uint16_t port) {
  const std::string port_text = ":" + std::to_string(port);
  // Exactly one Host header must be present, and it must name the port: with port 8080,
  // "localhost:8080" passes, but "localhost" and "[::1]:8080" don't.
  const bool host_ok = hosts.size() == 1 && (equals_ignoring_case(hosts[0], "127.0.0.1" + port_text) ||
                                             equals_ignoring_case(hosts[0], "localhost" + port_text));
  if (!host_ok) return "forbidden: invalid Host header";
  // An empty list passes, so a client that sends no Origin is accepted; with several, each must be
  // loopback.
  if (!std::ranges::all_of(origins, is_loopback_origin)) return "forbidden: invalid Origin header";
  return std::nullopt;
}

void handle_mcp_post(const McpServerState& state, std::optional<std::string_view> authorization,
                     std::string_view body, AnswerDone done) {
  // This comes first, so an unauthorised body is never parsed.
  if (!bearer_authorised(authorization, state.token)) {
    done(unauthorized_answer());
    return;
  }
  auto request = decode::from_json<RpcRequest>(body);
  if (!request) {
    // The id is null here, since no request was decoded to take it from.
    done(rpc_failure(json::Value(), rpc_code::kParseError, "parse error: " + request.error().display()));
    return;
  }
  // Must be read before the next line moves the id out; afterwards a null id could not be told
  // from a missing one.
  const bool notification = !request->id.has_value();
  json::Value id = std::move(request->id).value_or(json::Value());
  if (request->jsonrpc != "2.0") {
    HttpAnswer answer = rpc_failure(std::move(id), rpc_code::kInvalidRequest, "jsonrpc must be \"2.0\"");
    // A notification is refused by status; the body still says why.
    if (notification) answer.status = 400;
    done(std::move(answer));
    return;
  }
  dispatch_rpc(request->method, std::move(request->params), state.runner, *state.blocking,
               [done = std::move(done), id = std::move(id), notification](DispatchOutcome outcome) mutable {
                 // The method has still run, but its result or error is dropped and the client
                 // gets 202 with an empty body.
                 if (notification) {
                   done(HttpAnswer{202, "", "", {}});
                 } else if (outcome) {
                   done(RpcResponse::success(std::move(id), std::move(*outcome)).into_response());
                 } else {
                   done(RpcResponse::failure(std::move(id), std::move(outcome.error())).into_response());
                 }
               });
}

}  // namespace korv
