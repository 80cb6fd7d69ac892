#include "app/mcp/server.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <atomic>
#include <limits>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "core/log.hpp"
#include "core/os_error.hpp"
#include "core/utf8.hpp"

namespace korv {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// The request-body limit; the head itself is read without one.
constexpr std::uint64_t kBodyLimit = 2'097'152;
// What is read and dropped after a refusal sent before the body was read.
constexpr std::size_t kDrainLimit = 8 * kBodyLimit;
constexpr auto kDrainTime = std::chrono::seconds(2);

using Strand = asio::strand<asio::io_context::executor_type>;
using Socket = asio::basic_stream_socket<tcp, Strand>;
using Acceptor = asio::basic_socket_acceptor<tcp, Strand>;
using Parser = http::request_parser<http::string_body>;

std::string_view view(beast::string_view text) { return {text.data(), text.size()}; }

// One accepted connection; everything but close() at shutdown runs on its strand.
struct Connection {
  explicit Connection(Socket accepted) : socket(std::move(accepted)) {}
  void close() {
    beast::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }

  Socket socket;
  // A request is with the handler: a graceful stop lets it be answered.
  bool in_handler = false;
};

HttpAnswer text_answer(std::uint16_t status, std::string text) {
  return HttpAnswer{status, "text/plain; charset=utf-8", std::move(text), {}};
}

HttpAnswer empty_answer(std::uint16_t status) { return HttpAnswer{status, "", "", {}}; }

const beast::error_category& http_errors() { return http::make_error_code(http::error::end_of_stream).category(); }

// The peer went away: nothing to answer.
bool connection_ended(const beast::error_code& error) {
  return error == http::error::end_of_stream || error == http::error::partial_message ||
         error.category() != http_errors();
}

}  // namespace

struct McpIo::Context {
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::mutex mutex;
  std::vector<std::weak_ptr<RunningServer::Core>> servers;
};

struct RunningServer::Core : std::enable_shared_from_this<RunningServer::Core> {
  Core(const std::shared_ptr<McpIo::Context>& owner, McpServerState server_state)
      : context(owner),
        io(owner->io),
        state(std::move(server_state)),
        acceptor(asio::make_strand(owner->io)),
        accept_retry(acceptor.get_executor()) {}

  bool add(const std::shared_ptr<Connection>& connection) {
    std::lock_guard lock(mutex);
    if (stopping) return false;
    std::erase_if(connections, [](const std::weak_ptr<Connection>& entry) { return entry.expired(); });
    connections.push_back(connection);
    ++live;
    return true;
  }
  void connection_done() {
    std::lock_guard lock(mutex);
    --live;
    end_if_idle();
  }
  void accepting_done() {
    std::lock_guard lock(mutex);
    accepting = false;
    end_if_idle();
  }
  void end_if_idle() {
    if (accepting || live > 0) return;
    ended = true;
    ended_changed.notify_all();
  }

  std::vector<std::shared_ptr<Connection>> open_connections() {
    std::lock_guard lock(mutex);
    std::vector<std::shared_ptr<Connection>> open;
    for (const auto& entry : connections) {
      if (auto connection = entry.lock()) open.push_back(std::move(connection));
    }
    return open;
  }

  void begin_stop() {
    if (stopping.exchange(true)) return;
    asio::post(acceptor.get_executor(), [self = shared_from_this()] {
      beast::error_code ignored;
      self->acceptor.close(ignored);
      self->accept_retry.cancel();
    });
    for (auto& connection : open_connections()) {
      asio::post(connection->socket.get_executor(), [connection] {
        if (!connection->in_handler) connection->close();
      });
    }
  }
  void wait_ended() {
    std::unique_lock lock(mutex);
    ended_changed.wait(lock, [this] { return ended; });
  }
  // Only once no I/O thread runs.
  void close_everything() {
    beast::error_code ignored;
    acceptor.close(ignored);
    for (auto& connection : open_connections()) connection->close();
  }

  // Not owned: the context owns what runs on it, and so this.
  std::weak_ptr<McpIo::Context> context;
  asio::io_context& io;
  const McpServerState state;
  Acceptor acceptor;
  // The pause after a failed accept, on the acceptor's strand; a stop ends it.
  asio::basic_waitable_timer<std::chrono::steady_clock, asio::wait_traits<std::chrono::steady_clock>, Strand>
      accept_retry;
  std::uint16_t port = 0;
  std::atomic<bool> stopping{false};

  std::mutex mutex;
  std::condition_variable ended_changed;
  std::vector<std::weak_ptr<Connection>> connections;
  std::size_t live = 0;
  bool accepting = true;
  bool ended = false;
};

namespace {

using Core = RunningServer::Core;

asio::awaitable<bool> write_answer(Socket& socket, unsigned version, const HttpAnswer& answer, bool keep_alive) {
  http::response<http::string_body> response{static_cast<http::status>(answer.status), version};
  if (!answer.content_type.empty()) response.set(http::field::content_type, answer.content_type);
  for (const auto& [name, value] : answer.headers) response.insert(name, value);
  response.body() = answer.body;
  response.keep_alive(keep_alive);
  response.prepare_payload();
  beast::error_code error;
  co_await http::async_write(socket, response, asio::redirect_error(asio::use_awaitable, error));
  co_return !error;
}

// The refusals decided by the head alone, in their order: a forged Host or
// Origin, the router, then a declared length over the limit.
std::optional<HttpAnswer> refuse_head(const Core& core, const Parser& parser) {
  const auto& head = parser.get();
  std::vector<std::string_view> hosts;
  std::vector<std::string_view> origins;
  auto collect = [&head](http::field name, std::vector<std::string_view>& out) {
    auto [first, last] = head.equal_range(name);
    for (; first != last; ++first) out.push_back(view(first->value()));
  };
  collect(http::field::host, hosts);
  collect(http::field::origin, origins);
  if (auto refusal = forged_origin_refusal(hosts, origins, core.port)) {
    return text_answer(403, std::string(*refusal));
  }
  const std::string_view target = view(head.target());
  if (target.substr(0, target.find('?')) != "/mcp") return empty_answer(404);
  if (head.method() != http::verb::post) {
    HttpAnswer answer = empty_answer(405);
    answer.headers.emplace_back("Allow", "POST");
    return answer;
  }
  if (auto length = parser.content_length(); length && *length > kBodyLimit) {
    return text_answer(413, "Failed to buffer the request body: length limit exceeded");
  }
  return std::nullopt;
}

bool expects_continue(const Parser& parser) {
  const auto& head = parser.get();
  auto expect = head.find(http::field::expect);
  return expect != head.end() && beast::iequals(expect->value(), "100-continue");
}

// A refusal sent before the whole request was read. Closing at once, with
// the client still sending, would reset the connection and could destroy the
// answer before the client reads it; so the rest is read and dropped for a
// short, bounded while first.
asio::awaitable<void> drain_before_close(Socket& socket) {
  beast::error_code error;
  socket.shutdown(tcp::socket::shutdown_send, error);
  if (error) co_return;
  asio::steady_timer deadline(socket.get_executor(), kDrainTime);
  deadline.async_wait([&socket](const beast::error_code& waited) {
    beast::error_code ignored;
    if (!waited) socket.cancel(ignored);
  });
  std::array<char, 65536> scratch;
  for (std::size_t drained = 0; drained < kDrainLimit;) {
    drained += co_await socket.async_read_some(asio::buffer(scratch), asio::redirect_error(asio::use_awaitable, error));
    if (error) break;
  }
  deadline.cancel();
}

// The handler's answer, awaited on the connection's strand while a tool may
// run on the blocking pool.
asio::awaitable<HttpAnswer> handler_answer(Core& core, std::optional<std::string_view> authorization,
                                           std::string_view body) {
  auto executor = co_await asio::this_coro::executor;
  auto context = core.context.lock();
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(HttpAnswer)>(
      [&](auto handler) {
        handle_mcp_post(core.state, authorization, body,
                        [handler = std::move(handler), executor, context](HttpAnswer answer) mutable {
                          // Resumed on the strand, never on the pool's thread.
                          asio::post(executor, [handler = std::move(handler), answer = std::move(answer)]() mutable {
                            std::move(handler)(std::move(answer));
                          });
                        });
      },
      asio::use_awaitable);
}

// One request and its answer; false when the connection is to end.
asio::awaitable<bool> serve_request(Core& core, Connection& connection, beast::flat_buffer& buffer) {
  Parser parser;
  // No limit yet: the head is checked and routed first. (An empty optional
  // would refuse every body here.)
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  beast::error_code error;
  co_await http::async_read_header(connection.socket, buffer, parser, asio::redirect_error(asio::use_awaitable, error));
  if (error) {
    if (!connection_ended(error)) co_await write_answer(connection.socket, 11, empty_answer(400), false);
    co_return false;
  }
  const unsigned version = parser.get().version();
  // Answered before the body is read, so the connection cannot go on.
  if (auto refused = refuse_head(core, parser)) {
    if (co_await write_answer(connection.socket, version, *refused, false) && !parser.is_done()) {
      co_await drain_before_close(connection.socket);
    }
    co_return false;
  }
  parser.body_limit(kBodyLimit);
  if (expects_continue(parser)) {
    http::response<http::empty_body> proceed{http::status::continue_, version};
    co_await http::async_write(connection.socket, proceed, asio::redirect_error(asio::use_awaitable, error));
    if (error) co_return false;
  }
  co_await http::async_read(connection.socket, buffer, parser, asio::redirect_error(asio::use_awaitable, error));
  if (error == http::error::body_limit) {
    if (co_await write_answer(connection.socket, version,
                              text_answer(413, "Failed to buffer the request body: length limit exceeded"), false)) {
      co_await drain_before_close(connection.socket);
    }
    co_return false;
  }
  if (error) {
    if (!connection_ended(error)) {
      co_await write_answer(connection.socket, version,
                            text_answer(400, "Failed to buffer the request body: " + error.message()), false);
    }
    co_return false;
  }
  const bool keep_alive = parser.get().keep_alive();
  http::request<http::string_body> request = parser.release();
  if (auto fault = first_utf8_fault(request.body())) {
    co_return co_await write_answer(connection.socket, version,
                                    text_answer(400, "Request body didn't contain valid UTF-8: " + fault->display()),
                                    keep_alive) &&
        keep_alive;
  }
  std::optional<std::string_view> authorization;
  if (auto field = request.find(http::field::authorization); field != request.end()) {
    authorization = view(field->value());
  }
  connection.in_handler = true;
  const HttpAnswer answer = co_await handler_answer(core, authorization, request.body());
  const bool go_on = keep_alive && !core.stopping;
  const bool written = co_await write_answer(connection.socket, version, answer, go_on);
  connection.in_handler = false;
  co_return written && go_on;
}

asio::awaitable<void> serve_connection(std::shared_ptr<Core> core, std::shared_ptr<Connection> connection) {
  try {
    beast::flat_buffer buffer;
    while (!core->stopping && co_await serve_request(*core, *connection, buffer)) {
    }
  } catch (...) {
    // A failed allocation ends this connection only.
  }
  connection->close();
  core->connection_done();
}

// A failed accept other than a handshake the peer gave up (descriptors or
// memory used up) fails again at once until its cause goes: the loop waits
// between tries, longer while it lasts, and the log has the first failure
// of a run and then a line a minute.
class AcceptFailures {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kFirstWait = std::chrono::milliseconds(100);
  static constexpr auto kLongestWait = std::chrono::milliseconds(1000);
  static constexpr auto kLogEvery = std::chrono::minutes(1);

  // The wait before the next try.
  std::chrono::milliseconds failed(const beast::error_code& error) {
    const auto now = Clock::now();
    ++unlogged_;
    if (failures_++ == 0) {
      log::warn(log::target::mcp_server, "accepting a connection failed: {}; retrying", error.message());
      logged_at_ = now;
      unlogged_ = 0;
      wait_ = kFirstWait;
      return wait_;
    }
    if (now - logged_at_ >= kLogEvery) {
      log::warn(log::target::mcp_server, "accepting a connection still fails: {} ({} more failures)",
                error.message(), unlogged_);
      logged_at_ = now;
      unlogged_ = 0;
    }
    wait_ = std::min(wait_ * 2, kLongestWait);
    return wait_;
  }
  void succeeded() {
    if (failures_ == 0) return;
    log::info(log::target::mcp_server, "accepting connections again after {} failures", failures_);
    failures_ = 0;
  }

 private:
  std::uint64_t failures_ = 0;
  std::uint64_t unlogged_ = 0;
  Clock::time_point logged_at_;
  std::chrono::milliseconds wait_{0};
};

asio::awaitable<void> accept_connections(std::shared_ptr<Core> core) {
  AcceptFailures failures;
  for (;;) {
    beast::error_code error;
    Socket socket = co_await core->acceptor.async_accept(asio::make_strand(core->io),
                                                         asio::redirect_error(asio::use_awaitable, error));
    if (core->stopping || error == asio::error::operation_aborted || !core->acceptor.is_open()) break;
    if (error == asio::error::connection_aborted) continue;
    if (error) {
      core->accept_retry.expires_after(failures.failed(error));
      beast::error_code ended;
      co_await core->accept_retry.async_wait(asio::redirect_error(asio::use_awaitable, ended));
      continue;
    }
    failures.succeeded();
    auto connection = std::make_shared<Connection>(std::move(socket));
    if (!core->add(connection)) {
      connection->close();
      break;
    }
    asio::co_spawn(connection->socket.get_executor(), serve_connection(core, connection), asio::detached);
  }
  core->accepting_done();
}

}  // namespace

McpIo::McpIo(std::size_t thread_count) : context_(std::make_shared<Context>()) {
  context_->work.emplace(asio::make_work_guard(context_->io));
  thread_count = std::max<std::size_t>(thread_count, 1);
  for (std::size_t index = 0; index < thread_count; ++index) {
    threads_.emplace_back([context = context_.get()] {
      for (;;) {
        try {
          context->io.run();
          return;
        } catch (...) {
          // A handler's failure must not end the thread; nothing is logged here.
        }
      }
    });
  }
}

McpIo::~McpIo() {
  context_->work.reset();
  context_->io.stop();
  for (std::thread& thread : threads_) thread.join();
  std::vector<std::shared_ptr<RunningServer::Core>> servers;
  {
    std::lock_guard lock(context_->mutex);
    for (const auto& entry : context_->servers) {
      if (auto server = entry.lock()) servers.push_back(std::move(server));
    }
  }
  // Idle or not, every connection ends now.
  for (const auto& server : servers) server->close_everything();
}

std::expected<std::unique_ptr<RunningServer>, std::string> RunningServer::start(McpIo& io, std::uint16_t port,
                                                                                McpServerState state) {
  const auto& context = io.context();
  auto core = std::make_shared<Core>(context, std::move(state));
  const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
  beast::error_code error;
  core->acceptor.open(endpoint.protocol(), error);
  // Rebinds past TIME_WAIT; a port that is listened on still refuses.
  if (!error) core->acceptor.set_option(asio::socket_base::reuse_address(true), error);
  if (!error) core->acceptor.bind(endpoint, error);
  if (!error) core->acceptor.listen(asio::socket_base::max_listen_connections, error);
  tcp::endpoint bound;
  if (!error) bound = core->acceptor.local_endpoint(error);
  if (error) {
    if (error.category() == asio::error::get_system_category()) return std::unexpected(OsError{error.value()}.display());
    return std::unexpected(error.message());
  }
  core->port = bound.port();
  {
    std::lock_guard lock(context->mutex);
    std::erase_if(context->servers, [](const std::weak_ptr<Core>& entry) { return entry.expired(); });
    context->servers.push_back(core);
  }
  asio::co_spawn(core->acceptor.get_executor(), accept_connections(core), asio::detached);
  return std::unique_ptr<RunningServer>(new RunningServer(std::move(core)));
}

RunningServer::~RunningServer() { core_->begin_stop(); }

std::string RunningServer::address() const { return "127.0.0.1:" + std::to_string(core_->port); }

std::uint16_t RunningServer::port() const { return core_->port; }

void RunningServer::shutdown() {
  core_->begin_stop();
  core_->wait_ended();
}

}  // namespace korv
