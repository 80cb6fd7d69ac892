/*
 * Exposes the plume flow-rate run as an asynchronous bus command. The handler turns the call's
 * arguments into run arguments, hands the job to the blocking runtime and converts its outcome
 * into a reply. The job wraps run_plume_q in the shared analysis-job runner, which supplies the
 * state the run works on.
 */
#include "app/commands/analysis/plume_algo.hpp"

#include <utility>

#include "app/bus_args.hpp"
#include "app/commands/analysis/analysis.hpp"

namespace korv {

std::expected<PlumeQResult, AppError> algo_plume_q_job(std::shared_ptr<Shell> app, AppState& state,
                                                       const PlumeQRunArgs& args) {
  // The lambda borrows args, so the caller must keep them alive until this returns; the command's
  // spawned closure does so by owning them.
  return run_analysis_job(std::move(app), state, {"Computing plume Q…", std::nullopt},
                          [&args](AppState& shared) { return run_plume_q(shared, args); });
}

namespace {

Reply algo_plume_q_command(CommandCall& call) {
  auto state = call.state<AppState>("state");
  if (!state) return std::move(state.error());
  auto source = read_arg<LayerId>(call, "sourceLayerId");
  if (!source) return std::move(source.error());
  auto wind = read_arg<LayerId>(call, "windLayerId");
  if (!wind) return std::move(wind.error());
  auto plume = read_arg<LayerId>(call, "plumeLayerId");
  if (!plume) return std::move(plume.error());
  auto overrides = read_optional_arg<PlumeOverrides>(call, "overrides");
  if (!overrides) return std::move(overrides.error());
  // Absent overrides stay an empty optional here; plume_settings later fills in the defaults.
  PlumeQRunArgs args{*source, *wind, *plume, std::move(*overrides)};
  auto job = call.runtime().blocking.spawn([app = call.app(), state = *state, args = std::move(args)]() {
    return algo_plume_q_job(app, *state, args);
  });
  return result_reply(await_job(std::move(job)));
}

}  // namespace

std::vector<CommandRow> plume_algo_command_rows() {
  return {{"algo_plume_q", CommandMode::Async, &algo_plume_q_command}};
}

}  // namespace korv
