/*
 * Exercises the HTTP endpoint over real sockets, from raw request bytes to exact reply bodies.
 * Each test gets its own server with a fresh token. The cases together fix the order of the
 * checks: Host and Origin come first, then path, method and body size, then the bearer token, and
 * only then is the JSON decoded and dispatched. Other tests cover notifications, the 100-continue
 * exchange and connection reuse.
 */
#include "app/mcp/endpoint.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "app/jobs.hpp"
#include "app/mcp/server.hpp"
#include "app/mcp/token.hpp"
#include "app/tests/mcp_testing.hpp"

namespace korv::testing {
namespace {

// The members stand in a different order from the other error answers, and the test compares
// bytes, so the order matters.
constexpr std::string_view kUnauthorized = R"({"error":{"code":-32600,"message":"unauthorized"},"id":null,"jsonrpc":"2.0"})";

// One server on a free port, tools answering with their name.
class McpEndpoint : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 lets the system pick a free port, so the real number is known only after the start.
    // The state carries a pointer to the fixture's blocking pool.
    auto started = RunningServer::start(io, 0, McpServerState{token, tool.runner(), &runtime.blocking});
    ASSERT_TRUE(started) << started.error();
    server = std::move(*started);
    port = server->port();
  }

  std::string host() const { return "127.0.0.1:" + std::to_string(port); }
  // A failed exchange gives an empty body, so the caller's comparison fails without a separate
  // check.
  std::string answer_body(std::string_view body) { return rpc(port, token, body).value_or(HttpReply{}).body; }

  // Members are destroyed in reverse order, so the server goes before the token, tool, I/O and
  // pool it was started with. Keep it declared after them.
  Runtime runtime;
  McpIo io;
  LatchedTool tool;
  const std::string token = generate_token();
  std::unique_ptr<RunningServer> server;
  std::uint16_t port = 0;
};

TEST_F(McpEndpoint, RouterLimitsAndBodyChecks) {
  struct Case {
    std::string label;
    std::string request;
    int status;
    std::string body;
  };
  const std::string head = "Host: " + host() + "\r\n";
  const std::string big(2'097'153, ' ');
  const std::string pinged = R"({"jsonrpc":"2.0","id":1,"result":{}})";
  // Padding with spaces brings the body to exactly 2,097,152 bytes. Whitespace after the JSON
  // value is legal, so the ping is still answered, while one byte more is refused above.
  std::string exact = ping_body();
  exact += std::string(2'097'152 - exact.size(), ' ');
  std::string chunked_big = "POST /mcp HTTP/1.1\r\n" + head + "Transfer-Encoding: chunked\r\n\r\n";
  // Each chunk is hexadecimal 100000, or 1,048,576 bytes, so the three together exceed the limit.
  // No Content-Length announces this, so the server has to count what it reads.
  for (int chunk = 0; chunk < 3; ++chunk) chunked_big += "100000\r\n" + std::string(0x100000, ' ') + "\r\n";
  chunked_big += "0\r\n\r\n";
  // The oversized posts without a token get 413 and not 401, which shows that the size is checked
  // before the bearer. In the last row C3 opens a two-byte sequence that 28 cannot continue, hence
  // one invalid byte at index 0.
  const Case cases[] = {
      {"GET", "GET /mcp HTTP/1.1\r\n" + head + "\r\n", 405, ""},
      {"other path", mcp_post(port, token, ping_body()).replace(5, 4, "/other"), 404, ""},
      {"too long, no token", mcp_post(port, std::nullopt, big), 413,
       "Failed to buffer the request body: length limit exceeded"},
      {"too long", mcp_post(port, token, big), 413, "Failed to buffer the request body: length limit exceeded"},
      {"too long, chunked", chunked_big, 413, "Failed to buffer the request body: length limit exceeded"},
      {"exactly the limit", mcp_post(port, token, exact), 200, pinged},
      {"not UTF-8", mcp_post(port, token, "\xC3\x28"), 400,
       "Request body didn't contain valid UTF-8: invalid utf-8 sequence of 1 bytes from index 0"},
  };
  for (const Case& c : cases) {
    auto reply = http_exchange(port, c.request);
    ASSERT_TRUE(reply) << c.label;
    EXPECT_EQ(reply->status, c.status) << c.label;
    EXPECT_EQ(reply->body, c.body) << c.label;
    if (c.status == 405) {
      EXPECT_EQ(reply->header("Allow"), "POST");
    }
    if (c.status == 413 || c.status == 400) {
      EXPECT_EQ(reply->header("Content-Type"), "text/plain; charset=utf-8");
    }
  }
}

TEST_F(McpEndpoint, ExpectContinueGetsAHundredFirst) {
  std::string body = ping_body(5);
  body += std::string(1'500'000, ' ');
  RawConnection connection(port);
  // Sends only the head, with the 17 characters of "Content-Length: 0" replaced by the real
  // length. The position comes from a post without the Expect header, so it fits only while
  // mcp_post writes extra headers after Content-Length.
  ASSERT_TRUE(connection.send(mcp_post(port, token, "", "Expect: 100-continue\r\n")
                                  .replace(mcp_post(port, token, "").find("Content-Length: 0"), 17,
                                           "Content-Length: " + std::to_string(body.size()))));
  // The interim reply has to arrive before any of the body is sent.
  auto proceed = connection.read_reply();
  ASSERT_TRUE(proceed);
  EXPECT_EQ(proceed->status, 100);
  ASSERT_TRUE(connection.send(body));
  auto reply = connection.read_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, R"({"jsonrpc":"2.0","id":5,"result":{}})");
}

TEST_F(McpEndpoint, ForeignHostOrOriginIsForbiddenBeforeAnythingElse) {
  const std::string port_text = std::to_string(port);
  // A length of 100 or more is only declared and no body follows, so the 3,000,000 byte case must
  // be refused from its headers alone.
  auto request = [&](std::string_view path, std::string_view method, std::string_view headers, std::size_t length) {
    return std::string(method) + " " + std::string(path) + " HTTP/1.1\r\n" + std::string(headers) +
           "Authorization: Bearer " + token + "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n" +
           (length < 100 ? std::string(length, ' ') : "");
  };
  const std::string good_host = "Host: " + host() + "\r\n";
  struct Case {
    std::string label;
    std::string request;
    std::string body;
  };
  // Every request carries the right token, so the 403 cannot come from the bearer check. The last
  // three rows would otherwise earn 404, 405 and 413. A repeated Host is refused even when both
  // values are right.
  const Case forbidden[] = {
      {"evil origin", request("/mcp", "POST", good_host + "Origin: http://evil.example\r\n", 2), "forbidden: invalid Origin header"},
      {"null origin", request("/mcp", "POST", good_host + "Origin: null\r\n", 2), "forbidden: invalid Origin header"},
      {"evil host", request("/mcp", "POST", "Host: evil.example:" + port_text + "\r\n", 2), "forbidden: invalid Host header"},
      {"next port", request("/mcp", "POST", "Host: 127.0.0.1:" + std::to_string(port + 1) + "\r\n", 2),
       "forbidden: invalid Host header"},
      {"two hosts", request("/mcp", "POST", good_host + good_host, 2), "forbidden: invalid Host header"},
      {"no host", request("/mcp", "POST", "", 2), "forbidden: invalid Host header"},
      {"before 404", request("/other", "POST", "Host: evil.example\r\n", 2), "forbidden: invalid Host header"},
      {"before 405", request("/mcp", "GET", good_host + "Origin: http://evil.example\r\n", 0), "forbidden: invalid Origin header"},
      {"before 413", request("/mcp", "POST", "Host: evil.example\r\n", 3'000'000), "forbidden: invalid Host header"},
  };
  for (const Case& c : forbidden) {
    auto reply = http_exchange(port, c.request);
    ASSERT_TRUE(reply) << c.label;
    EXPECT_EQ(reply->status, 403) << c.label;
    EXPECT_EQ(reply->body, c.body) << c.label;
    EXPECT_EQ(reply->header("Content-Type"), "text/plain; charset=utf-8") << c.label;
  }
  // Loopback origins pass whatever their scheme or port, and the host name is compared without
  // regard to case. The offset found in an empty post fits the ping post too, as long as nothing
  // before the Host line depends on the body.
  const std::string served[] = {
      mcp_post(port, token, ping_body()),
      mcp_post(port, token, ping_body(), "Origin: http://localhost:5173\r\n"),
      mcp_post(port, token, ping_body(), "Origin: https://[::1]\r\n"),
      mcp_post(port, token, ping_body()).replace(mcp_post(port, token, "").find("127.0.0.1"), 9, "LocalHost"),
  };
  for (const std::string& c : served) {
    auto reply = http_exchange(port, c);
    ASSERT_TRUE(reply) << c;
    EXPECT_EQ(reply->status, 200) << c;
  }
}

TEST_F(McpEndpoint, EveryBadBearerIsRefusedTheSameWay) {
  const std::string right = "Authorization: Bearer " + token + "\r\n";
  std::string high_byte = token;
  // Keeps the length unchanged, so only a non-ASCII byte sets this token apart from the right one.
  high_byte[10] = '\x80';
  // The scheme is case-sensitive and takes exactly one space. In the last entry a correct header
  // after a wrong one does not rescue the request.
  const std::string headers[] = {
      "",
      "Authorization:\r\n",
      "Authorization: Bearer\r\n",
      "Authorization: bearer " + token + "\r\n",
      "Authorization: Bearer  " + token + "\r\n",
      "Authorization: Bearer " + token.substr(1) + "\r\n",
      "Authorization: Bearer " + token + "x\r\n",
      "Authorization: Bearer " + high_byte + "\r\n",
      "Authorization: Bearer wrong\r\n" + right,
  };
  for (const std::string& header : headers) {
    // Malformed JSON gets the same 401 as a valid ping, so the body is not judged before the
    // bearer.
    for (std::string_view body : {std::string_view(R"({"jsonrpc":"2.0","id":1,"method":"ping"})"), std::string_view("{not json")}) {
      auto reply = http_exchange(port, mcp_post(port, std::nullopt, body, header));
      ASSERT_TRUE(reply) << header;
      EXPECT_EQ(reply->status, 401) << header;
      EXPECT_EQ(reply->header("WWW-Authenticate"), "Bearer realm=\"mcp\"") << header;
      EXPECT_EQ(reply->header("Content-Type"), "application/json") << header;
      EXPECT_EQ(reply->body, kUnauthorized) << header;
    }
  }
  // The same helper and header succeed alone, so the refusals above come from the altered headers.
  auto good = http_exchange(port, mcp_post(port, std::nullopt, ping_body(), right));
  ASSERT_TRUE(good);
  EXPECT_EQ(good->status, 200);
}

TEST_F(McpEndpoint, RequestDecodingAndEcho) {
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  auto parse_error = [](std::string_view message) {
    return R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error: )" + std::string(message) + "\"}}";
  };
  auto version_error = [](std::string_view id) {
    return R"({"jsonrpc":"2.0","id":)" + std::string(id) + R"(,"error":{"code":-32600,"message":"jsonrpc must be \"2.0\""}})";
  };
  // The request object adds one level, so 126 arrays make 127 levels and pass, while 127 arrays
  // make 128 and exceed the limit.
  auto nested = [](int depth) {
    return R"({"jsonrpc":"2.0","id":1,"method":"ping","params":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
  };
  // An empty answer means that only the parse error code is checked, not the full text.
  struct Case {
    std::string body;
    std::string answer;
  };
  // Columns count from 1: the ping is 40 characters long, so after a space the second one starts
  // at column 42. A numeric jsonrpc is a parse error with a null id, but a missing, null or
  // different one is a version error that echoes the id. Ids may be any JSON value, and 1e2 comes
  // back as 100.0.
  const Case cases[] = {
      {"", parse_error("EOF while parsing a value at line 1 column 0")},
      {ping + " " + ping, parse_error("trailing characters at line 1 column 42")},
      {R"({"jsonrpc":"2.0","id":1})", parse_error("missing field `method` at line 1 column 24")},
      {R"({"jsonrpc":"2.0","id":1,"id":2,"method":"ping"})", parse_error("duplicate field `id` at line 1 column 28")},
      {nested(126), R"({"jsonrpc":"2.0","id":1,"result":{}})"},
      {R"({"jsonrpc":2,"id":1,"method":"ping"})", ""},
      {R"({"id":3,"method":"ping"})", version_error("3")},
      {R"({"jsonrpc":null,"id":"a","method":"ping"})", version_error(R"("a")")},
      {R"({"jsonrpc":"2","id":{"k":[1]},"method":"ping"})", version_error(R"({"k":[1]})")},
      {R"({"jsonrpc":"2.00","id":1.5,"method":"ping"})", version_error("1.5")},
      {R"({"jsonrpc":"2.0","id":"a","method":"ping","extra":true})", R"({"jsonrpc":"2.0","id":"a","result":{}})"},
      {R"({"jsonrpc":"2.0","id":7,"method":"ping"})", R"({"jsonrpc":"2.0","id":7,"result":{}})"},
      {R"({"jsonrpc":"2.0","id":{"k":[1]},"method":"ping"})", R"({"jsonrpc":"2.0","id":{"k":[1]},"result":{}})"},
      {R"({"jsonrpc":"2.0","id":1.5,"method":"ping"})", R"({"jsonrpc":"2.0","id":1.5,"result":{}})"},
      {R"({"jsonrpc":"2.0","id":1e2,"method":"ping"})", R"({"jsonrpc":"2.0","id":100.0,"result":{}})"},
      {R"(["2.0",5,"ping"])", R"({"jsonrpc":"2.0","id":5,"result":{}})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"listed"}})",
       R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"text":"{\"tool\":\"listed\"}","type":"text"}],"isError":false,"structuredContent":{"tool":"listed"}}})"},
  };
  for (const Case& c : cases) {
    auto reply = rpc(port, token, c.body);
    ASSERT_TRUE(reply) << c.body;
    EXPECT_EQ(reply->status, 200) << c.body;
    EXPECT_EQ(reply->header("Content-Type"), "application/json") << c.body;
    if (c.answer.empty()) {
      EXPECT_TRUE(reply->body.find("\"code\":-32700") != std::string::npos) << reply->body;
    } else {
      EXPECT_EQ(reply->body, c.answer) << c.body;
    }
  }
  const std::string too_deep = answer_body(nested(127));
  EXPECT_NE(too_deep.find(R"("code":-32700,"message":"parse error: recursion limit exceeded)"), std::string::npos) << too_deep;
  // A batch gets a single parse error with a null id, not one answer per element.
  const std::string batch = answer_body("[" + ping + "," + ping + "]");
  EXPECT_TRUE(batch.starts_with(R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,)")) << batch;
}

TEST_F(McpEndpoint, NotificationsAreAcceptedEmptyOrRefusedByStatus) {
  struct Case {
    std::string body;
    int status;
    std::string answer;
  };
  // A missing or null id marks a notification, which is accepted with an empty body even if its
  // method or tool is unknown. Only a wrong version is reported, through status 400.
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", 202, ""},
      {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", 202, ""},
      {R"({"jsonrpc":"2.0","method":"no/such"})", 202, ""},
      {R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"nope"}})", 202, ""},
      {R"({"jsonrpc":"1.0","method":"ping"})", 400,
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"jsonrpc must be \"2.0\""}})"},
  };
  for (const Case& c : cases) {
    auto reply = rpc(port, token, c.body);
    ASSERT_TRUE(reply) << c.body;
    EXPECT_EQ(reply->status, c.status) << c.body;
    EXPECT_EQ(reply->body, c.answer) << c.body;
  }
  // With an id the same method is an ordinary request and gets a null result.
  EXPECT_EQ(answer_body(R"({"jsonrpc":"2.0","id":4,"method":"notifications/initialized"})"),
            R"({"jsonrpc":"2.0","id":4,"result":null})");
}

TEST_F(McpEndpoint, KeepAliveServesSeveralRequestsOnOneConnection) {
  RawConnection connection(port);
  for (int id = 1; id <= 3; ++id) {
    ASSERT_TRUE(connection.send(mcp_post(port, token, ping_body(id))));
    auto reply = connection.read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"result":{}})");
  }
  // This is no valid request line, so the server answers 400 with an empty body and then closes
  // the connection it had kept open for three requests.
  ASSERT_TRUE(connection.send("GARBAGE\r\n\r\n"));
  auto refused = connection.read_reply();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 400);
  EXPECT_EQ(refused->body, "");
  EXPECT_TRUE(connection.closed_by_peer());
}

}  // namespace
}  // namespace korv::testing
