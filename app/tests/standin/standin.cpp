/*
 * Runs small HTTP and HTTPS servers on the loopback address for tests, with blocking sockets and
 * one thread per connection. A factory builds the shared state, which starts an accept thread and
 * a watchdog. Each connection thread reads a request, records it, asks the script for a reply and
 * writes that whole, slowly or unfinished. One mutex guards the recordings, the open sockets and
 * the stop flag; one condition variable announces new recordings and the stop. A separate class
 * holds a port that refuses connections.
 */
#include "app/tests/standin/standin.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <fmt/format.h>

namespace korv::standin {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

// Counts connections over the server's whole life, not those open at once; finished threads stay
// listed until the destructor joins them.
constexpr std::size_t kMaxConnections = 64;
constexpr std::chrono::seconds kLifetime{30};
// What a never-ending or cut body claims beyond the bytes it sends.
constexpr std::size_t kPromisedExtra = 1'000'000;

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string reason_of(const ScriptedReply& reply) {
  if (!reply.reason.empty()) return reply.reason;
  return std::string(http::obsolete_reason(static_cast<http::status>(reply.status)));
}

}  // namespace

// The comparison is exact and relies on names having been lowered when recorded, so a name passed
// with capitals finds nothing.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (key == name) return value;
  }
  return std::nullopt;
}

// What the threads share, at a fixed address because they capture `this`. `mode`, `script`, `tls`
// and `port` are settled before the threads start and are read without the mutex.
struct Server::State {
  enum class Mode { Answer, Silent };

  State(Mode mode, Script script) : mode(mode), script(std::move(script)) {}

  // Stopping comes first to unblock the threads. The accept thread is joined before the connection
  // list is walked, because it appends to that list. The acceptor is closed last, when no thread
  // can still use it.
  ~State() {
    shut_down();
    if (accept_thread.joinable()) accept_thread.join();
    for (std::thread& thread : connection_threads) thread.join();
    if (watchdog.joinable()) watchdog.join();
    beast::error_code ignored;
    acceptor.close(ignored);
  }

  void start() {
    // Port 0 lets the system pick a free port, which is read back once the socket is bound.
    const tcp::endpoint local(asio::ip::make_address("127.0.0.1"), 0);
    acceptor.open(local.protocol());
    acceptor.bind(local);
    acceptor.listen();
    port = acceptor.local_endpoint().port();
    accept_thread = std::thread([this] { accept_loop(); });
    watchdog = std::thread([this] {
      std::unique_lock lock(mutex);
      if (changed.wait_for(lock, kLifetime, [this] { return stopping; })) return;
      // shut_down takes the same mutex, so holding it here would deadlock.
      lock.unlock();
      shut_down();
    });
  }

  // Wakes every blocked accept, read and wait; safe to call twice.
  void shut_down() {
    std::lock_guard lock(mutex);
    if (stopping) return;
    stopping = true;
    ::shutdown(acceptor.native_handle(), SHUT_RDWR);
    // shutdown wakes a thread blocked in a read but keeps the descriptor valid; each connection
    // thread still closes its own socket.
    for (int fd : live) ::shutdown(fd, SHUT_RDWR);
    changed.notify_all();
  }

  void accept_loop() {
    for (;;) {
      tcp::socket socket(io);
      beast::error_code error;
      acceptor.accept(socket, error);
      // Held from the check of `stopping` through registration, so a new socket is either in
      // `live` when shut_down walks it or dropped here.
      std::lock_guard lock(mutex);
      // Once 64 connections have been accepted, the next one is closed unanswered and the loop
      // ends.
      if (error || stopping || accepted == kMaxConnections) return;
      const std::size_t index = ++accepted;
      live.push_back(socket.native_handle());
      connection_threads.emplace_back(
          [this, socket = std::move(socket), index]() mutable { serve(std::move(socket), index); });
    }
  }

  void serve(tcp::socket socket, std::size_t index) {
    if (tls) {
      beast::ssl_stream<tcp::socket&> stream(socket, *tls);
      beast::error_code error;
      stream.handshake(ssl::stream_base::server, error);
      if (!error) exchange(stream, index);
    } else {
      exchange(socket, index);
    }
    {
      // The descriptor leaves `live` before the close, because the system may reuse a closed
      // number and shut_down would then hit an unrelated socket.
      std::lock_guard lock(mutex);
      std::erase(live, socket.native_handle());
    }
    beast::error_code ignored;
    socket.close(ignored);
  }

  // False once the stand-in is stopping.
  bool wait(std::optional<std::chrono::milliseconds> time) {
    std::unique_lock lock(mutex);
    if (time) {
      // The predicate sends the thread back to waiting when the notification was for a newly
      // recorded request, so only stopping cuts a pause short.
      changed.wait_for(lock, *time, [this] { return stopping; });
    } else {
      changed.wait(lock, [this] { return stopping; });
    }
    return !stopping;
  }

  // Serves one connection, plain or TLS, request by request. Every return ends it, as the caller
  // then closes the socket.
  template <class Stream>
  void exchange(Stream& stream, std::size_t index) {
    // Lives outside the loop because a read may take in the start of the next request, which the
    // following round needs.
    beast::flat_buffer buffer;
    for (;;) {
      http::request<http::string_body> request;
      beast::error_code error;
      http::read(stream, buffer, request, error);
      if (error) return;
      RecordedRequest recorded_request{.method = std::string(request.method_string()),
                                       .target = std::string(request.target()),
                                       .body = request.body(),
                                       .connection = index};
      for (const auto& field : request) {
        const auto name = field.name_string();
        recorded_request.headers.emplace_back(lower(std::string_view(name.data(), name.size())),
                                              std::string(field.value()));
      }
      {
        // Recorded before the script runs, so a test can see a request whose reply is delayed or
        // never comes.
        std::lock_guard lock(mutex);
        recorded.push_back(recorded_request);
        changed.notify_all();
      }
      if (mode == Mode::Silent) continue;
      // Called without the mutex and possibly from several connection threads at once, so a script
      // that changes shared data must guard it.
      const ScriptedReply reply = script(recorded_request);
      if (reply.delay.count() > 0 && !wait(reply.delay)) return;
      if (reply.ending == ScriptedReply::Ending::Complete && reply.byte_interval.count() > 0) {
        if (!write_paced(stream, reply)) return;
        continue;
      }
      if (reply.ending != ScriptedReply::Ending::Complete) {
        write_unfinished(stream, reply);
        // Holds the connection open until the server stops; a cut reply skips this and is closed
        // at once.
        if (reply.ending == ScriptedReply::Ending::Never) wait(std::nullopt);
        return;
      }
      http::response<http::string_body> response{static_cast<http::status>(reply.status), request.version()};
      response.reason(reason_of(reply));
      for (const auto& [name, value] : reply.headers) response.insert(name, value);
      response.body() = reply.body;
      response.keep_alive(request.keep_alive());
      // Derives Content-Length from the body, so it has to follow the body's assignment.
      response.prepare_payload();
      http::write(stream, response, error);
      if (error || !response.keep_alive()) return;
    }
  }

  // The whole body, slowly; false when the connection or the stand-in ends.
  template <class Stream>
  bool write_paced(Stream& stream, const ScriptedReply& reply) {
    std::string head = fmt::format("HTTP/1.1 {} {}\r\n", reply.status, reason_of(reply));
    for (const auto& [name, value] : reply.headers) head += fmt::format("{}: {}\r\n", name, value);
    head += fmt::format("Content-Length: {}\r\n\r\n", reply.body.size());
    beast::error_code error;
    asio::write(stream, asio::buffer(head), error);
    // Each byte has its own pause and write, so 5 bytes at 100 ms take at least 500 ms. A failed
    // write is noticed at the next byte, or by the final return.
    for (char byte : reply.body) {
      if (error || !wait(reply.byte_interval)) return false;
      asio::write(stream, asio::buffer(&byte, 1), error);
    }
    return !error;
  }

  // Headers that promise more body than follows.
  template <class Stream>
  void write_unfinished(Stream& stream, const ScriptedReply& reply) {
    std::string head = fmt::format("HTTP/1.1 {} {}\r\n", reply.status, reason_of(reply));
    for (const auto& [name, value] : reply.headers) head += fmt::format("{}: {}\r\n", name, value);
    // A 3-byte body is announced as 1000003 bytes, which leaves the client waiting for the rest.
    head += fmt::format("Content-Length: {}\r\n\r\n", reply.body.size() + kPromisedExtra);
    head += reply.body;
    beast::error_code ignored;
    asio::write(stream, asio::buffer(head), ignored);
  }

  const Mode mode;
  const Script script;
  std::optional<ssl::context> tls;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  unsigned short port = 0;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<RecordedRequest> recorded;
  std::vector<int> live;  // sockets of open connections
  std::size_t accepted = 0;
  bool stopping = false;
  std::vector<std::thread> connection_threads;  // touched by the accept thread, then the destructor
  std::thread accept_thread;
  std::thread watchdog;
};

Server::Server(std::unique_ptr<State> state) : state_(std::move(state)) {}
Server::~Server() = default;

std::unique_ptr<Server> Server::http(Script script) {
  auto state = std::make_unique<State>(State::Mode::Answer, std::move(script));
  state->start();
  return std::unique_ptr<Server>(new Server(std::move(state)));
}

std::unique_ptr<Server> Server::https(Script script, TlsIdentity identity) {
  auto state = std::make_unique<State>(State::Mode::Answer, std::move(script));
  // Must be in place before start, because connection threads look at `tls` without a lock.
  state->tls.emplace(ssl::context::tls_server);
  state->tls->use_certificate_chain(asio::buffer(identity.certificate_pem));
  state->tls->use_private_key(asio::buffer(identity.key_pem), ssl::context::pem);
  state->start();
  return std::unique_ptr<Server>(new Server(std::move(state)));
}

std::unique_ptr<Server> Server::silent(std::optional<TlsIdentity> identity) {
  // The empty script is never called: silent mode goes back to reading before reaching it.
  auto state = std::make_unique<State>(State::Mode::Silent, Script{});
  if (identity) {
    state->tls.emplace(ssl::context::tls_server);
    state->tls->use_certificate_chain(asio::buffer(identity->certificate_pem));
    state->tls->use_private_key(asio::buffer(identity->key_pem), ssl::context::pem);
  }
  state->start();
  return std::unique_ptr<Server>(new Server(std::move(state)));
}

unsigned short Server::port() const { return state_->port; }

std::string Server::url(std::string_view path) const {
  return fmt::format("{}://127.0.0.1:{}{}", state_->tls ? "https" : "http", state_->port, path);
}

Server::Requests Server::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->recorded;
}

// `done` runs with the mutex held, so it must not call requests() or connections(), which lock it
// again. It is tested before the first wait, so requests already recorded count.
bool Server::wait_until(const std::function<bool(const Requests&)>& done, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, timeout, [&] { return done(state_->recorded); });
}

bool Server::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  return wait_until([count](const Requests& recorded) { return recorded.size() >= count; }, timeout);
}

// Includes connections that have closed and those whose TLS handshake failed.
std::size_t Server::connections() const {
  std::lock_guard lock(state_->mutex);
  return state_->accepted;
}

RefusedPort::RefusedPort() {
  socket_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The zeroed port asks the system for a free one, and getsockname overwrites `address` with the
  // choice. The open socket keeps the port taken for the object's lifetime.
  if (socket_ < 0 || ::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("cannot reserve a port on 127.0.0.1");
  }
  port_ = ntohs(address.sin_port);
}

RefusedPort::~RefusedPort() {
  if (socket_ >= 0) ::close(socket_);
}

std::string RefusedPort::url(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }

void clear_proxy_environment() {
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                           "no_proxy", "NO_PROXY"}) {
    ::unsetenv(name);
  }
}

}  // namespace korv::standin
