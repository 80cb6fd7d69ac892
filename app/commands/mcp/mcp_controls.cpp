/*
 * Answers the bus commands that read or change the MCP server's state. A handler takes the shared
 * manager from the call, then its argument if it has one, and hands a single manager operation to
 * the blocking pool. It waits for that job, and the status or error that comes back becomes the
 * reply. A missing manager or a bad argument returns before a job is spawned.
 */
#include "app/commands/mcp/mcp_controls.hpp"

#include <expected>
#include <memory>
#include <utility>

#include "app/bus_args.hpp"
#include "app/mcp/manager.hpp"
#include "core/app_error.hpp"
#include "core/json_write.hpp"

namespace korv {
namespace {

// Failures come from two places: an error of the operation is passed on as it is, while a status
// that cannot be written as JSON becomes an internal error carrying the writer's text.
Reply status_reply(const std::expected<McpStatus, AppError>& outcome) {
  if (!outcome) return app_error_reply(outcome.error());
  auto written = outcome->serialize();
  if (!written) return app_error_reply(AppError::internal(written.error().display()));
  return Reply::success(std::move(*written));
}

// The manager's operations wait for the server, so they run on the blocking pool.
template <class Operation>
Reply with_manager(CommandCall& call, const std::shared_ptr<McpManager>& manager, Operation operation) {
  // The job captures its own shared_ptr copy, so the manager stays alive until the operation has
  // finished.
  return status_reply(await_job(call.runtime().blocking.spawn(
      [manager, operation = std::move(operation)]() -> std::expected<McpStatus, AppError> {
        return operation(*manager);
      })));
}

Reply mcp_status_command(CommandCall& call) {
  auto manager = call.state<McpManager>("manager");
  if (!manager) return std::move(manager.error());
  return with_manager(call, *manager, [](McpManager& held) -> std::expected<McpStatus, AppError> {
    return held.status();
  });
}

Reply mcp_set_enabled_command(CommandCall& call) {
  auto manager = call.state<McpManager>("manager");
  if (!manager) return std::move(manager.error());
  auto enabled = read_arg<bool>(call, "enabled");
  if (!enabled) return std::move(enabled.error());
  return with_manager(call, *manager, [enabled = *enabled](McpManager& held) { return held.set_enabled(enabled); });
}

Reply mcp_set_port_command(CommandCall& call) {
  auto manager = call.state<McpManager>("manager");
  if (!manager) return std::move(manager.error());
  // The 16-bit type bounds the port to 0 to 65535, and a failed read returns before set_port is
  // reached.
  auto port = read_arg<std::uint16_t>(call, "port");
  if (!port) return std::move(port.error());
  return with_manager(call, *manager, [port = *port](McpManager& held) { return held.set_port(port); });
}

Reply mcp_regenerate_token_command(CommandCall& call) {
  auto manager = call.state<McpManager>("manager");
  if (!manager) return std::move(manager.error());
  return with_manager(call, *manager, [](McpManager& held) { return held.regenerate_token(); });
}

}  // namespace

std::vector<CommandRow> mcp_control_command_rows() {
  return {
      {"mcp_status", CommandMode::Async, &mcp_status_command},
      {"mcp_set_enabled", CommandMode::Async, &mcp_set_enabled_command},
      {"mcp_set_port", CommandMode::Async, &mcp_set_port_command},
      {"mcp_regenerate_token", CommandMode::Async, &mcp_regenerate_token_command},
  };
}

}  // namespace korv
