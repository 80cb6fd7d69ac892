/*
 * Sends HTTP requests through libcurl and reports failures as HttpFailure values.
 * HttpClient::perform sets up the curl handle afresh for each request and hands curl a Transfer,
 * whose header and body callbacks decide which response is final, whether the body is wanted and
 * when to stop. After the transfer, the flags left in Transfer tell a deliberate stop from a
 * failure and pick the kind of failure. Url wraps a parsed curl address that can be compared,
 * resolved against and passed to a request without parsing it again. http_get and fetch_text are
 * one-shot helpers on top, each using a fresh client.
 */
#include "app/http.hpp"

#include <curl/curl.h>

#include <cstdlib>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "core/utf8.hpp"

namespace korv {
namespace {

// curl_global_init may not race another thread, so it runs before main; it
// is never undone.
[[maybe_unused]] const bool curl_ready = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();

// Changes A to Z only, whatever the locale; header names are stored in this form so that lookups
// can compare them directly.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Text of blanks alone gives an empty view, which is how header_line knows the "\r\n" that closes
// a header block.
std::string_view trim_line(std::string_view text) {
  constexpr std::string_view blanks = " \t\r\n";
  const auto first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// The standard variables in either case; the lower-case one wins, as with
// other tools. An empty value counts as unset.
std::string proxy_variable(const char* lower, const char* upper) {
  for (const char* name : {lower, upper}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return value;
  }
  return {};
}

struct ProxyChoice {
  std::string proxy;  // empty: direct
  std::string no_proxy;
};

// libcurl reads only the lower-case http_proxy, so every variable is read
// here and handed over explicitly.
ProxyChoice proxy_for(std::string_view scheme) {
  ProxyChoice choice;
  choice.proxy = scheme == "https" ? proxy_variable("https_proxy", "HTTPS_PROXY")
                                   : proxy_variable("http_proxy", "HTTP_PROXY");
  // Only a fallback: with HTTPS_PROXY and all_proxy both set, an https request uses HTTPS_PROXY.
  if (choice.proxy.empty()) choice.proxy = proxy_variable("all_proxy", "ALL_PROXY");
  choice.no_proxy = proxy_variable("no_proxy", "NO_PROXY");
  return choice;
}

struct ParsedUrl {
  std::string text;  // normalised
  std::string scheme;
};

struct CurlUrlFree {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

std::optional<std::string> url_part(CURLU* url, CURLUPart part) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, 0) != CURLUE_OK) return std::nullopt;
  std::string out(text);
  // curl allocated the text, so it is copied out and given back with curl_free.
  curl_free(text);
  return out;
}

// An absolute http or https URL; no scheme is guessed.
std::expected<ParsedUrl, HttpFailure> parse_url(std::string_view text) {
  std::unique_ptr<CURLU, CurlUrlFree> url(curl_url());
  const HttpFailure unusable{.kind = HttpFailure::Kind::Builder};
  // A zero byte would end the C string early, and curl would then see a shorter address than the
  // caller passed.
  if (!url || text.find('\0') != std::string_view::npos) return std::unexpected(unusable);
  if (curl_url_set(url.get(), CURLUPART_URL, std::string(text).c_str(), 0) != CURLUE_OK) {
    return std::unexpected(unusable);
  }
  auto normalised = url_part(url.get(), CURLUPART_URL);
  auto scheme = url_part(url.get(), CURLUPART_SCHEME);
  if (!normalised || !scheme) return std::unexpected(unusable);
  if (*scheme != "http" && *scheme != "https") {
    // This failure can name the address because it was parsed; the ones above carry none, and
    // display() then leaves out the "for url" part.
    return std::unexpected(HttpFailure{.kind = HttpFailure::Kind::Builder, .url = std::move(normalised)});
  }
  return ParsedUrl{std::move(*normalised), std::move(*scheme)};
}

// curl keeps the bare list pointer during the transfer, so this object has to live until
// curl_easy_perform returns.
struct HeaderList {
  curl_slist* list = nullptr;
  ~HeaderList() { curl_slist_free_all(list); }
  void add(const std::string& line) { list = curl_slist_append(list, line.c_str()); }
};

// What the callbacks learn while one transfer runs.
struct Transfer {
  CURL* easy = nullptr;
  const HttpBodySink* sink = nullptr;
  const HttpBodyStart* start = nullptr;
  bool follow = true;
  std::vector<std::pair<std::string, std::string>> headers;  // of the current response
  bool location_seen = false;
  bool redirected = false;       // a redirect was being followed
  bool final_headers = false;    // the final response's headers are in
  bool refused = false;          // its status is 400 to 599
  bool ended_at_headers = false; // no sink: stopped on purpose
  bool sink_stopped = false;
  long status = 0;

  // A response is final unless it is informational or a redirect curl is
  // about to follow.
  std::size_t end_of_headers(std::size_t length) {
    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    // An informational response such as 100 is followed by another one, so final_headers stays
    // false and curl goes on.
    if (code >= 100 && code < 200) return length;
    if (code >= 300 && code < 400 && location_seen) {
      if (follow) {
        redirected = true;
        return length;
      }
      // The caller wants the redirect itself: its status and Location are kept, and returning 0
      // makes curl stop with an error, which perform() accepts because of ended_at_headers.
      final_headers = true;
      status = code;
      ended_at_headers = true;
      return 0;
    }
    // A 3xx without a Location also gets here and is handled like any other response with a body.
    final_headers = true;
    status = code;
    // Stops before the body, so an error page does not reach the sink; failure_of reports the
    // status instead.
    if (code >= 400 && code <= 599) {
      refused = true;
      return 0;
    }
    if (sink == nullptr || !*sink) {
      ended_at_headers = true;
      return 0;
    }
    // Asked last, so `start` does not see informational or refused responses, nor redirects with a
    // Location. If it says no, the caller gets a Body failure, as final_headers is already set.
    if (start != nullptr && *start && !(*start)(code)) {
      sink_stopped = true;
      return 0;
    }
    return length;
  }

  std::size_t header_line(std::string_view line) {
    // A status line opens a new response. When a 302 is followed to a 200, the headers of the 302
    // are dropped here and only those of the 200 are returned.
    if (line.starts_with("HTTP/")) {
      headers.clear();
      location_seen = false;
      return line.size();
    }
    if (trim_line(line).empty()) return end_of_headers(line.size());
    const auto colon = line.find(':');
    // A line without a colon is passed over; its full length is still returned, because curl takes
    // any other count as an order to abort.
    if (colon == std::string_view::npos) return line.size();
    std::string name = ascii_lower(trim_line(line.substr(0, colon)));
    if (name == "location") location_seen = true;
    headers.emplace_back(std::move(name), std::string(trim_line(line.substr(colon + 1))));
    return line.size();
  }

  // Bodies that come before the final headers, such as the page sent along with a followed
  // redirect, are swallowed. Past that point the sink is known to be set, since end_of_headers
  // stops a transfer that has none.
  std::size_t body_piece(std::string_view piece) {
    if (!final_headers) return piece.size();
    if (!(*sink)(piece)) {
      sink_stopped = true;
      return 0;
    }
    return piece.size();
  }
};

// The data is not zero-terminated; its length is size * count.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* transfer) {
  return static_cast<Transfer*>(transfer)->header_line(std::string_view(data, size * count));
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* transfer) {
  return static_cast<Transfer*>(transfer)->body_piece(std::string_view(data, size * count));
}

// The address of the last request, after any redirects followed. curl owns the text it points to,
// so it is copied.
std::string effective_url(CURL* easy, const std::string& fallback) {
  char* url = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &url) != CURLE_OK || url == nullptr) return fallback;
  return url;
}

// The order of the tests matters: a refused response has final_headers set too and would otherwise
// be reported as a Body failure. Without final headers the failure lies in the redirect or in the
// request itself.
HttpFailure failure_of(const Transfer& transfer, CURLcode code, const std::string& url) {
  using Kind = HttpFailure::Kind;
  if (transfer.refused) {
    return {.kind = Kind::Status, .status = transfer.status, .url = effective_url(transfer.easy, url)};
  }
  if (transfer.final_headers) return {.kind = Kind::Body, .url = url};
  // The same codes without a redirect mean that the first address was bad, which counts as a
  // Request failure.
  const bool bad_location = transfer.redirected && (code == CURLE_URL_MALFORMAT || code == CURLE_UNSUPPORTED_PROTOCOL);
  if (code == CURLE_TOO_MANY_REDIRECTS || bad_location) return {.kind = Kind::Redirect, .url = url};
  return {.kind = Kind::Request, .url = url};
}

}  // namespace

// Covers error statuses only; a code in a gap, such as 430, gives none and leaves the wording to
// the caller.
std::optional<std::string_view> http_reason_phrase(long status) {
  switch (status) {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return std::nullopt;
  }
}

// For a 404 the text is "HTTP status client error (404 Not Found)", followed by the address in
// brackets when one is known.
std::string HttpFailure::display() const {
  std::string text;
  switch (kind) {
    case Kind::Builder:
      text = "builder error";
      break;
    case Kind::Request:
      text = "error sending request";
      break;
    case Kind::Redirect:
      text = "error following redirect";
      break;
    case Kind::Status:
      text = fmt::format("HTTP status {} error ({} {})", status < 500 ? "client" : "server", status,
                         http_reason_phrase(status).value_or("<unknown status code>"));
      break;
    case Kind::Body:
      text = "request or response body error";
      break;
  }
  if (url) text += fmt::format(" for url ({})", *url);
  return text;
}

// ---- parsed addresses

struct Url::Handle {
  CURLU* url = nullptr;
  // The pointer may be null after a failed curl_url or curl_url_dup; curl_url_cleanup ignores
  // null.
  ~Handle() { curl_url_cleanup(url); }
};

namespace {

CURLU* url_handle(const Url& url) { return url.handle().url; }

// A part that is absent and a part that cannot be read both give the empty string.
std::string part_or_empty(const Url& url, CURLUPart part, unsigned int flags = 0) {
  char* text = nullptr;
  if (curl_url_get(url_handle(url), part, &text, flags) != CURLUE_OK || text == nullptr) return {};
  std::string out(text);
  curl_free(text);
  return out;
}

}  // namespace

Url::Url(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
// A deep copy, so changing one Url leaves the other alone. A moved-from Url has no handle and must
// not be copied or read.
Url::Url(const Url& other) : handle_(std::make_unique<Handle>()) { handle_->url = curl_url_dup(other.handle_->url); }
Url& Url::operator=(const Url& other) {
  if (this != &other) *this = Url(other);
  return *this;
}
Url::Url(Url&&) noexcept = default;
Url& Url::operator=(Url&&) noexcept = default;
Url::~Url() = default;

// Unlike parse_url this does not insist on http or https; perform() limits the protocols when the
// address is used.
std::optional<Url> Url::parse(std::string_view text) {
  auto handle = std::make_unique<Handle>();
  handle->url = curl_url();
  if (handle->url == nullptr || text.find('\0') != std::string_view::npos) return std::nullopt;
  if (curl_url_set(handle->url, CURLUPART_URL, std::string(text).c_str(), 0) != CURLUE_OK) return std::nullopt;
  return Url(std::move(handle));
}

std::optional<Url> Url::resolve(std::string_view reference) const {
  if (reference.find('\0') != std::string_view::npos) return std::nullopt;
  Url next(*this);
  if (next.handle_->url == nullptr ||
      curl_url_set(next.handle_->url, CURLUPART_URL, std::string(reference).c_str(), 0) != CURLUE_OK) {
    return std::nullopt;
  }
  return next;
}

std::string Url::text() const { return part_or_empty(*this, CURLUPART_URL); }
std::string Url::scheme() const { return part_or_empty(*this, CURLUPART_SCHEME); }
std::string Url::host() const { return part_or_empty(*this, CURLUPART_HOST); }
std::string Url::path() const {
  std::string path = part_or_empty(*this, CURLUPART_PATH);
  return path.empty() ? "/" : path;
}
long Url::port() const {
  const std::string text = part_or_empty(*this, CURLUPART_PORT, CURLU_DEFAULT_PORT);
  long port = 0;
  for (char c : text) {
    // Tested before the multiplication, so the value grows to 655359 at most and cannot overflow.
    if (c < '0' || c > '9' || port > 65535) return 0;
    port = port * 10 + (c - '0');
  }
  return port;
}

// ---- the client

struct HttpClient::Easy {
  CURL* handle = nullptr;
  ~Easy() {
    if (handle != nullptr) curl_easy_cleanup(handle);
  }
};

HttpClient::HttpClient(std::unique_ptr<Easy> easy, Settings settings)
    : easy_(std::move(easy)), settings_(std::move(settings)) {}
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;
HttpClient::~HttpClient() = default;

std::expected<HttpClient, HttpFailure> HttpClientBuilder::build() const {
  auto easy = std::make_unique<HttpClient::Easy>();
  easy->handle = curl_easy_init();
  if (easy->handle == nullptr) return std::unexpected(HttpFailure{.kind = HttpFailure::Kind::Builder});
  return HttpClient(std::move(easy), HttpClient::Settings{total_limit_, test_ca_file_});
}

HttpClientBuilder http_client_builder(const OutboundSettings& settings) {
  return HttpClientBuilder(settings.test_ca_file);
}

std::expected<HttpResponseHead, HttpFailure> HttpClient::send(const HttpRequest& request,
                                                              const HttpBodySink& body,
                                                              const HttpBodyStart& body_start) && {
  return perform(request, body, body_start);
}

// Leaves the client usable, so a further request may go over the same connection; send() is for a
// client that is given up.
std::expected<HttpResponseHead, HttpFailure> HttpClient::send_next(const HttpRequest& request,
                                                                   const HttpBodySink& body) {
  return perform(request, body, {});
}

std::expected<HttpResponseHead, HttpFailure> HttpClient::perform(const HttpRequest& request,
                                                                 const HttpBodySink& body,
                                                                 const HttpBodyStart& body_start) {
  // A moved-from client has no handle and answers with a failure here.
  if (!easy_ || easy_->handle == nullptr) return std::unexpected(HttpFailure{.kind = HttpFailure::Kind::Builder});
  // Options of an earlier request must not carry over; the connection may.
  curl_easy_reset(easy_->handle);
  // With a target the text serves only error messages and the scheme only the choice of proxy;
  // curl gets the parsed handle itself.
  auto parsed = request.target ? std::expected<ParsedUrl, HttpFailure>(ParsedUrl{request.target->text(), request.target->scheme()})
                               : parse_url(request.url);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  CURL* easy = easy_->handle;
  Transfer transfer{.easy = easy, .sink = &body, .start = &body_start, .follow = request.follow_redirects};

  if (request.target) {
    curl_easy_setopt(easy, CURLOPT_CURLU, url_handle(*request.target));
  } else {
    curl_easy_setopt(easy, CURLOPT_URL, parsed->text.c_str());
  }
  // Keeps curl from using signals for its timeouts; they affect the whole process, and transfers
  // run on pool threads.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  // curl copies string options, so the temporary may go at the end of the statement.
  curl_easy_setopt(easy, CURLOPT_USERAGENT, std::string(kUserAgent).c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Larger pieces: fewer calls into a sink that writes a file.
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, 512L * 1024);
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, kMaxRedirects);
  if (request.stall_limit) {
    const long span = static_cast<long>(request.stall_limit->count());
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, span);
    // The speed check starts once connected; a handshake that never ends
    // is bounded here.
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, span);
  }
  if (settings_.total_limit) {
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(settings_.total_limit->count()));
  }
  const ProxyChoice proxy = proxy_for(parsed->scheme);
  // Set even when empty: an empty string tells curl to use no proxy, while leaving the option out
  // would let it read the environment itself.
  curl_easy_setopt(easy, CURLOPT_PROXY, proxy.proxy.c_str());
  curl_easy_setopt(easy, CURLOPT_NOPROXY, proxy.no_proxy.c_str());
  // Otherwise the proxy's own reply to CONNECT would reach on_header, and its 200 would be taken
  // for the final response.
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (settings_.test_ca_file) {
    curl_easy_setopt(easy, CURLOPT_CAINFO, settings_.test_ca_file->c_str());
    // Clears the default directory as well, so that only the authorities in the given file count.
    curl_easy_setopt(easy, CURLOPT_CAPATH, static_cast<char*>(nullptr));
  }

  HeaderList headers;
  for (const auto& [name, value] : request.headers) headers.add(name + ": " + value);
  // curl reads the body from here during the transfer; it is not copied.
  const std::string_view payload = request.body ? std::string_view(*request.body) : std::string_view();
  if (request.method == "POST") {
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    // A null pointer would make curl read the body from standard input.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, payload.empty() ? "" : payload.data());
    // With the size given, curl does not look for a terminating zero, so the body may contain zero
    // bytes.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
    headers.add("Expect:");  // no 100-continue round trip before the body
  } else if (request.method != "GET") {
    // Changes only the method word; request.body is sent with POST alone.
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.list);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);

  const CURLcode code = curl_easy_perform(easy);
  // A stop at the headers comes back from curl as a write error although the caller got what was
  // asked for, so the flag is checked along with the code.
  if (code != CURLE_OK && !transfer.ended_at_headers) {
    return std::unexpected(failure_of(transfer, code, parsed->text));
  }
  if (!transfer.final_headers) return std::unexpected(HttpFailure{.kind = HttpFailure::Kind::Request, .url = parsed->text});
  return HttpResponseHead{transfer.status, effective_url(easy, parsed->text), std::move(transfer.headers)};
}

// ---- GET for the callers that fetch a URL

std::expected<HttpResponseHead, AppError> http_get(const OutboundSettings& settings, std::string_view url,
                                                   const HttpBodySink& body) {
  auto client = http_client_builder(settings).build();
  if (!client) return std::unexpected(AppError::internal("http client: " + client.error().display()));
  auto response = std::move(*client).send(HttpRequest{.url = std::string(url)}, body);
  if (!response) return std::unexpected(AppError::internal(fmt::format("fetch {}: {}", url, response.error().display())));
  return std::move(*response);
}

// Collects the whole body in memory and returns text only if the transfer succeeded, so a partial
// body is not passed on.
std::expected<std::string, AppError> fetch_text(const OutboundSettings& settings, std::string_view url) {
  std::string bytes;
  auto response = http_get(settings, url, [&bytes](std::string_view piece) {
    bytes.append(piece);
    return true;
  });
  if (!response) return std::unexpected(std::move(response.error()));
  // Converted in one go at the end, because a multi-byte character may be split between two
  // pieces.
  return utf8_lossy(bytes);
}

}  // namespace korv
