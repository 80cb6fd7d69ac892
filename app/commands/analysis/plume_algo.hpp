#pragma once

// The plume flow-rate command: algo_plume_q {sourceLayerId, windLayerId,
// plumeLayerId, overrides?} runs run_plume_q as the analysis job "Computing
// plume Q…" and answers its PlumeQResult.

#include <expected>
#include <memory>
#include <vector>

#include "app/bus.hpp"
#include "app/commands/analysis/plume_run.hpp"
#include "app/shell.hpp"
#include "app/state.hpp"
#include "core/app_error.hpp"

namespace korv {

std::expected<PlumeQResult, AppError> algo_plume_q_job(std::shared_ptr<Shell> app, AppState& state,
                                                       const PlumeQRunArgs& args);

std::vector<CommandRow> plume_algo_command_rows();

}  // namespace korv
