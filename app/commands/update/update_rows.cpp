/*
 * Turns bus calls into update jobs: each command gathers an UpdateContext from the state of the
 * call, moves it into a job on the blocking pool, waits for that job and shapes its result into a
 * Reply. update_command_rows binds the two functions to their command names.
 */
#include "app/commands/update/update_rows.hpp"

#include <string>
#include <utility>

#include "app/acl.hpp"
#include "app/bus_args.hpp"
#include "app/commands/update/update.hpp"

namespace korv {

namespace {

// The error side is a ready Reply, so a command can return it unchanged when a state is not
// available.
std::expected<UpdateContext, Reply> update_context(CommandCall& call) {
  auto outbound = call.state<OutboundSettings>("outbound");
  if (!outbound) return std::unexpected(std::move(outbound.error()));
  auto folders = call.state<Folders>("folders");
  if (!folders) return std::unexpected(std::move(folders.error()));
  return UpdateContext{.outbound = **outbound, .running_version = std::string(app_version), .folders = *folders};
}

Reply update_check_command(CommandCall& call) {
  auto context = update_context(call);
  if (!context) return std::move(context.error());
  auto job = call.runtime().blocking.spawn([context = std::move(*context)] { return update_check(context); });
  auto checked = await_job(std::move(job));
  if (!checked) return app_error_reply(checked.error());
  // Success without a value: a check with nothing to offer answers null, not an error.
  if (!*checked) return null_reply();
  return result_reply(**checked);
}

Reply update_download_command(CommandCall& call) {
  auto url = read_arg<std::string>(call, "url");
  if (!url) return std::move(url.error());
  auto context = update_context(call);
  if (!context) return std::move(context.error());
  auto job = call.runtime().blocking.spawn(
      [context = std::move(*context), url = std::move(*url)] { return update_download(context, url); });
  return text_reply(await_job(std::move(job)));
}

}  // namespace

std::vector<CommandRow> update_command_rows() {
  return {
      {"update_check", CommandMode::Async, &update_check_command},
      {"update_download", CommandMode::Async, &update_download_command},
  };
}

}  // namespace korv
