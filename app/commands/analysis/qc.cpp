/*
 * Runs quality checks on one sensor layer and returns the assessment without writing to the
 * project. read_qc_layer collects the layer, its columns, a sensor model and the wind solver
 * settings in one read phase; run_sensor_qc then passes them to assess_sensor_records. The command
 * reaches this through the analysis-job runner on a blocking job.
 */
#include "app/commands/analysis/qc.hpp"

#include <fmt/format.h>

#include <utility>

#include "app/bus_args.hpp"
#include "app/commands/analysis/analysis.hpp"
#include "app/commands/analysis/analysis_command.hpp"
#include "storage/layer_columns.hpp"
#include "storage/project_config.hpp"

namespace korv {
namespace {

// What the checks read: every column but the ground speed, and no extras.
constexpr SensorColumnSet kQcColumns{.ts_ms = true, .altitude = true, .alt_ttf = true, .pitch = true, .roll = true,
                                     .heading = true, .value = true, .file_idx = true};

// Holds values rather than references into the store, so the assessment can run after the read
// phase has ended.
struct QcRead {
  LayerRecord layer;
  SensorLayerColumns rows;
  std::optional<std::string> sensor_model;
  WindSolverConfig wind_solver;
};

std::expected<QcRead, AppError> read_qc_layer(AppState& state, std::int64_t layer_id) {
  auto read = begin_read_phase(state);
  if (!read) return std::unexpected(std::move(read.error()));
  const ProjectStore& store = read->store();
  const LayerId id{layer_id};
  auto layer = store.get_layer(id);
  if (!layer) return std::unexpected(app_error_from_storage(std::move(layer.error())));
  // The kind is checked before the columns are read, so another kind of layer gets a clear refusal
  // that names what it is.
  if (layer->kind != LayerKind::Sensor) {
    return std::unexpected(AppError::internal(
        fmt::format("QC: layer {} must be a SENSOR layer (got {})", layer_id, debug_name(layer->kind))));
  }
  QcRead out{std::move(*layer), {}, std::nullopt, {}};
  auto rows = read_sensor_layer_columns(store, id, kQcColumns);
  if (!rows) return std::unexpected(app_error_from_storage(std::move(rows.error())));
  out.rows = std::move(*rows);
  auto files = store.list_source_files(id);
  if (!files) return std::unexpected(app_error_from_storage(std::move(files.error())));
  // The first source file that has a template id supplies the sensor model, and later files are
  // not consulted even if theirs differ. When no file has one, the model stays empty and the
  // checks still run.
  for (const SourceFileRecord& file : *files) {
    if (file.template_id) {
      out.sensor_model = file.template_id;
      break;
    }
  }
  auto config = load_project_config(store);
  if (!config) return std::unexpected(std::move(config.error()));
  out.wind_solver = config->wind_solver;
  return out;
}

}  // namespace

std::expected<QcResult, AppError> run_sensor_qc(AppState& state, std::int64_t layer_id) {
  auto read = read_qc_layer(state, layer_id);
  if (!read) return std::unexpected(std::move(read.error()));
  // The label is derived from the layer's style, not from its source files, so it is separate from
  // the sensor model.
  std::string label = sensor_type_label(read->layer.style_json);
  // An empty layer is refused here, before the assessment, and the message still needs the layer
  // name that is moved away below.
  if (read->rows.empty()) {
    return std::unexpected(AppError::internal(
        fmt::format("QC: layer \"{}\" has no sensor records to check.", read->layer.name)));
  }
  // The fields are filled by position, so their order must match the parameter type. The large
  // members are moved, which leaves the read result unusable afterwards.
  return assess_sensor_records({std::move(read->layer.name), std::move(read->sensor_model), std::move(label),
                                std::move(read->rows), read->wind_solver});
}

std::expected<QcResult, AppError> qc_sensor_layer_job(std::shared_ptr<Shell> app, AppState& state,
                                                      std::int64_t layer_id) {
  return run_analysis_job(std::move(app), state, {"Running sensor QC…", std::nullopt},
                          [layer_id](AppState& s) { return run_sensor_qc(s, layer_id); });
}

namespace {

Reply qc_sensor_layer_command(CommandCall& call) {
  auto state = call.state<AppState>("state");
  if (!state) return std::move(state.error());
  auto layer = read_arg<std::int64_t>(call, "layerId");
  if (!layer) return std::move(layer.error());
  // The state handle and layer id are captured by value, so the job does not refer to this
  // handler's locals.
  return answer_blocking_job(call, [app = call.app(), state = *state, layer_id = *layer]() {
    return qc_sensor_layer_job(app, *state, layer_id);
  });
}

}  // namespace

std::vector<CommandRow> qc_command_rows() {
  return {{"qc_sensor_layer", CommandMode::Async, &qc_sensor_layer_command}};
}

}  // namespace korv
