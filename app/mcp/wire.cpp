/*
 * Turns RPC responses and the status snapshot into JSON text, and that text into an HTTP answer. A
 * response goes from success or failure through to_json, where guarded turns exceptions into error
 * values, and on to http_answer.
 */
#include "app/mcp/wire.hpp"

#include <exception>
#include <utility>

namespace korv {
namespace {

// The writer itself cannot refuse a value; what can fail is growing the
// text, and that must not leave this module as an exception.
template <class Write>
std::expected<std::string, json::Error> guarded(Write&& write) {
  try {
    return write();
  } catch (const std::exception& failure) {
    return std::unexpected(json::Error{failure.what(), std::nullopt});
  }
}

void write_error(json::Writer& writer, const RpcError& error) {
  writer.begin_object();
  writer.key("code").i64(error.code);
  writer.key("message").string(error.message);
  if (error.data) {
    writer.key("data");
    json::write_value(writer, *error.data);
  }
  writer.end_object();
}

}  // namespace

// The initialisers follow member order; jsonrpc is static and takes no place among them.
RpcResponse RpcResponse::success(json::Value id, json::Value result) {
  return RpcResponse{std::move(id), std::move(result), std::nullopt};
}

RpcResponse RpcResponse::failure(json::Value id, RpcError error) {
  return RpcResponse{std::move(id), std::nullopt, std::move(error)};
}

std::expected<std::string, json::Error> RpcResponse::to_json() const {
  return guarded([this] {
    std::string out;
    json::Writer writer(out);
    writer.begin_object();
    writer.key("jsonrpc").string(jsonrpc);
    writer.key("id");
    json::write_value(writer, id);
    // Tests presence, not content: a result holding JSON null is still written, as "result":null.
    if (result) {
      writer.key("result");
      json::write_value(writer, *result);
    }
    if (error) {
      writer.key("error");
      write_error(writer, *error);
    }
    writer.end_object();
    return out;
  });
}

HttpAnswer RpcResponse::into_response() const { return http_answer(to_json()); }

// The status tells only whether the text could be written, so a response carrying an RpcError
// still goes out as 200.
HttpAnswer http_answer(std::expected<std::string, json::Error> written) {
  if (!written) return {500, "text/plain; charset=utf-8", written.error().display()};
  return {200, "application/json", std::move(*written)};
}

std::expected<std::string, json::Error> McpStatus::serialize() const {
  return guarded([this] { return decode::to_json(*this); });
}

}  // namespace korv
