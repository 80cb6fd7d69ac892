#include "app/mcp/manager.hpp"

#include <utility>

#include "app/jobs.hpp"
#include "app/mcp/token.hpp"
#include "app/mcp/tools/call_tool.hpp"

namespace korv {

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
  turn_.notify_all();
}

McpManager::McpManager(std::filesystem::path app_data_dir, McpSettings settings,
                       std::shared_ptr<Runtime> runtime, ToolRunner runner)
    : app_data_dir_(std::move(app_data_dir)),
      runtime_(std::move(runtime)),
      runner_(std::move(runner)),
      settings_(std::move(settings)) {}

McpManager::~McpManager() = default;

std::expected<std::shared_ptr<McpManager>, AppError> McpManager::create(std::filesystem::path app_data_dir,
                                                                        std::shared_ptr<AppState> state,
                                                                        std::shared_ptr<Runtime> runtime,
                                                                        ToolRunner runner) {
  auto settings = McpSettings::load(app_data_dir);
  if (!settings) return std::unexpected(settings.error());
  if (!runner) runner = app_tool_runner(std::move(state));
  return std::shared_ptr<McpManager>(
      new McpManager(std::move(app_data_dir), std::move(*settings), std::move(runtime), std::move(runner)));
}

void McpManager::start() {
  std::lock_guard guard(lock_);
  start_locked();
}

void McpManager::start_locked() {
  if (!settings_.enabled) return;
  auto started = RunningServer::start(io_, settings_.port, McpServerState{settings_.token, runner_, &runtime_->blocking});
  if (!started) {
    last_error_ = "bind " + std::to_string(settings_.port) + ": " + started.error();
    return;
  }
  // One that ran before is sent its stop and left to finish.
  server_ = std::move(*started);
  last_error_.reset();
}

void McpManager::stop() {
  std::unique_ptr<RunningServer> server;
  {
    std::lock_guard guard(lock_);
    server = std::move(server_);
  }
  if (server) server->shutdown();
}

void McpManager::restart() {
  stop();
  start();
}

McpStatus McpManager::status() {
  std::lock_guard guard(lock_);
  McpStatus snapshot;
  snapshot.enabled = settings_.enabled;
  snapshot.running = server_ != nullptr;
  snapshot.port = settings_.port;
  if (server_) snapshot.bound_addr = "http://" + server_->address() + "/mcp";
  snapshot.token = settings_.token;
  snapshot.last_error = last_error_;
  return snapshot;
}

bool McpManager::has_server() {
  std::lock_guard guard(lock_);
  return server_ != nullptr;
}

std::expected<McpStatus, AppError> McpManager::set_enabled(bool enabled) {
  std::expected<void, AppError> saved;
  {
    std::lock_guard guard(lock_);
    settings_.enabled = enabled;
    saved = settings_.save(app_data_dir_);
  }
  if (enabled) {
    restart();
  } else {
    stop();
  }
  if (!saved) return std::unexpected(saved.error());
  return status();
}

std::expected<McpStatus, AppError> McpManager::set_port(std::uint16_t port) {
  if (port == 0) return std::unexpected(AppError::internal("port must be non-zero"));
  {
    std::lock_guard guard(lock_);
    settings_.port = port;
    if (auto saved = settings_.save(app_data_dir_); !saved) return std::unexpected(saved.error());
  }
  if (has_server()) restart();
  return status();
}

std::expected<McpStatus, AppError> McpManager::regenerate_token() {
  // The old server ends before the new token is shown, and the server that
  // follows it starts under the same lock: whoever reads the new token finds
  // the old one refused.
  const bool running = has_server();
  if (running) stop();
  std::expected<void, AppError> saved;
  {
    std::lock_guard guard(lock_);
    settings_.token = generate_token();
    saved = settings_.save(app_data_dir_);
    if (running) start_locked();
  }
  if (!saved) return std::unexpected(saved.error());
  return status();
}

void spawn_mcp_startup_task(const std::shared_ptr<McpManager>& manager, Runtime& runtime) {
  // Weak: the task must not be what keeps the manager, and so the pool, alive.
  runtime.blocking.spawn([weak = std::weak_ptr<McpManager>(manager)] {
    if (auto held = weak.lock()) held->start();
  });
}

}  // namespace korv
