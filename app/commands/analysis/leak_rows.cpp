// The command row of leak detection.

#include "app/bus_args.hpp"
#include "app/commands/analysis/leak.hpp"

namespace korv {
namespace {

// Each argument is read and checked in turn, so the first bad one becomes the reply and no job is
// spawned. An optional argument yields two layers of result: a failed read is an error, while an
// absent value is an empty optional that passes through into the run's arguments.
Reply algo_leak_detection_command(CommandCall& call) {
  auto state = call.state<AppState>("state");
  if (!state) return std::move(state.error());
  auto source = read_arg<LayerId>(call, "sourceLayerId");
  if (!source) return std::move(source.error());
  auto wind = read_optional_arg<LayerId>(call, "windLayerId");
  if (!wind) return std::move(wind.error());
  auto boundaries = read_optional_arg<LayerId>(call, "boundaryLayerId");
  if (!boundaries) return std::move(boundaries.error());
  auto output = read_optional_arg<std::string>(call, "outputLayerName");
  if (!output) return std::move(output.error());
  auto overrides = leak_detection_overrides_from_args(call);
  if (!overrides) return std::move(overrides.error());
  LeakRunArgs args{*source, *wind, *boundaries, std::move(*output), *overrides};
  // The lambda holds its own copies of the shell, the state handle and the arguments, so the job
  // does not depend on this function's locals.
  auto job = call.runtime().blocking.spawn([app = call.app(), state = *state, args = std::move(args)]() {
    return algo_leak_detection_job(app, *state, args);
  });
  return result_reply(await_job(std::move(job)));
}

}  // namespace

std::expected<LeakDetectionOverrides, Reply> leak_detection_overrides_from_args(const CommandCall& call) {
  auto overrides = read_optional_arg<LeakDetectionOverrides>(call, "overrides");
  if (!overrides) return std::unexpected(std::move(overrides.error()));
  // An absent argument becomes a default-constructed set, so callers need not test for presence.
  return overrides->value_or(LeakDetectionOverrides{});
}

std::vector<CommandRow> leak_detection_command_rows() {
  return {{"algo_leak_detection", CommandMode::Async, &algo_leak_detection_command}};
}

}  // namespace korv
