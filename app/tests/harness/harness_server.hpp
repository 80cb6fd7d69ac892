#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/bus.hpp"
#include "app/shell.hpp"

namespace korv::harness {

// Hands every event to every subscribed stream, in emit order.
class BroadcastShell final : public Shell {
 public:
  struct Subscriber {
    std::mutex mutex;
    std::condition_variable ready;
    std::condition_variable drained;
    std::deque<std::string> frames;  // whole "id: …\nevent: …\ndata: …\n\n" frames
    std::uint64_t queued = 0;
    std::uint64_t written = 0;
    bool closed = false;
  };

  void emit_event(std::string_view name, std::string_view payload_json) override;
  std::shared_ptr<Subscriber> subscribe();
  void unsubscribe(const std::shared_ptr<Subscriber>& subscriber);
  // Waits, at most `limit` per stream, until every stream has written the
  // frames queued so far, so that a reply goes out after the events its
  // command emitted, as it does in the window.
  void wait_until_written(std::chrono::milliseconds limit);
  // The id of the last event emitted so far (ids count up from 1).
  std::uint64_t last_id();
  // "name=id" for the last event of each name emitted after event `after`,
  // space-separated: a page that reads its replies and its event stream on
  // two connections holds a reply until its stream has caught up with these.
  std::string last_ids_since(std::uint64_t after);

 private:
  std::mutex mutex_;
  std::vector<std::shared_ptr<Subscriber>> subscribers_;
  std::uint64_t last_id_ = 0;
  std::map<std::string, std::uint64_t, std::less<>> last_id_of_name_;
};

// The top-level "args" value of a request body, as its own text ("{}" when
// left out), so that repeated members reach the reader as sent.
std::string args_text(std::string_view body);

// Listens on 127.0.0.1:port (0: any free port) and prints the address as the
// first line of standard output, before set-up logs anything; connections
// wait until serve() takes the socket.
std::expected<int, std::string> listen_on(unsigned short port);

// Serves the listening socket until the process ends.
int serve(CommandBus& bus, BroadcastShell& shell, int listening_socket);

}  // namespace korv::harness
