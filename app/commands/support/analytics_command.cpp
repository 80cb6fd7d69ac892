#include "app/commands/support/analytics_command.hpp"

#include <string>

#include "app/analytics.hpp"
#include "app/bus_args.hpp"

namespace korv {
namespace {

// Logs and starts the send only; the answer never waits for the network.
Reply analytics_event_command(CommandCall& call) {
  auto client = call.state<Analytics>("analytics");
  if (!client) return std::move(client.error());
  auto name = read_arg<std::string>(call, "name");
  if (!name) return std::move(name.error());
  auto properties = read_optional_arg<json::Value>(call, "props");
  if (!properties) return std::move(properties.error());
  analytics_event(**client, *name, *properties ? json::to_text(**properties) : std::string("null"));
  return null_reply();
}

}  // namespace

std::vector<CommandRow> analytics_command_rows() {
  return {{"analytics_event", CommandMode::Queued, &analytics_event_command}};
}

}  // namespace korv
