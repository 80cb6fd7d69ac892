#pragma once

// The one outbound HTTP client. Every request to the outside is made with a
// client from http_client_builder: the same User-Agent, redirects, proxies
// from the environment, certificates checked against the system store (or
// only the test CA of OutboundSettings), and one set of failure texts.
//
// Transfers block the calling thread, so they run on the blocking pool; a
// client makes one request on a connection of its own, or, with send_next,
// the few requests of one task one after another.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/outbound_settings.hpp"
#include "core/app_error.hpp"

namespace korv {

inline constexpr std::string_view kUserAgent = "Korvel/0.1.0";
inline constexpr long kMaxRedirects = 10;

// What went wrong, as the client tells it: "builder error", "error sending
// request", …, followed by " for url (…)" when the URL is known.
struct HttpFailure {
  enum class Kind { Builder, Request, Redirect, Status, Body };
  Kind kind = Kind::Builder;
  long status = 0;                 // Status only
  std::optional<std::string> url;  // parsed and normalised; the final one for a refused status
  std::string display() const;
};

// The standard reason phrase of a status code ("Not Found"), or none.
std::optional<std::string_view> http_reason_phrase(long status);

// An absolute URL parsed once. A request given one goes to exactly the
// address its parts describe, so a check made on the parts holds for the
// transfer too.
class Url {
 public:
  static std::optional<Url> parse(std::string_view text);
  // `reference` (a redirect's Location, relative or not) read against this
  // address; none when it is no usable URL.
  std::optional<Url> resolve(std::string_view reference) const;

  Url(const Url& other);
  Url& operator=(const Url& other);
  Url(Url&&) noexcept;
  Url& operator=(Url&&) noexcept;
  ~Url();

  std::string text() const;  // normalised
  std::string scheme() const;
  std::string host() const;
  long port() const;         // the scheme's own when the URL names none
  std::string path() const;  // "/" at least; escapes as written

  struct Handle;
  const Handle& handle() const { return *handle_; }

 private:
  explicit Url(std::unique_ptr<Handle> handle);
  std::unique_ptr<Handle> handle_;
};

struct HttpRequest {
  std::string method = "GET";  // GET or POST
  std::string url;
  // When present the request goes here and `url` is not read.
  std::optional<Url> target;
  // Off: a redirect is the final response and ends at its headers.
  bool follow_redirects = true;
  // Ends the transfer, connecting included, once less than one byte a
  // second has arrived over this span.
  std::optional<std::chrono::seconds> stall_limit;
  // Beyond the defaults (User-Agent, Accept "*/*").
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
};

// The final response, after redirects.
struct HttpResponseHead {
  long status = 0;
  std::string url;
  // Names in lower case, in the order they came.
  std::vector<std::pair<std::string, std::string>> headers;
};

// Takes the body piece by piece; false stops the transfer, which then fails
// as a body error.
using HttpBodySink = std::function<bool(std::string_view piece)>;
// Told once, before the first piece, of the final status: a success, or a
// 3xx that has no Location to follow. False stops the transfer as a body
// error.
using HttpBodyStart = std::function<bool(long status)>;

class HttpClient {
 public:
  HttpClient(HttpClient&&) noexcept;
  HttpClient& operator=(HttpClient&&) noexcept;
  ~HttpClient();

  // Sends the request and uses the client up. The status is judged when the
  // final response's headers arrive: 400 to 599 fails there, body unread.
  // Without a sink the transfer also ends there; with one, the whole body
  // goes through it before this returns.
  std::expected<HttpResponseHead, HttpFailure> send(const HttpRequest& request,
                                                    const HttpBodySink& body = {},
                                                    const HttpBodyStart& body_start = {}) &&;
  // The same for a client that serves several requests one after another
  // (a ticket's upload and form), on one handle.
  std::expected<HttpResponseHead, HttpFailure> send_next(const HttpRequest& request, const HttpBodySink& body = {});

 private:
  std::expected<HttpResponseHead, HttpFailure> perform(const HttpRequest& request, const HttpBodySink& body,
                                                       const HttpBodyStart& body_start);
  friend class HttpClientBuilder;
  struct Settings {
    std::optional<std::chrono::milliseconds> total_limit;
    std::optional<std::filesystem::path> test_ca_file;
  };
  struct Easy;
  HttpClient(std::unique_ptr<Easy> easy, Settings settings);

  std::unique_ptr<Easy> easy_;
  Settings settings_;
};

class HttpClientBuilder {
 public:
  explicit HttpClientBuilder(std::optional<std::filesystem::path> test_ca_file)
      : test_ca_file_(std::move(test_ca_file)) {}

  // A limit on the whole request, connection and body included; none by default.
  HttpClientBuilder& total_limit(std::chrono::milliseconds limit) {
    total_limit_ = limit;
    return *this;
  }
  std::expected<HttpClient, HttpFailure> build() const;

 private:
  std::optional<std::filesystem::path> test_ca_file_;
  std::optional<std::chrono::milliseconds> total_limit_;
};

HttpClientBuilder http_client_builder(const OutboundSettings& settings);

// One GET with a fresh client and no time limit; errors are Internal:
// "http client: {}" when no client could be built, else "fetch {url}: {}"
// with the URL as given. The body goes to `body` when given.
std::expected<HttpResponseHead, AppError> http_get(const OutboundSettings& settings, std::string_view url,
                                                   const HttpBodySink& body = {});

// http_get and the whole body, invalid UTF-8 replaced by U+FFFD.
std::expected<std::string, AppError> fetch_text(const OutboundSettings& settings, std::string_view url);

}  // namespace korv
