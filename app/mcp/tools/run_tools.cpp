// run_lateral_correction, run_leak_detection, run_plume_q and
// run_track_segmentation: each decodes its record, calls the analysis run
// on this thread (no job, no progress, no cancel; the run takes the
// project lock itself) and answers the run's result.

#include "app/mcp/tools/run_tools.hpp"

#include <cmath>
#include <mutex>
#include <string_view>
#include <utility>

#include "app/mcp/tools/tools.hpp"

namespace korv {
namespace {

// Four analysis tools share one path: decode the arguments, fetch the run from a process-wide
// table, call it, and let answer() turn the result into JSON or a tool error. The table and its
// mutex are function-local statics, built on first use. Tools work on a copy of the table taken
// under the lock, so a long analysis never holds the mutex. ScopedAnalysisRuns swaps the table's
// content and puts the earlier content back when it ends.
std::mutex& runs_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Returns a reference to shared state, so the caller must hold runs_mutex() for as long as it uses
// it. The first call fills the table with the production runs.
AnalysisRuns& runs_table() {
  static AnalysisRuns runs = production_analysis_runs();
  return runs;
}

// The copy is complete before the guard lets go. A table swapped later affects only later calls,
// not a run already fetched.
AnalysisRuns current_runs() {
  std::lock_guard lock(runs_mutex());
  return runs_table();
}

// A run's own refusal, which begins with the tool's prefix, is Failed with
// its message alone; every other error takes the usual tool text.
ToolError run_error(const AppError& error, std::string_view prefix) {
  // With the prefix "plume:", an internal error "plume: no wind" is answered with exactly that
  // text, while an internal "disk full" goes through tool_error.
  if (const auto* internal = error.get<AppError::Internal>()) {
    if (internal->message.starts_with(prefix)) return ToolError::failed(internal->message);
  }
  return tool_error(error);
}

json::Value finite_or_null(std::optional<double> value) {
  // JSON has no NaN or infinity, so such a value is emptied and written as null, the same as a
  // missing one.
  if (value && !std::isfinite(*value)) value.reset();
  return number_or_null(value);
}

// Measured values go through finite_or_null; ids, names and counts are written as they are.
json::Value lateral_object(const LateralCorrectionResult& result) {
  json::Value object = json::Value::object();
  object["maxOffsetM"] = finite_or_null(result.max_offset_m);
  object["meanBearingDeg"] = finite_or_null(result.mean_bearing_deg);
  object["meanOffsetM"] = finite_or_null(result.mean_offset_m);
  object["outputLayerId"] = result.output_layer_id.value;
  object["outputLayerName"] = result.output_layer_name;
  object["rowCount"] = result.row_count;
  object["skippedCount"] = result.skipped_count;
  return object;
}

json::Value leak_object(const LeakDetectionResult& result) {
  json::Value object = json::Value::object();
  object["leakCount"] = result.leak_count;
  object["outputLayerId"] = result.output_layer_id.value;
  object["outputLayerName"] = result.output_layer_name;
  object["windDirectionDeg"] = finite_or_null(result.wind_direction_deg);
  object["windSpeedMs"] = finite_or_null(result.wind_speed_ms);
  return object;
}

json::Value shape_object(const PlumeShapeQ& shape) {
  json::Value object = json::Value::object();
  object["backgroundPpmM"] = finite_or_null(shape.background_ppm_m);
  // A shape's error travels inside its own entry, beside whatever numbers it has, so the call as a
  // whole still succeeds.
  object["error"] = shape.error ? json::Value(*shape.error) : json::Value();
  object["idx"] = shape.idx;
  object["maxQKgPerHour"] = finite_or_null(shape.max_q_kg_per_hour);
  object["meanQKgPerHour"] = finite_or_null(shape.mean_q_kg_per_hour);
  object["minQKgPerHour"] = finite_or_null(shape.min_q_kg_per_hour);
  object["nPlanesTotal"] = shape.n_planes_total;
  object["nPlanesWithSignal"] = shape.n_planes_with_signal;
  object["name"] = shape.name ? json::Value(*shape.name) : json::Value();
  object["polygonDownwindExtentM"] = finite_or_null(shape.polygon_downwind_extent_m);
  object["qKgPerHour"] = finite_or_null(shape.q_kg_per_hour);
  object["spreadPct"] = finite_or_null(shape.spread_pct);
  return object;
}

json::Value plume_object(const PlumeQResult& result) {
  json::Value object = json::Value::object();
  object["plumeLayerId"] = result.plume_layer_id.value;
  object["plumeLayerName"] = result.plume_layer_name;
  // Created before the loop so that a result without shapes gives [] and not a missing key.
  object["shapes"] = json::Value::array();
  for (const PlumeShapeQ& shape : result.shapes) object["shapes"].push_back(shape_object(shape));
  object["windDirectionDeg"] = finite_or_null(result.wind_direction_deg);
  object["windSpeedMs"] = finite_or_null(result.wind_speed_ms);
  return object;
}

// The result object of a run, or its error under the tool's prefix.
template <class Result, class Write>
ToolOutcome answer(std::expected<Result, AppError> result, std::string_view prefix, Write write) {
  // `prefix` must match how the run begins its own refusals; otherwise they fall through to the
  // general error text. `write` is called only on success.
  if (!result) return std::unexpected(run_error(result.error(), prefix));
  return write(*result);
}

}  // namespace

AnalysisRuns production_analysis_runs() {
  AnalysisRuns runs;
  // These lambdas sit in korv, outside korv::tools, so the names they call are the analysis runs
  // and not the tool bodies of the same names below.
  runs.lateral_correction = [](AppState& state, const LateralCorrectionArgs& args) {
    return run_lateral_correction(state, args);
  };
  runs.leak_detection = [](AppState& state, const LeakRunArgs& args) { return run_leak_detection(state, args); };
  runs.plume_q = [](AppState& state, const PlumeQRunArgs& args) { return run_plume_q(state, args); };
  runs.track_segmentation = [](AppState& state, LayerId source, const std::optional<std::string>& name,
                               const TrackSegmentationParams& params) {
    return run_track_segmentation(state, source, name, params);
  };
  return runs;
}

ScopedAnalysisRuns::ScopedAnalysisRuns(AnalysisRuns runs) {
  std::lock_guard lock(runs_mutex());
  // Reading the old table and storing the new one happen under one lock, so no tool call sees a
  // state in between.
  previous_ = std::exchange(runs_table(), std::move(runs));
}

ScopedAnalysisRuns::~ScopedAnalysisRuns() {
  std::lock_guard lock(runs_mutex());
  // Nested scopes must end in reverse order, as locals do: an inner one saved the outer one's
  // stubs and gives those back, then the outer one restores what was there before it.
  runs_table() = std::move(previous_);
}

namespace tools {

ToolOutcome run_lateral_correction(const json::Value& arguments, const ToolContext& context) {
  auto args = decode_arguments<LateralCorrectionRunArgs>(arguments);
  if (!args) return std::unexpected(std::move(args.error()));
  // The temporary table lives until the end of this full expression, so the function stays valid
  // for the whole run.
  return answer(current_runs().lateral_correction(context.state, *args), "lateral correction:", lateral_object);
}

ToolOutcome run_leak_detection(const json::Value& arguments, const ToolContext& context) {
  auto args = decode_arguments<LeakRunArgs>(arguments);
  if (!args) return std::unexpected(std::move(args.error()));
  return answer(current_runs().leak_detection(context.state, *args), "leak detection:", leak_object);
}

ToolOutcome run_plume_q(const json::Value& arguments, const ToolContext& context) {
  auto args = decode_arguments<PlumeQToolArgs>(arguments);
  if (!args) return std::unexpected(std::move(args.error()));
  // Filled by position, and the three ids have one type: the order source, wind, plume must match
  // PlumeQRunArgs, as a swap would still compile.
  const PlumeQRunArgs run_args{args->source_layer_id, args->wind_layer_id, args->plume_layer_id,
                               args->overrides};
  return answer(current_runs().plume_q(context.state, run_args), "plume:", plume_object);
}

ToolOutcome run_track_segmentation(const json::Value& arguments, const ToolContext& context) {
  auto args = decode_arguments<TrackSegmentationRunArgs>(arguments);
  if (!args) return std::unexpected(std::move(args.error()));
  // This run takes its settings apart and complete, not as a record with overrides, so the
  // overrides are resolved before the call.
  const TrackSegmentationParams params = resolve_track_segmentation_params(args->overrides);
  return answer(current_runs().track_segmentation(context.state, args->source_layer_id,
                                                  args->output_layer_name, params),
                "track segmentation:", track_segmentation_result_object);
}

}  // namespace tools
}  // namespace korv
