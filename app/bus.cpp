/*
 * Matches requests to table rows and runs each row's body on the thread its mode asks for.
 * invoke_handler moves a known request into a task that ends in run_row, which wraps it in a
 * CommandCall, calls the row's function and sends the reply. Arguments are read through that
 * CommandCall, which parses the payload once and turns each reading error into a ready failure
 * reply. Tasks hold a plain pointer to the bus, so its destructor drains the queue and waits for
 * the asynchronous count to reach zero.
 */
#include "app/bus.hpp"

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "core/json.hpp"
#include "core/log.hpp"

namespace korv {

namespace {

constexpr std::string_view kLogTarget = log::target::bus;

// Replies carry JSON text, so a plain message has to be quoted and escaped first.
std::string json_string(std::string_view text) {
  std::string out;
  json::append_string(out, text);
  return out;
}

std::string not_found_text(std::string_view command) {
  return fmt::format("Command {} not found", command);
}

}  // namespace

Reply app_error_reply(const AppError& error) { return Reply::failure(error.serialize()); }
Reply null_reply() { return Reply::success("null"); }

// ---- table

void CommandTable::add(const std::vector<CommandRow>& rows) {
  // A later row with the same name replaces the earlier one. The key is a view, so the name's
  // characters must outlive the table.
  for (const CommandRow& row : rows) rows_.insert_or_assign(row.name, row);
}

const CommandRow* CommandTable::find(std::string_view name) const {
  auto found = rows_.find(name);
  return found == rows_.end() ? nullptr : &found->second;
}

// ---- reading

struct CommandCall::Parsed {
  // After parsing exactly one of the two is set.
  std::optional<json::Value> value;
  std::optional<json::Error> error;
};

// Command, payload, states and runtime are kept by reference and must outlive this object; run_row
// meets this by building it on the stack beside the request.
CommandCall::CommandCall(const std::string& command, const Payload& payload,
                         const ManagedStates& states, std::shared_ptr<Shell> app, Runtime& runtime,
                         std::shared_ptr<WebviewWindow> window)
    : command_(command),
      payload_(payload),
      states_(states),
      app_(std::move(app)),
      runtime_(runtime),
      window_(std::move(window)) {}

// Defined here because destroying parsed_ needs the complete Parsed type, which the header only
// declares.
CommandCall::~CommandCall() = default;

std::expected<const json::Value*, Reply> CommandCall::member(std::string_view key) const {
  if (std::holds_alternative<BytesPayload>(payload_)) {
    return std::unexpected(invalid_args(
        key, fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                         command_, key)));
  }
  // The outcome is kept, failure included, so reading several arguments parses the text once and
  // each read of a broken payload reports the same error.
  if (!parsed_) {
    parsed_ = std::make_unique<Parsed>();
    auto parsed = json::parse(std::get<JsonPayload>(payload_).text);
    if (parsed) {
      parsed_->value = std::move(*parsed);
    } else {
      parsed_->error = std::move(parsed.error());
    }
  }
  if (parsed_->error) return std::unexpected(invalid_args(key, parsed_->error->display()));
  const json::Value& args = *parsed_->value;
  // A payload that is valid JSON but no object, such as null or [1], reads as having no members,
  // so required arguments fail as missing and optional ones are none.
  if (!args.is_object()) return nullptr;
  const json::Object& members = args.get_ref<const json::Object&>();
  auto found = members.find(key);
  if (found == members.end()) return nullptr;
  if (members.was_repeated(key)) {
    return std::unexpected(invalid_args(key, fmt::format("duplicate field `{}`", key)));
  }
  // Points into the parsed tree, valid only while this CommandCall lives.
  return &found->second;
}

std::expected<std::shared_ptr<WebviewWindow>, Reply> CommandCall::window() const {
  if (window_) return window_;
  return std::unexpected(Reply::failure(json_string("current webview is not a WebviewWindow")));
}

Reply CommandCall::invalid_args(std::string_view key, std::string_view detail) const {
  // A front-end bug; the values themselves may be private and stay out.
  log::warn(kLogTarget, "command {} could not read argument {}", command_, key);
  return Reply::failure(
      json_string(fmt::format("invalid args `{}` for command `{}`: {}", key, command_, detail)));
}

Reply CommandCall::missing_key(std::string_view key) const {
  return invalid_args(key, fmt::format("command {} missing required key {}", command_, key));
}

Reply CommandCall::missing_state(std::string_view parameter) const {
  log::warn(kLogTarget, "command {} found no state {}", command_, parameter);
  return Reply::failure(json_string(
      fmt::format("no state `{}` is registered for command `{}`", parameter, command_)));
}

// ---- the command thread: synchronous commands one at a time, in order

struct CommandBus::CommandThread {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::move_only_function<void()>> queue;
  bool stopping = false;
  std::thread thread;

  // The thread member is declared last, so the mutex, queue and flag that run() uses exist before
  // it starts.
  CommandThread() : thread([this] { run(); }) {}
  ~CommandThread() {
    {
      std::lock_guard lock(mutex);
      // Set under the lock, or run() could test the flag, miss the wake-up and sleep on while join
      // waits.
      stopping = true;
    }
    wake.notify_all();
    thread.join();
  }

  void post(std::move_only_function<void()> task) {
    {
      std::lock_guard lock(mutex);
      queue.push_back(std::move(task));
    }
    wake.notify_one();
  }

  void run() {
    for (;;) {
      std::move_only_function<void()> task;
      {
        std::unique_lock lock(mutex);
        wake.wait(lock, [this] { return stopping || !queue.empty(); });
        // Leaves only on an empty queue: with three tasks waiting when stopping is set, all three
        // still run.
        if (queue.empty()) return;
        task = std::move(queue.front());
        queue.pop_front();
      }
      // Runs without the lock, so post() does not wait for a long command.
      task();
    }
  }
};

CommandBus::CommandBus(std::shared_ptr<Shell> shell, CommandTable table, ManagedStates states,
                       std::shared_ptr<Runtime> runtime)
    : shell_(std::move(shell)),
      table_(std::move(table)),
      states_(std::move(states)),
      runtime_(std::move(runtime)),
      command_thread_(std::make_unique<CommandThread>()) {}

CommandBus::~CommandBus() {
  // Joins the command thread after its queue is drained. No invoke_handler call may overlap this,
  // since Queued rows need the thread.
  command_thread_.reset();
  std::unique_lock lock(in_flight_mutex_);
  in_flight_done_.wait(lock, [this] { return in_flight_ == 0; });
}

// Reads, runs and answers one request; a body that throws is answered once
// with Internal and the thread goes on.
void CommandBus::run_row(const CommandRow& row, Request& request) {
  Reply reply;
  try {
    CommandCall call(request.command, request.payload, states_, shell_, *runtime_, request.window);
    reply = row.run(call);
  } catch (...) {
    const std::string cause = failure_cause(std::current_exception());
    log::error(kLogTarget, "command {} failed: {}", request.command, cause);
    reply = app_error_reply(AppError::internal(fmt::format("command {} failed: {}", request.command, cause)));
  }
  // Outside the try, so an exception from the body leads to one reply, not two.
  request.reply.send(std::move(reply));
}

void CommandBus::spawn_async(std::move_only_function<void()> task) {
  {
    std::lock_guard lock(in_flight_mutex_);
    // Counted before the spawn, so the destructor also waits for a task that has not started yet.
    ++in_flight_;
  }
  runtime_->workers.spawn([this, task = std::move(task)]() mutable {
    task();
    std::lock_guard lock(in_flight_mutex_);
    --in_flight_;
    // Notified while the lock is held: the destructor cannot pass its wait and destroy the
    // condition variable during this call.
    in_flight_done_.notify_all();
  });
}

bool CommandBus::invoke_handler(Request&& request) {
  const CommandRow* row = table_.find(request.command);
  if (row == nullptr) return false;
  // The request is moved only after the name was found, which lets dispatch_request still answer
  // an unknown one. The row pointer stays valid because the bus does not change its table after
  // construction.
  auto task = [this, row, request = std::move(request)]() mutable { run_row(*row, request); };
  switch (row->mode) {
    case CommandMode::Immediate:
      // The body finishes before invoke_handler returns, so a slow Immediate row would hold up the
      // receiving thread.
      task();
      break;
    case CommandMode::Queued:
      command_thread_->post(std::move(task));
      break;
    case CommandMode::Async:
      spawn_async(std::move(task));
      break;
  }
  return true;
}

void dispatch_request(CommandBus& bus, Request request) {
  if (bus.invoke_handler(std::move(request))) return;
  request.reply.send(Reply::failure(json_string(not_found_text(request.command))));
}

}  // namespace korv
