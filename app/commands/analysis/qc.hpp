#pragma once

// Sensor quality control: one SENSOR layer read once and judged by the
// checks of app/commands/analysis/qc_checks.hpp, answered as a QcResult.
// Nothing is written to the project. The command qc_sensor_layer runs it as
// a job.

#include <cstdint>
#include <expected>
#include <memory>
#include <vector>

#include "app/bus.hpp"
#include "app/commands/analysis/qc_checks.hpp"
#include "app/shell.hpp"
#include "app/state.hpp"
#include "core/app_error.hpp"
#include "core/qc_result.hpp"

namespace korv {

// Reads the layer under the project lock, then judges it without the lock.
std::expected<QcResult, AppError> run_sensor_qc(AppState& state, std::int64_t layer_id);

// The run inside the analysis job ("Running sensor QC…", no total).
std::expected<QcResult, AppError> qc_sensor_layer_job(std::shared_ptr<Shell> app, AppState& state,
                                                      std::int64_t layer_id);

// qc_sensor_layer {layerId}.
std::vector<CommandRow> qc_command_rows();

}  // namespace korv
