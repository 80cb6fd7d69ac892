/*
 * Builds the reply envelope and implements the shell used by tests, which appends events and
 * replies to one list under one mutex. A request made here carries a responder that writes its
 * answer into that same list, and the wait methods sleep on the condition variable that record()
 * signals after an append.
 */
#include "app/shell.hpp"

#include <algorithm>
#include <chrono>

namespace korv {

std::string reply_envelope(const Reply& reply) {
  std::string out;
  // The longer frame, the failure one, takes 21 characters with its closing brace, so 24 extra
  // bytes cover both.
  out.reserve(reply.json.size() + 24);
  out += reply.ok ? R"({"ok":true,"value":)" : R"({"ok":false,"error":)";
  out += reply.json;
  out += '}';
  return out;
}

void FakeShell::emit_event(std::string_view name, std::string_view payload_json) {
  record({Entry::Type::Event, std::string(name), std::string(payload_json)});
}

Responder FakeShell::responder(std::string command) {
  // Captures this, so the shell must outlive the responders it hands out.
  return Responder([this, command = std::move(command)](Reply reply) {
    record({Entry::Type::Reply, command, reply_envelope(reply)});
  });
}

Request FakeShell::request(std::string command, std::string args_json) {
  // Must come first: the next line moves command away.
  Responder reply = responder(command);
  return Request{std::move(command), JsonPayload{std::move(args_json)}, std::move(reply)};
}

void FakeShell::record(Entry entry) {
  std::lock_guard lock(mutex_);
  if (entry.type == Entry::Type::Reply) ++replies_;
  entries_.push_back(std::move(entry));
  changed_.notify_all();
}

std::vector<FakeShell::Entry> FakeShell::entries() const {
  std::lock_guard lock(mutex_);
  return entries_;
}

std::vector<FakeShell::Entry> FakeShell::events() const {
  std::lock_guard lock(mutex_);
  std::vector<Entry> events;
  std::copy_if(entries_.begin(), entries_.end(), std::back_inserter(events),
               [](const Entry& entry) { return entry.type == Entry::Type::Event; });
  return events;
}

std::size_t FakeShell::reply_count() const {
  std::lock_guard lock(mutex_);
  return replies_;
}

bool FakeShell::wait_for_replies(std::size_t count, int timeout_ms) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                           [&] { return replies_ >= count; });
}

std::string FakeShell::wait_reply(const std::string& command, int timeout_ms) const {
  std::unique_lock lock(mutex_);
  // Points into entries_, so it holds only while the lock keeps record() from growing the vector;
  // the return copies the text before unlocking. The last matching reply wins.
  const Entry* found = nullptr;
  changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
    for (const Entry& entry : entries_) {
      if (entry.type == Entry::Type::Reply && entry.name == command) found = &entry;
    }
    return found != nullptr;
  });
  return found ? found->json : std::string("<no reply>");
}

}  // namespace korv
