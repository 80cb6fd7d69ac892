/*
 * Runs ingest commands through a real `CommandBus` and lets a test inspect what they leave behind.
 * A request goes in through `invoke` and comes back as envelope text, while events gather in the
 * `HookedShell` and stored rows are read through the shared `AppState`. Tests that touch layers or
 * points must call `open_project` first, since those helpers dereference the active project. The
 * recorders guard their lists with a mutex, so events may arrive from another thread while the
 * test reads.
 */
#pragma once

// The ingest command tests' fixture: a bus over the product rows, an
// application-data folder, a project to open, files to ingest, and a shell
// that records the events and lets a test act on one as it is sent.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/analytics.hpp"
#include "app/bus.hpp"
#include "app/shell.hpp"
#include "app/state.hpp"
#include "core/json.hpp"
#include "storage/project_store.hpp"
#include "testsupport/testsupport.hpp"

namespace korv::testing {

class HookedShell final : public Shell {
 public:
  void emit_event(std::string_view name, std::string_view payload_json) override {
    record()->emit_event(name, payload_json);
    // Called after recording and with no lock held, so the hook can find its own event in
    // `events()` and may call `clear()` without a deadlock.
    if (on_event) on_event(payload_json);
  }
  std::vector<FakeShell::Entry> events() const { return record()->events(); }
  std::vector<std::string> payloads() const {
    // `events()` returns a copy, so moving the texts out leaves the record whole.
    std::vector<std::string> out;
    for (auto& entry : events()) out.push_back(std::move(entry.json));
    return out;
  }
  // Later events go to a fresh record; one still being sent may land in either.
  void clear() {
    std::lock_guard lock(mutex_);
    record_ = std::make_shared<FakeShell>();
  }

  // Runs on the sending thread and holds up the sender until it returns. No lock guards it, so set
  // it before a command starts that may emit.
  std::function<void(std::string_view)> on_event;

 private:
  // Hands out shared ownership, so a record replaced by `clear()` stays alive for an emit still
  // writing to it.
  std::shared_ptr<FakeShell> record() const {
    std::lock_guard lock(mutex_);
    return record_;
  }

  mutable std::mutex mutex_;
  std::shared_ptr<FakeShell> record_ = std::make_shared<FakeShell>();
};

// Keeps "name properties" of each event, and hands it to `sink` when given.
class RecordingAnalytics final : public AnalyticsClient {
 public:
  // A client of a user who has accepted the terms.
  RecordingAnalytics() { give_consent(); }
  explicit RecordingAnalytics(std::function<void(std::string)> sink) : sink_(std::move(sink)) { give_consent(); }
  void send_event(std::string_view name, std::string properties_json) override {
    std::string text = std::string(name) + " " + properties_json;
    // The sink runs before the text is stored and outside the lock, so it may call `sent()`, which
    // does not yet hold this event.
    if (sink_) sink_(text);
    std::lock_guard lock(mutex_);
    sent_.push_back(std::move(text));
  }
  std::vector<std::string> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    sent_.clear();
  }

 private:
  std::function<void(std::string)> sink_;
  mutable std::mutex mutex_;
  std::vector<std::string> sent_;
};

class IngestFixture : public ::testing::Test {
 protected:
  IngestFixture() : shell(std::make_shared<HookedShell>()), state(new_app_state(app_data.path())) {
    ManagedStates states;
    states.manage(state);
    bus = std::make_unique<CommandBus>(shell, CommandTable(product_command_rows()), std::move(states),
                                       std::make_shared<Runtime>());
  }

  // A failed ASSERT here returns from this helper only; the calling test goes on.
  void open_project() {
    auto store = ProjectStore::open(project_dir.path());
    ASSERT_TRUE(store) << store.error().display();
    ASSERT_TRUE(set_active_project(*state, ActiveProject{project_dir.path(), std::move(*store)}));
  }

  // The counter gives each layer its own name: "layer 1", "layer 2" and so on.
  LayerId create_layer(LayerKind kind) {
    auto project = lock_active_project(*state);
    auto created = (*project)->value().store.create_layer("layer " + std::to_string(++layers_), kind);
    EXPECT_TRUE(created);
    return *created;
  }

  // The project guard lives until `read` has returned, so `read` must not wait for a command that
  // needs the project. The plain `auto` return type drops references, so the caller gets a value
  // of its own.
  template <class F>
  auto with_store(F read) {
    auto project = lock_active_project(*state);
    return read((*project)->value().store);
  }
  std::vector<SourceFileRecord> source_files(LayerId layer) {
    return *with_store([&](const ProjectStore& store) { return store.list_source_files(layer); });
  }
  std::int64_t sensor_points(LayerId layer) {
    return *with_store([&](const ProjectStore& store) { return store.count_sensor_points(layer); });
  }
  std::size_t cached_tiles() {
    auto cache = state->tile_cache.lock();
    return (*cache).size();
  }

  std::string file(std::string_view name, std::string_view contents) {
    write_file(files / name, contents);
    return (files / name).string();
  }

  // Sends and waits for the envelope.
  std::string invoke(const std::string& command, const std::string& args) {
    // Shared with the responder, because an answer may come after the wait below has given up; the
    // promise must still exist then.
    auto answered = std::make_shared<std::promise<Reply>>();
    auto reply = answered->get_future();
    dispatch_request(*bus, Request{command, Payload{JsonPayload{args}},
                                   Responder([answered](Reply r) { answered->set_value(std::move(r)); })});
    // A command that never answers fails the comparison after 30 seconds instead of blocking the
    // test run.
    if (reply.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return "<no reply>";
    return reply_envelope(reply.get());
  }

  std::vector<std::uint64_t> progress_currents() const {
    std::vector<std::uint64_t> currents;
    for (const auto& payload : shell->payloads()) {
      auto value = json::parse(payload);
      // Other kinds of event and payloads that don't parse are skipped; the rest keep the order in
      // which they were recorded.
      if (value && (*value)["kind"] == "progress") currents.push_back((*value)["current"].get<std::uint64_t>());
    }
    return currents;
  }

  // The folders are declared before `state` and `bus`: `state` needs `app_data` when it is built,
  // and members are destroyed in reverse, so the folders outlast the bus.
  TempDir app_data;
  TempDir project_dir;
  TempDir files;
  std::shared_ptr<HookedShell> shell;
  std::shared_ptr<AppState> state;
  std::unique_ptr<CommandBus> bus;
  int layers_ = 0;
};

// Adds the surrounding quotes as well as the escapes, so the result can be placed straight into
// JSON text.
inline std::string json_quoted(std::string_view text) { return json::to_text(json::Value(std::string(text))); }

// A failed command's envelope.
inline std::string failure(const std::string& kind, const std::string& message) {
  // failure("Format", "x") gives {"ok":false,"error":{"kind":"Format","message":"x"}}; key order
  // matters, as envelopes are compared as text.
  return R"({"ok":false,"error":{"kind":)" + json_quoted(kind) + R"(,"message":)" + json_quoted(message) + "}}";
}

}  // namespace korv::testing
