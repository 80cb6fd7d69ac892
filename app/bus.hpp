#pragma once

// The command bus: a request {name, payload, reply} is matched against the
// command table, its parameters are read in order, its body runs and it is
// answered exactly once. Synchronous commands run one at a time on the
// command thread, asynchronous ones on the worker pool; a row marked
// Immediate runs on the receiving thread (cancel must not wait in a queue).

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "app/jobs.hpp"
#include "app/shell.hpp"
#include "core/app_error.hpp"
#include "core/json_value.hpp"

namespace korv {

// Shared records registered once at start-up, looked up by type.
class ManagedStates {
 public:
  template <class T>
  void manage(std::shared_ptr<T> state) {
    states_[std::type_index(typeid(T))] = std::move(state);
  }
  template <class T>
  std::shared_ptr<T> find() const {
    auto found = states_.find(std::type_index(typeid(T)));
    if (found == states_.end()) return nullptr;
    return std::static_pointer_cast<T>(found->second);
  }

 private:
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
};

class CommandCall;

enum class CommandMode : std::uint8_t { Queued, Async, Immediate };

struct CommandRow {
  std::string_view name;
  CommandMode mode;
  // Reads the parameters, runs the body and gives the answer.
  Reply (*run)(CommandCall& call);
};

class CommandTable {
 public:
  CommandTable() = default;
  explicit CommandTable(const std::vector<CommandRow>& rows) { add(rows); }
  void add(const std::vector<CommandRow>& rows);
  // Exact, byte for byte.
  const CommandRow* find(std::string_view name) const;

 private:
  std::unordered_map<std::string_view, CommandRow> rows_;
};

// The rows whose bodies exist.
std::vector<CommandRow> product_command_rows();

// What a row's reader sees of one request.
class CommandCall {
 public:
  CommandCall(const std::string& command, const Payload& payload, const ManagedStates& states,
              std::shared_ptr<Shell> app, Runtime& runtime,
              std::shared_ptr<WebviewWindow> window);
  ~CommandCall();
  CommandCall(const CommandCall&) = delete;
  CommandCall& operator=(const CommandCall&) = delete;

  const std::string& command() const { return command_; }
  const std::shared_ptr<Shell>& app() const { return app_; }
  Runtime& runtime() const { return runtime_; }

  // A managed state; the missing-state text names `parameter`.
  template <class T>
  std::expected<std::shared_ptr<T>, Reply> state(std::string_view parameter) const {
    if (auto found = states_.find<T>()) return found;
    return std::unexpected(missing_state(parameter));
  }

  // The member `key` of the payload object: none when absent, else the value.
  // A bytes payload, an unreadable text or a repeated key fail here.
  std::expected<const json::Value*, Reply> member(std::string_view key) const;
  // The calling window; refused with the shell's plain text when the
  // request came from no window's web view.
  std::expected<std::shared_ptr<WebviewWindow>, Reply> window() const;
  // The invalid-args failure for `key` with the decoder's detail; logs once.
  Reply invalid_args(std::string_view key, std::string_view detail) const;
  Reply missing_key(std::string_view key) const;

 private:
  Reply missing_state(std::string_view parameter) const;

  const std::string& command_;
  const Payload& payload_;
  const ManagedStates& states_;
  std::shared_ptr<Shell> app_;
  Runtime& runtime_;
  std::shared_ptr<WebviewWindow> window_;
  struct Parsed;
  mutable std::unique_ptr<Parsed> parsed_;  // parsed on first read
};

// The two answers of a body.
Reply app_error_reply(const AppError& error);
Reply null_reply();

class CommandBus {
 public:
  CommandBus(std::shared_ptr<Shell> shell, CommandTable table, ManagedStates states,
             std::shared_ptr<Runtime> runtime);
  // Runs what is queued, waits for running asynchronous commands, then stops.
  ~CommandBus();
  CommandBus(const CommandBus&) = delete;
  CommandBus& operator=(const CommandBus&) = delete;

  const std::shared_ptr<Shell>& shell() const { return shell_; }
  const ManagedStates& states() const { return states_; }
  Runtime& runtime() const { return *runtime_; }

  // True when the name is in the table: the request is then taken and will
  // be answered. False leaves the request untouched and unanswered.
  bool invoke_handler(Request&& request);

 private:
  struct CommandThread;
  void run_row(const CommandRow& row, Request& request);
  void spawn_async(std::move_only_function<void()> task);

  std::shared_ptr<Shell> shell_;
  CommandTable table_;
  ManagedStates states_;
  std::shared_ptr<Runtime> runtime_;
  std::unique_ptr<CommandThread> command_thread_;
  // Asynchronous commands still running; the bus outlives them.
  std::mutex in_flight_mutex_;
  std::condition_variable in_flight_done_;
  std::size_t in_flight_ = 0;
};

// The one entry of every shell: a known name goes to invoke_handler, any
// other is answered "Command {} not found".
void dispatch_request(CommandBus& bus, Request request);

}  // namespace korv
