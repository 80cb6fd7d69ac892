/*
 * Serves the application's page, commands, tiles and events over HTTP on the loopback address. The
 * serve loop gives each connection a thread, and serve_connection sends each request on to the
 * bus, the tile job, the embedded files or the event stream. Events travel from emit_event into
 * one queue per subscriber, and that subscriber's stream thread writes them out. A command's reply
 * is held back for a limited time until the events queued before it are written, so a client can
 * match the two by event id.
 */
#include "app/tests/harness/harness_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <future>
#include <iostream>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "app/acl.hpp"
#include "app/assets.hpp"
#include "app/commands/layers/tile_requests.hpp"
#include "app/state.hpp"
#include "core/json.hpp"

namespace korv::harness {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

void BroadcastShell::emit_event(std::string_view name, std::string_view payload_json) {
  // Held until the frame is in all queues, so each subscriber gets the events in id order. Where
  // both locks are taken, this one comes first and the subscriber's second; the reverse order
  // could deadlock.
  std::lock_guard lock(mutex_);
  const std::uint64_t id = ++last_id_;
  last_id_of_name_.insert_or_assign(std::string(name), id);
  // Event 4 named "done" with payload {} becomes "id: 4", "event: done" and "data: {}" on three
  // lines, and the blank line ends the event. The payload must be a single line, because a line
  // break would end the data field.
  const std::string frame = "id: " + std::to_string(id) + "\nevent: " + std::string(name) +
                            "\ndata: " + std::string(payload_json) + "\n\n";
  for (const auto& subscriber : subscribers_) {
    std::lock_guard sub_lock(subscriber->mutex);
    subscriber->frames.push_back(frame);
    ++subscriber->queued;
    subscriber->ready.notify_one();
  }
}

// A new subscriber gets only events emitted from now on; earlier ones are not replayed.
std::shared_ptr<BroadcastShell::Subscriber> BroadcastShell::subscribe() {
  auto subscriber = std::make_shared<Subscriber>();
  std::lock_guard lock(mutex_);
  subscribers_.push_back(subscriber);
  return subscriber;
}

// The subscriber is taken off the list first, so no new frame reaches it, and is then marked
// closed to release anyone in wait_until_written who would otherwise wait for frames that will not
// be written.
void BroadcastShell::unsubscribe(const std::shared_ptr<Subscriber>& subscriber) {
  {
    std::lock_guard lock(mutex_);
    std::erase(subscribers_, subscriber);
  }
  std::lock_guard sub_lock(subscriber->mutex);
  subscriber->closed = true;
  subscriber->drained.notify_all();
}

// Notes how many frames each subscriber has been given so far, then waits for its written count to
// reach that number. With 5 queued and 3 written it waits for two more, and events emitted
// meanwhile do not prolong it. The waiting happens without mutex_, so emit_event can go on. The
// limit applies to each subscriber in turn, and running out of time is not reported.
void BroadcastShell::wait_until_written(std::chrono::milliseconds limit) {
  std::vector<std::pair<std::shared_ptr<Subscriber>, std::uint64_t>> targets;
  {
    std::lock_guard lock(mutex_);
    for (const auto& subscriber : subscribers_) {
      std::lock_guard sub_lock(subscriber->mutex);
      targets.emplace_back(subscriber, subscriber->queued);
    }
  }
  for (const auto& [subscriber, target] : targets) {
    std::unique_lock sub_lock(subscriber->mutex);
    subscriber->drained.wait_for(sub_lock, limit,
                                 [&] { return subscriber->closed || subscriber->written >= target; });
  }
}

std::uint64_t BroadcastShell::last_id() {
  std::lock_guard lock(mutex_);
  return last_id_;
}

// Gives the newest id of each event name emitted after the given id. If "a" was last 3 and "b"
// last 6, asking since 4 gives "b=6"; several events of one name give a single mark.
std::string BroadcastShell::last_ids_since(std::uint64_t after) {
  std::lock_guard lock(mutex_);
  std::string marks;
  for (const auto& [name, id] : last_id_of_name_) {
    if (id <= after) continue;
    if (!marks.empty()) marks += ' ';
    marks += name + "=" + std::to_string(id);
  }
  return marks;
}

namespace {

// Past one JSON value starting at `pos` (the text is known to be valid JSON).
std::size_t skip_value(std::string_view text, std::size_t pos) {
  // Brackets inside strings must not count, so strings are tracked apart from the depth.
  int depth = 0;
  bool in_string = false;
  for (; pos < text.size(); ++pos) {
    const char c = text[pos];
    if (in_string) {
      // Skips the escaped character, so that \" does not end the string.
      if (c == '\\') {
        ++pos;
      } else if (c == '"') {
        in_string = false;
        if (depth == 0) return pos + 1;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      // A closing bracket at depth zero belongs to the enclosing object, so a number or literal
      // ends just before it: for "5}" from position 0 the result is 1.
      if (depth == 0) return pos;
      if (--depth == 0) return pos + 1;
    } else if (c == ',' && depth == 0) {
      return pos;
    }
  }
  return pos;
}

std::size_t skip_blanks(std::string_view text, std::size_t pos) {
  while (pos < text.size() && std::strchr(" \t\r\n", text[pos]) != nullptr) ++pos;
  return pos;
}

}  // namespace

// Cuts the text of "args" out of the body instead of writing it again from the parsed value, so
// 5.0 stays 5.0 and duplicate keys still reach the bus's own decoder. The body
// {"cmd":"x","args":{"value":5.0}} gives {"value":5.0}. Without such a key, or when the body is
// not an object, the result is {}.
std::string args_text(std::string_view body) {
  std::string found = "{}";
  std::size_t pos = skip_blanks(body, 0);
  if (pos >= body.size() || body[pos] != '{') return found;
  ++pos;
  while (pos < body.size()) {
    pos = skip_blanks(body, pos);
    if (pos >= body.size() || body[pos] != '"') break;
    const std::size_t key_end = skip_value(body, pos);
    const std::string_view key = body.substr(pos, key_end - pos);
    pos = skip_blanks(body, key_end);
    if (pos >= body.size() || body[pos] != ':') break;
    pos = skip_blanks(body, pos + 1);
    const std::size_t value_end = skip_value(body, pos);
    // The key is compared with its quotes, as written in the body. The loop goes on after a match,
    // so the last "args" wins, and one nested inside another value is not seen because skip_value
    // steps over it.
    if (key == "\"args\"") found = std::string(body.substr(pos, value_end - pos));
    pos = skip_blanks(body, value_end);
    if (pos >= body.size() || body[pos] != ',') break;
    ++pos;
  }
  return found;
}

namespace {

http::response<http::string_body> text_response(const http::request<http::string_body>& request,
                                                http::status status, std::string body,
                                                std::string_view content_type) {
  http::response<http::string_body> response{status, request.version()};
  response.set(http::field::content_type, std::string(content_type));
  response.keep_alive(request.keep_alive());
  response.body() = std::move(body);
  // Sets the content length from the body, so it has to come after the body is in place.
  response.prepare_payload();
  return response;
}

http::response<http::string_body> invoke(CommandBus& bus, BroadcastShell& shell,
                                         const http::request<http::string_body>& request) {
  // The parse checks the body and finds the command name. It must succeed before args_text is
  // called, because that scan relies on valid JSON.
  auto parsed = json::parse(request.body());
  if (!parsed || !parsed->is_object() || !parsed->contains("cmd") || !(*parsed)["cmd"].is_string()) {
    return text_response(request, http::status::bad_request,
                         "expected a JSON object {\"cmd\": text, \"args\": value}\n", "text/plain");
  }
  // The promise is shared with the responder, which may answer from another thread while this one
  // waits on the future. A promise accepts one value, and a second answer would throw.
  auto answered = std::make_shared<std::promise<Reply>>();
  auto reply = answered->get_future();
  Request command{(*parsed)["cmd"].get<std::string>(), JsonPayload{args_text(request.body())},
                  Responder([answered](Reply r) { answered->set_value(std::move(r)); })};
  // Read before the command is routed, so that events it emits right away get a higher id and
  // appear in the header.
  const std::uint64_t before = shell.last_id();
  // The same gate as the window: plugin names first, then the bus.
  route_request(bus, std::move(command));
  Reply answer = reply.get();
  // Lets the streams catch up before the reply goes out, for at most two seconds per subscriber.
  // The header then names the newest event ids since the start, including those of other commands
  // running at the same time. It is left out when there are none.
  shell.wait_until_written(std::chrono::seconds(2));
  auto response = text_response(request, http::status::ok, reply_envelope(std::move(answer)), "application/json");
  if (std::string marks = shell.last_ids_since(before); !marks.empty()) response.set("X-Korv-Events", marks);
  return response;
}

// Any other GET is the page asking for its own files, as from the window's
// asset scheme.
http::response<http::string_body> serve_asset(const http::request<http::string_body>& request) {
  AssetAnswer answer = resolve_asset(embedded_assets(), std::string_view(request.target()));
  return text_response(request, static_cast<http::status>(answer.status), std::move(answer.body),
                       answer.content_type);
}

// A GET whose Host is korv.localhost is the map asking the korv scheme for a
// tile: korv://localhost plus the target, answered as the window answers it.
bool is_korv_request(const http::request<http::string_body>& request) {
  // The host must match exactly, so a Host with a port added is not taken for a tile request.
  auto host = request.find(http::field::host);
  return request.method() == http::verb::get && host != request.end() && host->value() == "korv.localhost";
}

http::response<http::string_body> serve_korv(CommandBus& bus, const http::request<http::string_body>& request) {
  const std::string uri = "korv://localhost" + std::string(request.target());
  // The tile is made on the blocking pool while this thread waits for it, which is why the job may
  // hold the bus by reference. A job that fails to give an answer becomes a 500 with the error as
  // text.
  auto job = bus.runtime().blocking.spawn([&bus, uri] {
    return tile_request_job(bus.shell(), bus.states().find<AppState>(), uri, *process_tile_request_records());
  });
  auto answered = job.get();
  if (!answered) return text_response(request, http::status::internal_server_error, answered.error(), "text/plain");
  http::response<http::string_body> response{static_cast<http::status>(answered->status), request.version()};
  // Insert keeps repeated header names, where set would replace the earlier value.
  for (const auto& [name, value] : answered->headers) response.insert(name, value);
  response.keep_alive(request.keep_alive());
  response.body() = std::move(answered->body);
  response.prepare_payload();
  return response;
}

void stream_events(tcp::socket& socket, BroadcastShell& shell) {
  // Subscribing comes before the response head, so once the client reads ": subscribed", a comment
  // line in the event stream format, later events are sure to be queued for it.
  auto subscriber = shell.subscribe();
  beast::error_code error;
  const std::string head =
      "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
      "Connection: close\r\n\r\n: subscribed\n\n";
  asio::write(socket, asio::buffer(head), error);
  while (!error) {
    std::string frame;
    {
      std::unique_lock lock(subscriber->mutex);
      // The wait checks the queue itself, so a frame pushed before this thread got here is not
      // missed. The lock is dropped before the socket write, so a slow client does not hold up
      // emit_event.
      subscriber->ready.wait(lock, [&] { return !subscriber->frames.empty(); });
      frame = std::move(subscriber->frames.front());
      subscriber->frames.pop_front();
    }
    asio::write(socket, asio::buffer(frame), error);
    std::lock_guard lock(subscriber->mutex);
    // Counted once the write has returned, even with an error; that error then ends the loop, and
    // unsubscribe releases the waiters for frames still queued.
    ++subscriber->written;
    subscriber->drained.notify_all();
  }
  shell.unsubscribe(subscriber);
}

void serve_connection(tcp::socket socket, CommandBus& bus, BroadcastShell& shell) {
  // Kept across requests, because one read may already take in the first bytes of the next
  // request.
  beast::flat_buffer buffer;
  for (;;) {
    http::request<http::string_body> request;
    beast::error_code error;
    http::read(socket, buffer, request, error);
    if (error) return;
    // An event stream takes over the connection for good, so no further request is read from it.
    if (request.method() == http::verb::get && request.target() == "/events") {
      stream_events(socket, shell);
      return;
    }
    // The tile check has to come before the plain GET, which would otherwise look for the tile
    // among the embedded files.
    http::response<http::string_body> response =
        request.method() == http::verb::post && request.target() == "/invoke" ? invoke(bus, shell, request)
        : is_korv_request(request)                                           ? serve_korv(bus, request)
        : request.method() == http::verb::get
            ? serve_asset(request)
            : text_response(request, http::status::not_found, "not found\n", "text/plain");
    http::write(socket, response, error);
    if (error || !response.keep_alive()) return;
  }
}

}  // namespace

// Returns a listening socket that the caller owns. With port 0 the system picks a free port, and
// getsockname puts the real one into the address for the line printed below. Only the loopback
// address is bound, so other machines cannot connect.
std::expected<int, std::string> listen_on(unsigned short port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int reuse = 1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The chain stops at the first call that fails, so errno still belongs to that call.
  if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) != 0 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, SOMAXCONN) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    // Copied before the close, which may change errno.
    const std::string reason = std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return std::unexpected(reason);
  }
  // The flush matters: a program that started this one and reads its output through a pipe gets
  // the port at once.
  std::cout << "listening on http://127.0.0.1:" << ntohs(address.sin_port) << std::endl;
  return fd;
}

// Accepts connections until an exception ends the loop, so the only return value is 1. The
// acceptor takes over the listening socket and closes it.
int serve(CommandBus& bus, BroadcastShell& shell, int listening_socket) {
  try {
    asio::io_context context;
    tcp::acceptor acceptor(context, tcp::v4(), listening_socket);
    for (;;) {
      tcp::socket socket(context);
      acceptor.accept(socket);
      // The threads are detached and hold references, so the bus and the shell must outlive every
      // open connection, even after serve has returned.
      std::thread([socket = std::move(socket), &bus, &shell]() mutable {
        serve_connection(std::move(socket), bus, shell);
      }).detach();
    }
  } catch (const std::exception& error) {
    std::cerr << "korvel-harness: " << error.what() << "\n";
    return 1;
  }
}

}  // namespace korv::harness
