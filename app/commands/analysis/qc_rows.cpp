// The command row of sensor quality control.

#include "app/bus_args.hpp"
#include "app/commands/analysis/analysis_command.hpp"
#include "app/commands/analysis/qc.hpp"

namespace korv {
namespace {

// Arguments are read before the job is queued, so missing state or an unreadable layerId is
// answered with its own error and no work starts.
Reply qc_sensor_layer_command(CommandCall& call) {
  auto state = call.state<AppState>("state");
  if (!state) return std::move(state.error());
  auto layer = read_arg<std::int64_t>(call, "layerId");
  if (!layer) return std::move(layer.error());
  // The captures are copies, so the job does not depend on this function's locals once the handler
  // has returned.
  return answer_blocking_job(call, [app = call.app(), state = *state, layer_id = *layer]() {
    return qc_sensor_layer_job(app, *state, layer_id);
  });
}

}  // namespace

std::vector<CommandRow> qc_command_rows() {
  return {{"qc_sensor_layer", CommandMode::Async, &qc_sensor_layer_command}};
}

}  // namespace korv
