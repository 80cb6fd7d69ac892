// The outbound client against stand-in servers on 127.0.0.1: statuses,
// redirects, bodies, failure texts, TLS roots and proxies.

#include <cstdlib>
#include <map>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "app/http.hpp"
#include "app/tests/standin/standin.hpp"
#include "testsupport/testsupport.hpp"

namespace korv::testing {
namespace {

using standin::ScriptedReply;

// "ok" or "error: <display>".
std::string outcome(const std::expected<std::string, AppError>& fetched) {
  return fetched ? *fetched : "error: " + fetched.error().display();
}

// The proxy test below sets HTTP_PROXY and NO_PROXY with setenv, which changes the whole process
// and is not undone there. SetUp clears the proxy variables before each test body, so the order in
// which tests run does not decide which route a request takes.
class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override { standin::clear_proxy_environment(); }
  OutboundSettings settings;  // no test CA: the system store
};

// Location holds a bare path, so the client has to resolve it against the URL that answered:
// /to503 leads to base + "/503", the URL its error text names.
ScriptedReply redirect(int status, std::string location) {
  return {.status = status, .headers = {{"Location", std::move(location)}}};
}

TEST_F(HttpClientTest, ClientTable) {
  // The literal in /bytes is split because a hex escape takes in every hex digit that follows it:
  // without the gap the b would be read as part of the number.
  const std::map<std::string, ScriptedReply> script = {
      {"/ok", {.body = "ok"}},
      {"/empty", {.status = 204}},
      {"/bytes", {.body = "a\xFF" "b"}},
      {"/a", redirect(301, "/b")},
      {"/b", redirect(302, "/c")},
      {"/c", {.body = "end of chain"}},
      {"/to503", redirect(302, "/503")},
      {"/503", {.status = 503, .reason = "Busy Right Now"}},
      {"/loop", redirect(302, "/loop")},
      {"/x", {.status = 404, .reason = "Gone Fishing"}},
      {"/499", {.status = 499}},
      {"/cut", {.body = "part", .ending = ScriptedReply::Ending::Cut}},
      {"/cookie", {.headers = {{"Set-Cookie", "session=1; Path=/"}}, .body = "fed"}},
  };
  // A target without a script entry answers 500, so a mistyped path fails its case with a server
  // error.
  auto server = standin::Server::http([&](const standin::RecordedRequest& request) {
    auto found = script.find(request.target);
    return found != script.end() ? found->second : ScriptedReply{.status = 500};
  });
  standin::RefusedPort refused;
  const std::string base = server->url("");

  // The URL after "fetch" is the one asked for and the one in parentheses is where the failure
  // arose: /to503 and then /503. The status phrase follows the code, not the reply: 503 with
  // reason "Busy Right Now" reads "Service Unavailable", and 499, which has no registered phrase,
  // reads "unknown status code". In /bytes the byte FF is not valid UTF-8 and comes back as
  // U+FFFD, the three bytes EF BF BD.
  const struct {
    std::string url;
    std::string expected;
  } cases[] = {
      {base + "/ok", "ok"},
      {base + "/empty", ""},
      {base + "/bytes", "a\xEF\xBF\xBD" "b"},
      {base + "/a", "end of chain"},
      {base + "/to503",
       "error: internal: fetch " + base + "/to503: HTTP status server error (503 Service Unavailable) for url (" +
           base + "/503)"},
      {base + "/loop",
       "error: internal: fetch " + base + "/loop: error following redirect for url (" + base + "/loop)"},
      {base + "/x",
       "error: internal: fetch " + base + "/x: HTTP status client error (404 Not Found) for url (" + base + "/x)"},
      {base + "/499",
       "error: internal: fetch " + base + "/499: HTTP status client error (499 <unknown status code>) for url (" +
           base + "/499)"},
      {base + "/cut",
       "error: internal: fetch " + base + "/cut: request or response body error for url (" + base + "/cut)"},
      {refused.url("/x"), "error: internal: fetch " + refused.url("/x") +
                              ": error sending request for url (" + refused.url("/x") + ")"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(fetch_text(settings, c.url)), c.expected) << c.url;

  // No URL to speak of, so no request and no " for url" part.
  const std::size_t before = server->requests().size();
  for (const char* text : {"example.com/x", "127.0.0.1/x", "not a url"}) {
    EXPECT_EQ(outcome(fetch_text(settings, text)), std::string("error: internal: fetch ") + text + ": builder error");
  }
  // This text does parse as a URL, so the message gains the " for url" part although the builder
  // refuses the scheme.
  EXPECT_EQ(outcome(fetch_text(settings, "ftp://127.0.0.1/x")),
            "error: internal: fetch ftp://127.0.0.1/x: builder error for url (ftp://127.0.0.1/x)");
  EXPECT_EQ(server->requests().size(), before);

  EXPECT_EQ(outcome(fetch_text(settings, base + "/cookie")), "fed");
  EXPECT_EQ(outcome(fetch_text(settings, base + "/cookie")), "fed");
  const auto requests = server->requests();
  // The chain 301 → 302 → 200 and the ten redirects the loop was allowed.
  EXPECT_EQ(std::count_if(requests.begin(), requests.end(), [](auto& r) { return r.target == "/loop"; }), 11);
  for (const auto& request : requests) {
    EXPECT_EQ(request.method, "GET") << request.target;
    EXPECT_EQ(request.header("user-agent"), "Korvel/0.1.0") << request.target;
    EXPECT_EQ(request.header("accept"), "*/*") << request.target;
  }
  const auto& first = requests[requests.size() - 2];
  const auto& second = requests.back();
  EXPECT_NE(first.connection, second.connection) << "each call opens its own connection";
  // The first /cookie answer set session=1; its absence here shows that no cookie is carried from
  // one call to the next.
  EXPECT_EQ(second.header("cookie"), std::nullopt);
}

TEST_F(HttpClientTest, ServerCertificatesAreChecked) {
  TempDir folder;
  standin::TestCa ca;
  ca.write_certificate(folder / "ca.pem");
  const auto answer = [](const standin::RecordedRequest&) { return ScriptedReply{.body = "secret"}; };
  auto for_ip = standin::Server::https(answer, ca.issue("127.0.0.1"));
  auto for_other_name = standin::Server::https(answer, ca.issue("other.invalid"));
  OutboundSettings with_ca{.test_ca_file = folder / "ca.pem"};

  // The table keeps references, so settings, with_ca and both servers have to outlive it. An empty
  // expected text stands for success, which the loop turns into the body "secret".
  const struct {
    const OutboundSettings& settings;
    const standin::Server& server;
    std::string expected;
  } cases[] = {
      {settings, *for_ip, "error sending request"},  // the system store knows no such CA
      {with_ca, *for_ip, ""},
      {with_ca, *for_other_name, "error sending request"},
  };
  for (const auto& c : cases) {
    const std::string url = c.server.url("/x");
    const std::string expected = c.expected.empty() ? "secret"
                                                    : "error: internal: fetch " + url + ": " + c.expected +
                                                          " for url (" + url + ")";
    EXPECT_EQ(outcome(fetch_text(c.settings, url)), expected);
  }
  // for_ip served two cases but recorded one request: a client that rejects the certificate stops
  // during the handshake, before an HTTP request is sent. The same goes for the certificate issued
  // to another name.
  EXPECT_EQ(for_ip->requests().size(), 1u);
  EXPECT_EQ(for_other_name->requests().size(), 0u);
}

TEST_F(HttpClientTest, ProxiesComeFromTheUpperCaseVariablesToo) {
  auto proxy = standin::Server::http([](const standin::RecordedRequest&) { return ScriptedReply{.body = "via proxy"}; });
  // The test starts no server for this address, so "via proxy" can come from the proxy alone.
  const std::string far = "http://127.0.0.2:1/x";
  ::setenv("HTTP_PROXY", proxy->url("").c_str(), 1);
  EXPECT_EQ(outcome(fetch_text(settings, far)), "via proxy");
  ASSERT_EQ(proxy->requests().size(), 1u);
  // A plain HTTP proxy is sent the full URL as its target, not just the path.
  EXPECT_EQ(proxy->requests()[0].target, far);

  ::setenv("NO_PROXY", "127.0.0.2", 1);
  // HTTP_PROXY is still set here. The host listed in NO_PROXY is contacted directly, which fails,
  // and the proxy's count stays at one.
  EXPECT_EQ(outcome(fetch_text(settings, far)),
            "error: internal: fetch " + far + ": error sending request for url (" + far + ")");
  EXPECT_EQ(proxy->requests().size(), 1u);
}

TEST_F(HttpClientTest, PostCarriesItsBodyAndEndsAtTheHeaders) {
  auto server = standin::Server::http([](const standin::RecordedRequest& request) {
    return request.target == "/endless" ? ScriptedReply{.body = "{", .ending = ScriptedReply::Ending::Never}
                                        : ScriptedReply{.status = 202};
  });
  for (const char* target : {"/accepted", "/endless"}) {
    // The five-second limit lies above the two seconds allowed below: a send that waited for the
    // endless body to finish would run past the assertion's bound. send is called on the moved
    // client, so each target builds its own.
    auto client = http_client_builder(settings).total_limit(std::chrono::seconds(5)).build();
    ASSERT_TRUE(client);
    const auto started = std::chrono::steady_clock::now();
    auto sent = std::move(*client).send(HttpRequest{.method = "POST",
                                                    .url = server->url(target),
                                                    .headers = {{"Content-Type", "application/json"}},
                                                    .body = R"({"a":1})"});
    ASSERT_TRUE(sent) << target << ": " << sent.error().display();
    EXPECT_EQ(sent->status, std::string_view(target) == "/endless" ? 200 : 202);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2)) << target;
  }
  for (const auto& request : server->requests()) {
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.body, R"({"a":1})");
    EXPECT_EQ(request.header("content-type"), "application/json");
    EXPECT_EQ(request.header("expect"), std::nullopt);
  }
}

}  // namespace
}  // namespace korv::testing
