/*
 * Starts, stops and reconfigures one server, and keeps a copy of its state for readers. Each
 * public operation takes the ticket lock, changes the settings or the server through the private
 * steps, and ends with publish(). status() reads only that published copy under its own mutex, so
 * a slow stop doesn't hold it up. A running server keeps the port and token it was started with,
 * so a change to either takes effect through a stop and a new start.
 */
#include "app/mcp/manager.hpp"

#include <utility>

#include "app/jobs.hpp"
#include "app/mcp/token.hpp"
#include "app/mcp/tools/call_tool.hpp"

namespace korv {

// The first two callers draw tickets 0 and 1; the second sleeps until the first unlocks and
// serving_ becomes 1. Waiting releases the mutex, so others can still draw tickets.
void TicketLock::lock() {
  std::unique_lock guard(mutex_);
  const std::uint64_t ticket = next_ticket_++;
  turn_.wait(guard, [&] { return serving_ == ticket; });
}

void TicketLock::unlock() {
  {
    std::lock_guard guard(mutex_);
    ++serving_;
  }
  // All waiters share one condition variable, so waking just one could pick a ticket whose turn
  // hasn't come, and nobody would proceed.
  turn_.notify_all();
}

McpManager::McpManager(std::filesystem::path app_data_dir, McpSettings settings,
                       std::shared_ptr<Runtime> runtime, ToolRunner runner)
    : app_data_dir_(std::move(app_data_dir)),
      runtime_(std::move(runtime)),
      runner_(std::move(runner)),
      settings_(std::move(settings)) {
  // Gives status() the loaded settings to show before any start.
  publish();
}

McpManager::~McpManager() = default;

std::expected<std::shared_ptr<McpManager>, AppError> McpManager::create(std::filesystem::path app_data_dir,
                                                                        std::shared_ptr<AppState> state,
                                                                        std::shared_ptr<Runtime> runtime,
                                                                        ToolRunner runner) {
  // The directory is read here before it is moved into the manager below.
  auto settings = McpSettings::load(app_data_dir);
  if (!settings) return std::unexpected(settings.error());
  if (!runner) runner = app_tool_runner(std::move(state));
  return std::shared_ptr<McpManager>(
      new McpManager(std::move(app_data_dir), std::move(*settings), std::move(runtime), std::move(runner)));
}

void McpManager::start_server() {
  // Being disabled isn't a failure: the last error is left as it was.
  if (!settings_.enabled) return;
  auto started = RunningServer::start(io_, settings_.port, McpServerState{settings_.token, runner_, &runtime_->blocking});
  if (!started) {
    // Reads like "bind 8080: " followed by the reason; server_ is left untouched.
    last_error_ = "bind " + std::to_string(settings_.port) + ": " + started.error();
    return;
  }
  // One that ran before is sent its stop and left to finish.
  server_ = std::move(*started);
  last_error_.reset();
}

void McpManager::stop_server() {
  // Moving out leaves server_ null, so the next publish() reports it as not running. With no
  // server this does nothing.
  if (auto server = std::move(server_)) server->shutdown();
}

// Apart from the constructor, callers hold operation_, which protects the fields read here; the
// second mutex covers just the copy into published_.
McpStatus McpManager::publish() {
  McpStatus snapshot;
  snapshot.enabled = settings_.enabled;
  snapshot.running = server_ != nullptr;
  snapshot.port = settings_.port;
  if (server_) snapshot.bound_addr = "http://" + server_->address() + "/mcp";
  snapshot.token = settings_.token;
  snapshot.last_error = last_error_;
  std::lock_guard guard(published_mutex_);
  published_ = snapshot;
  return snapshot;
}

void McpManager::start() {
  std::lock_guard operation(operation_);
  start_server();
  publish();
}

void McpManager::stop() {
  std::lock_guard operation(operation_);
  stop_server();
  publish();
}

void McpManager::restart() {
  std::lock_guard operation(operation_);
  // The old server must let go of its port before the new one can bind the same one.
  stop_server();
  start_server();
  publish();
}

McpStatus McpManager::status() {
  std::lock_guard guard(published_mutex_);
  return published_;
}

std::expected<McpStatus, AppError> McpManager::set_enabled(bool enabled) {
  std::lock_guard operation(operation_);
  settings_.enabled = enabled;
  // The result is kept until the end, so the server and the published status change even when the
  // error is returned. Enabling a server that already runs restarts it.
  auto saved = settings_.save(app_data_dir_);
  stop_server();
  if (enabled) start_server();
  const McpStatus after = publish();
  if (!saved) return std::unexpected(saved.error());
  return after;
}

std::expected<McpStatus, AppError> McpManager::set_port(std::uint16_t port) {
  if (port == 0) return std::unexpected(AppError::internal("port must be non-zero"));
  std::lock_guard operation(operation_);
  settings_.port = port;
  auto saved = settings_.save(app_data_dir_);
  // With no server running, the new port is simply used by the next start.
  if (saved && server_) {
    stop_server();
    start_server();
  }
  const McpStatus after = publish();
  if (!saved) return std::unexpected(saved.error());
  return after;
}

std::expected<McpStatus, AppError> McpManager::regenerate_token() {
  // The old server has ended before the new token is published: whoever
  // reads the new token finds the old one refused.
  std::lock_guard operation(operation_);
  settings_.token = generate_token();
  auto saved = settings_.save(app_data_dir_);
  // The restart doesn't depend on the save, since a server left running would go on accepting the
  // old token.
  if (server_) {
    stop_server();
    start_server();
  }
  const McpStatus after = publish();
  if (!saved) return std::unexpected(saved.error());
  return after;
}

void spawn_mcp_startup_task(const std::shared_ptr<McpManager>& manager, Runtime& runtime) {
  // Weak: the task must not be what keeps the manager, and so the pool, alive.
  runtime.blocking.spawn([weak = std::weak_ptr<McpManager>(manager)] {
    // The lock holds the manager for the length of the start; if it is already gone, the task does
    // nothing.
    if (auto held = weak.lock()) held->start();
  });
}

}  // namespace korv
