/*
 * Connects the bus commands for projects, terms, onboarding and interface settings to the
 * functions that do the work. A handler typically takes the application state from the call, reads
 * its arguments and turns the body's result into a reply, returning at the first of these that
 * fails. Templates cover the bodies that differ only in the function called or the opening mode.
 * Opening a project also supplies the callback that starts the tile warm-up, and a change of the
 * terms is passed on to the analytics client.
 */
#include "app/commands/project/command_rows.hpp"

#include <string>

#include "app/analytics.hpp"
#include "app/bus_args.hpp"
#include "app/commands/project/project_lifecycle.hpp"
#include "app/commands/layers/tiles.hpp"
#include "app/commands/project/user_settings.hpp"
#include "app/state.hpp"
#include "core/allocator.hpp"

namespace korv {
namespace {

// The mode is a template argument because a command row holds a plain function pointer; each of
// the three opening commands gets its own instance.
template <OpenMode mode>
Reply open_project_command(CommandCall& call) {
  auto state = call.state<AppState>("state");
  if (!state) return std::move(state.error());
  auto path = read_arg<std::string>(call, "path");
  if (!path) return std::move(path.error());
  // The closure keeps its own shared_ptr to the state and hands it to the job, which may outlive
  // this command. The call itself is captured by reference, so the closure may be used only while
  // the command runs; open_project_at invokes it before returning and does not store it.
  const auto start_warmup = [&call, shared = *state](std::vector<LayerId> layers) {
    start_project_open_tile_warmup(call.app(), call.runtime(), shared, std::move(layers));
  };
  return result_reply(open_project_at(*call.app(), **state, *path, mode, start_warmup));
}

Reply project_close_command(CommandCall& call) {
  auto state = call.state<AppState>("state");
  if (!state) return std::move(state.error());
  auto closed = project_close(**state);
  // The project's buffers are freed by now; what the arenas kept of them
  // goes back to the system off this thread.
  if (closed) call.runtime().blocking.spawn([] { release_free_memory(); });
  return result_reply(std::move(closed));
}

Reply project_active_command(CommandCall& call) {
  auto state = call.state<AppState>("state");
  if (!state) return std::move(state.error());
  return result_reply(project_active(**state));
}

Reply project_db_exists_command(CommandCall& call) {
  auto state = call.state<AppState>("state");
  if (!state) return std::move(state.error());
  auto path = read_arg<std::string>(call, "path");
  if (!path) return std::move(path.error());
  return result_reply(project_db_exists(*path));
}

// Reads neither state nor arguments, so no lookup can fail before the text is copied into the
// reply.
Reply tos_text_command(CommandCall&) { return result_reply(std::string(terms_text())); }

// The rows whose body needs only the application-data folder.
template <auto body>
Reply app_data_command(CommandCall& call) {
  auto state = call.state<AppState>("state");
  if (!state) return std::move(state.error());
  return result_reply(body((*state)->app_data_dir));
}

// Usage events follow the terms: sending starts when they are accepted and
// stops when the acceptance is withdrawn.
template <auto body, auto on_success>
Reply terms_command(CommandCall& call) {
  auto state = call.state<AppState>("state");
  if (!state) return std::move(state.error());
  // The body runs first and the client hears of it only on success, so a failed write of the terms
  // leaves event sending as it was.
  auto done = body((*state)->app_data_dir);
  if (done) {
    // Having no client is not an error: the command still answers with the result of the body.
    if (auto client = analytics_client(**state)) on_success(*client);
  }
  return result_reply(std::move(done));
}

Reply ui_prefs_set_command(CommandCall& call) {
  auto state = call.state<AppState>("state");
  if (!state) return std::move(state.error());
  auto value = read_arg<std::string>(call, "value");
  if (!value) return std::move(value.error());
  return result_reply(ui_prefs_set((*state)->app_data_dir, *value));
}

Reply ui_dialog_memory_get_command(CommandCall& call) {
  // Dialog memory works on the whole application state, unlike the preferences above, which need
  // just the data folder. That is why it has its own handlers and not app_data_command.
  auto state = call.state<AppState>("state");
  if (!state) return std::move(state.error());
  return result_reply(ui_dialog_memory_get(**state));
}

Reply ui_dialog_memory_set_command(CommandCall& call) {
  auto state = call.state<AppState>("state");
  if (!state) return std::move(state.error());
  auto value = read_arg<std::string>(call, "value");
  if (!value) return std::move(value.error());
  return result_reply(ui_dialog_memory_set(**state, *value));
}

}  // namespace

// Each terms row pairs its body with the matching notice: tos_accept with
// analytics_terms_accepted, tos_reset with analytics_terms_withdrawn. Swapping the second
// arguments would still compile if their types agree, but would turn event sending the wrong way
// round.
std::vector<CommandRow> project_and_settings_command_rows() {
  constexpr auto queued = CommandMode::Queued;
  return {
      {"project_new", queued, &open_project_command<OpenMode::CreateOrOpen>},
      {"project_new_fresh", queued, &open_project_command<OpenMode::Recreate>},
      {"project_open", queued, &open_project_command<OpenMode::OpenExisting>},
      {"project_close", queued, &project_close_command},
      {"project_active", queued, &project_active_command},
      {"project_db_exists", queued, &project_db_exists_command},
      {"project_recent", queued, &app_data_command<&project_recent>},
      {"tos_text", queued, &tos_text_command},
      {"tos_status", queued, &app_data_command<&tos_status>},
      {"tos_accept", queued, &terms_command<&tos_accept, &analytics_terms_accepted>},
      {"tos_reset", queued, &terms_command<&tos_reset, &analytics_terms_withdrawn>},
      {"onboarding_status", queued, &app_data_command<&onboarding_status>},
      {"onboarding_mark_seen", queued, &app_data_command<&onboarding_mark_seen>},
      {"onboarding_reset", queued, &app_data_command<&onboarding_reset>},
      {"ui_prefs_get", queued, &app_data_command<&ui_prefs_get>},
      {"ui_prefs_set", queued, &ui_prefs_set_command},
      {"ui_dialog_memory_get", queued, &ui_dialog_memory_get_command},
      {"ui_dialog_memory_set", queued, &ui_dialog_memory_set_command},
  };
}

}  // namespace korv
