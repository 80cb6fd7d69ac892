#pragma once

// The life of the local MCP server: its settings, the running server, the
// text of the last failed start, and the setting changes behind the MCP
// commands. Every operation blocks (a stop waits for requests in hand), so
// callers run them on the blocking pool.

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/mcp/server.hpp"
#include "app/mcp/settings.hpp"
#include "app/mcp/tool_error.hpp"
#include "app/mcp/wire.hpp"
#include "core/app_error.hpp"

namespace korv {

struct AppState;
struct Runtime;

// Granted in the order it was asked for, so no command overtakes another.
class TicketLock {
 public:
  void lock();
  void unlock();

 private:
  std::mutex mutex_;
  std::condition_variable turn_;
  std::uint64_t next_ticket_ = 0;
  std::uint64_t serving_ = 0;
};

class McpManager {
 public:
  // Loads the settings (writing defaults when the file had none usable).
  // `runner` runs the tool calls; the default is call_tool over `state`.
  static std::expected<std::shared_ptr<McpManager>, AppError> create(std::filesystem::path app_data_dir,
                                                                     std::shared_ptr<AppState> state,
                                                                     std::shared_ptr<Runtime> runtime,
                                                                     ToolRunner runner = {});
  // Closes every connection, idle or not, and joins the I/O threads.
  ~McpManager();
  McpManager(const McpManager&) = delete;
  McpManager& operator=(const McpManager&) = delete;

  // The operations below that start, stop or re-key the server each run
  // whole, in the order they were asked for, one after another; a stop's
  // wait for the requests in hand is part of its operation. So the server
  // that runs after any of them holds the token status() shows.

  // Starts the server when enabled; a failed bind is kept as last_error.
  void start();
  // Stops the running server, if any, and waits until it has answered the
  // requests already in hand.
  void stop();
  void restart();
  // Never waits for an operation under way: the state before it, or once it
  // has ended, the state after it.
  McpStatus status();

  // Each saves mcp.json. The server follows the new setting even when the
  // save fails (the error is then the answer): a server switched off stops,
  // an old token stops being accepted.
  std::expected<McpStatus, AppError> set_enabled(bool enabled);
  // A failed save leaves the server as it is; port 0 is refused.
  std::expected<McpStatus, AppError> set_port(std::uint16_t port);
  std::expected<McpStatus, AppError> regenerate_token();

 private:
  McpManager(std::filesystem::path app_data_dir, McpSettings settings, std::shared_ptr<Runtime> runtime,
             ToolRunner runner);
  // The steps of the operations, with operation_ held.
  void start_server();
  void stop_server();
  // Makes the state at the end of an operation the one status() answers.
  McpStatus publish();

  const std::filesystem::path app_data_dir_;
  const std::shared_ptr<Runtime> runtime_;
  const ToolRunner runner_;
  // Declared before the state: destroyed after every server in it.
  McpIo io_;

  // Held by each operation from its start to its end.
  TicketLock operation_;
  McpSettings settings_;
  std::unique_ptr<RunningServer> server_;
  std::optional<std::string> last_error_;

  // Only for copying the published status in and out.
  std::mutex published_mutex_;
  McpStatus published_;
};

// The start-up task: one start of the server, on the blocking pool, not awaited.
void spawn_mcp_startup_task(const std::shared_ptr<McpManager>& manager, Runtime& runtime);

}  // namespace korv
