#pragma once

// What the back end needs from the window shell, and what a request to the
// back end carries. platform/ implements the shell; tests use FakeShell.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace korv {

class WebviewWindow;

class Shell {
 public:
  virtual ~Shell() = default;
  // Sends one event with a JSON payload to every listener of the front end.
  // A failed send is the shell's to swallow: events never fail a job.
  virtual void emit_event(std::string_view name, std::string_view payload_json) = 0;
};

// The payload of a request: JSON text, or raw bytes that no argument reads.
struct JsonPayload {
  std::string text;
};
struct BytesPayload {
  std::vector<std::uint8_t> bytes;
};
using Payload = std::variant<JsonPayload, BytesPayload>;

// One answer: a result value, or a failure value ({kind,message} or a string).
struct Reply {
  bool ok = false;
  std::string json;

  static Reply success(std::string json) { return {true, std::move(json)}; }
  static Reply failure(std::string json) { return {false, std::move(json)}; }
};

// {"ok":true,"value":…} or {"ok":false,"error":…}, the same in every shell.
std::string reply_envelope(const Reply& reply);

// A one-shot channel back to the caller.
class Responder {
 public:
  using Callback = std::function<void(Reply)>;
  Responder() = default;
  explicit Responder(Callback callback) : callback_(std::move(callback)) {}
  Responder(Responder&&) noexcept = default;
  Responder& operator=(Responder&&) noexcept = default;

  void send(Reply reply) {
    if (!callback_) return;
    auto callback = std::move(callback_);
    callback_ = nullptr;
    callback(std::move(reply));
  }
  bool answered() const { return !callback_; }

 private:
  Callback callback_;
};

struct Request {
  std::string command;
  Payload payload;
  Responder reply;
  // The window whose web view sent the request; none from a sender that is
  // no window's web view (the harness, tests).
  std::shared_ptr<WebviewWindow> window;
};

// Records events and replies in the one order in which they happened.
class FakeShell final : public Shell {
 public:
  struct Entry {
    enum class Type { Event, Reply } type;
    std::string name;  // event name; the request's command for a reply
    std::string json;  // event payload; the reply envelope
  };

  void emit_event(std::string_view name, std::string_view payload_json) override;

  // A responder whose reply is recorded under `command`.
  Responder responder(std::string command);
  // A request with a JSON payload answered into the record.
  Request request(std::string command, std::string args_json);

  std::vector<Entry> entries() const;
  std::vector<Entry> events() const;
  std::size_t reply_count() const;
  // Waits until `count` replies were recorded; false on timeout.
  bool wait_for_replies(std::size_t count, int timeout_ms = 5000) const;
  // The envelope of the one reply to `command`, after waiting for it.
  std::string wait_reply(const std::string& command, int timeout_ms = 5000) const;

 private:
  void record(Entry entry);

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Entry> entries_;
  std::size_t replies_ = 0;
};

}  // namespace korv
