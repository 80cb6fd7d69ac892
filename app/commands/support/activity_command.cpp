/*
 * Registers the record_activity command, which reads a required action and an optional detail from
 * the call and hands both to the shared activity log.
 */
#include "app/commands/support/activity_command.hpp"

#include <string>

#include "app/activity.hpp"
#include "app/bus_args.hpp"

namespace korv {
namespace {

Reply record_activity_args(CommandCall& call) {
  auto activity = call.state<ActivityLog>("activity");
  if (!activity) return std::move(activity.error());
  auto action = read_arg<std::string>(call, "action");
  if (!action) return std::move(action.error());
  // An absent detail is passed on as none; an unreadable one ends the call before anything is
  // recorded.
  auto detail = read_optional_arg<json::Value>(call, "detail");
  if (!detail) return std::move(detail.error());
  record_activity(**activity, *action, std::move(*detail));
  return null_reply();
}

}  // namespace

std::vector<CommandRow> activity_command_rows() {
  return {{"record_activity", CommandMode::Queued, &record_activity_args}};
}

}  // namespace korv
