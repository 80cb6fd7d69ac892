/*
 * Finds leaks in a sensor layer and stores each as one row of a new leaks layer. Rows, optional
 * wind samples, optional boundary polygons and the effective settings are gathered under one
 * project lock, then passed to the detector with the lock released. An empty result becomes an
 * error that explains which setting to change, and a leak without a finite position stops the run,
 * both before the write phase creates a layer. The settings come from the project's configuration
 * with the call's overrides on top, and the same merged values serve the checks, the detector and
 * the messages.
 */
#include "app/commands/analysis/leak.hpp"

#include <cmath>
#include <functional>
#include <utility>

#include "app/bus_args.hpp"
#include "app/commands/analysis/analysis.hpp"
#include "core/json_write.hpp"
#include "core/saturating_cast.hpp"
#include "ingest/wkb/wkb.hpp"
#include "storage/layer_columns.hpp"
#include "storage/project_config.hpp"
#include "storage/wind_samples.hpp"

namespace korv {
namespace {

constexpr std::string_view kAnalysis = "leak detection";

AppError refusal(std::string text) { return AppError::internal(std::string(kAnalysis) + ": " + text); }

// A self-contained copy of one run's inputs: the detector and the error texts work from it after
// the lock is released. Wind and sectors stay empty when no such layer was asked for.
struct LeakInputs {
  std::string layer_name;
  SensorLayerColumns rows;
  std::vector<WindSampleRecord> wind;
  // Polygons of all boundary features in one flat list. A feature that decodes to three polygons
  // adds three entries, so this size can differ from the feature count.
  std::vector<PolygonRings> sectors;
  LeakDetectionConfig config{};
  ProjectStamp stamp;
};

// A layer of the project that must be of `kind`; `refused` words the refusal.
std::expected<LayerRecord, AppError> layer_of_kind(const ProjectStore& store, LayerId id, LayerKind kind,
                                                   const std::function<std::string(const LayerRecord&)>& refused) {
  // The refusal text is built only when the kind is wrong, from the record found, so each caller
  // can word it without paying for it on success.
  auto layer = store.get_layer(id);
  if (!layer) return std::unexpected(app_error_from_storage(std::move(layer.error())));
  if (layer->kind != kind) return std::unexpected(refusal(refused(*layer)));
  return std::move(*layer);
}

// With wind in use, a clamp of 0 or less or a negative skip threshold (which
// lets a calm mean through) leaves every centroid not a number.
std::expected<void, AppError> wind_settings_usable(const LeakDetectionConfig& config) {
  const auto got = [](double value) { return " (got " + json::plain_number(value) + ")"; };
  // Written as a negated comparison so that NaN is refused too: NaN > 0 is false, while a test for
  // <= 0 would let it pass. The threshold below follows the same pattern, but there 0 itself is
  // accepted.
  if (!(config.wind_position_d_clamp_m > 0)) {
    return std::unexpected(refusal("windPositionDClampM must be greater than 0" + got(config.wind_position_d_clamp_m)));
  }
  if (!(config.wind_skip_threshold_ms >= 0)) {
    return std::unexpected(refusal("windSkipThresholdMs must be at least 0" + got(config.wind_skip_threshold_ms)));
  }
  return {};
}

// Everything the detection needs, copied out under the lock.
std::expected<LeakInputs, AppError> read_inputs(AppState& state, const LeakRunArgs& args) {
  // The lock taken here lasts until the function returns, so the layers, the configuration and the
  // stamp all belong to one state of the project.
  auto read = begin_read_phase(state);
  if (!read) return std::unexpected(std::move(read.error()));
  const ProjectStore& store = read->store();
  const LayerId source = args.source_layer_id;
  // The kind is checked before the rows are read, so a wrong layer costs one lookup instead of a
  // full column read.
  auto layer = layer_of_kind(store, source, LayerKind::Sensor, [&](const LayerRecord& found) {
    return "source layer " + std::to_string(source.value) + " must be a SENSOR layer (got " +
           std::string(debug_name(found.kind)) + ")";
  });
  if (!layer) return std::unexpected(std::move(layer.error()));
  LeakInputs out;
  out.layer_name = std::move(layer->name);
  out.stamp = read->stamp;
  // Only what the detection reads: positions, values and times.
  auto rows = read_sensor_layer_columns(store, source, {.ts_ms = true, .value = true});
  if (!rows) return std::unexpected(app_error_from_storage(std::move(rows.error())));
  out.rows = std::move(*rows);

  // The id is optional, and an absent one means a run without wind. A given layer of another kind
  // is an error, never quietly ignored.
  if (const auto wind = args.wind_layer_id) {
    auto checked = layer_of_kind(store, *wind, LayerKind::Wind, [&](const LayerRecord&) {
      return "wind_layer_id " + std::to_string(wind->value) + " is not a WIND layer";
    });
    if (!checked) return std::unexpected(std::move(checked.error()));
    auto samples = store.read_wind_samples(*wind);
    if (!samples) return std::unexpected(app_error_from_storage(std::move(samples.error())));
    out.wind = std::move(*samples);
  }

  if (const auto boundaries = args.boundary_layer_id) {
    auto checked = layer_of_kind(store, *boundaries, LayerKind::Boundaries, [&](const LayerRecord&) {
      return "boundary_layer_id " + std::to_string(boundaries->value) + " is not a BOUNDARIES layer";
    });
    if (!checked) return std::unexpected(std::move(checked.error()));
    auto features = store.read_boundaries(*boundaries);
    if (!features) return std::unexpected(app_error_from_storage(std::move(features.error())));
    // One undecodable feature ends the run, because dropping it would silently change the sector
    // filter. The number in the message is the feature's zero-based position in the read order,
    // not an id.
    for (std::size_t k = 0; k < features->size(); ++k) {
      auto polygons = decode_wkb_polygon((*features)[k].geom_wkb);
      if (!polygons) return std::unexpected(refusal("sector feature " + std::to_string(k) + ": " + polygons.error()));
      for (PolygonRings& polygon : *polygons) out.sectors.push_back(std::move(polygon));
    }
  }

  auto config = load_project_config(store);
  if (!config) return std::unexpected(std::move(config.error()));
  // Merged before the check below, so that a bad value is caught whether it came from the project
  // or from this call.
  out.config = merge_leak_detection_overrides(config->leak_detection, args.overrides);
  // Without a wind layer these two settings are not checked, so a project holding unusable wind
  // values can still run a detection without wind.
  if (args.wind_layer_id) {
    if (auto usable = wind_settings_usable(out.config); !usable) return std::unexpected(std::move(usable.error()));
  }
  return out;
}

// Why nothing was found, and which setting to change.
std::string no_leak_explanation(const LeakInputs& inputs) {
  const LeakDetectionConfig& config = inputs.config;
  // Counted again from the raw rows, because an empty detection result does not say which stage
  // emptied it. The comparison is strict: with a threshold of 500, a row at 500 is not counted and
  // one at 500.1 is. Non-finite values are left out.
  std::size_t above = 0;
  for (const double value : inputs.rows.value) {
    if (std::isfinite(value) && value > config.threshold_ppm_m) ++above;
  }
  // With nothing above the threshold the clustering settings cannot be the cause, so only the
  // threshold is suggested.
  if (above == 0) {
    return "no rows exceed the threshold (" + json::fixed_decimal(config.threshold_ppm_m, 1) +
           " ppm·m). Lower `thresholdPpmM` or check the source data has values in the expected range.";
  }
  const std::string clustering = "eps=" + json::fixed_decimal(config.dbscan_eps_m, 1) +
                                 " m, min_samples=" + std::to_string(config.dbscan_min_samples);
  // Without sector polygons no cluster can have been filtered out by place, so clustering is the
  // one cause left. This also covers a boundary layer that yielded no polygons.
  if (inputs.sectors.empty()) {
    return std::to_string(above) + " row(s) exceed the threshold but DBSCAN found no clusters (" + clustering +
           "). Try widening `dbscanEpsM` or lowering `dbscanMinSamples`.";
  }
  // With polygons present the two causes cannot be told apart from here, so the text names both.
  return std::to_string(above) +
         " row(s) exceed the threshold but no leak survived the pipeline. Either DBSCAN found no clusters (" +
         clustering + "), or every detected cluster fell outside the " + std::to_string(inputs.sectors.size()) +
         " boundary polygon(s) used as sector filter. Try widening `dbscanEpsM`, lowering `dbscanMinSamples`, "
         "or removing the boundary layer from the dialog.";
}

// Extreme weights (a tiny clamp, huge readings) overflow the weighted sums:
// such a centroid is refused before any layer is made, never stored.
std::expected<void, AppError> leaks_placed(const std::vector<DetectedLeak>& leaks, const LeakInputs& inputs) {
  for (const DetectedLeak& leak : leaks) {
    // Both coordinates must be finite; the first leak that fails stops the run, and the remaining
    // ones are not examined or reported.
    if (std::isfinite(leak.lat) && std::isfinite(leak.lon)) continue;
    std::string text = "the weighted centroid of cluster " + std::to_string(leak.cluster_id) + " is not finite";
    // The clamp is named only for a leak that carries wind, since the setting plays no part in the
    // position otherwise.
    if (leak.wind) {
      text += " (windPositionDClampM " + json::format_f64(inputs.config.wind_position_d_clamp_m) + ")";
    }
    return std::unexpected(refusal(std::move(text)));
  }
  return {};
}

// Builds the JSON object stored with a leak's row: the figures that have no column of their own in
// the written record, and the layer the leak was found in.
std::string leak_extras(const DetectedLeak& leak, LayerId source_layer_id) {
  std::string out;
  json::Writer writer(out);
  writer.begin_object()
      .key("cluster_id")
      .u64(leak.cluster_id)
      .key("point_count")
      .u64(leak.point_count)
      .key("source_layer_id")
      .i64(source_layer_id.value)
      .key("spatial_precision_buffer_m")
      .f64(leak.spatial_precision_buffer_m);
  // Both wind keys are written even without wind, as null, so a reader finds the same set of keys
  // in every leak row.
  writer.key("wind_direction_deg");
  if (leak.wind) {
    writer.f64(leak.wind->direction_deg);
  } else {
    writer.null();
  }
  writer.key("wind_speed_ms");
  if (leak.wind) {
    writer.f64(leak.wind->speed_ms);
  } else {
    writer.null();
  }
  writer.end_object();
  return out;
}

}  // namespace

LeakDetectionConfig merge_leak_detection_overrides(const LeakDetectionConfig& config,
                                                   const LeakDetectionOverrides& overrides) {
  const LeakDetectionOverrides& o = overrides;
  // The values fill the configuration by position, so this order must follow its field order;
  // exchanging two settings of the same type would still compile. An override counts whenever it
  // is present, even as 0: a skip threshold of 0 over a configured 2 gives 0, while an absent one
  // leaves 2.
  return {o.threshold_ppm_m.value_or(config.threshold_ppm_m),
          o.dbscan_eps_m.value_or(config.dbscan_eps_m),
          o.dbscan_min_samples.value_or(config.dbscan_min_samples),
          o.wind_skip_threshold_ms.value_or(config.wind_skip_threshold_ms),
          o.wind_position_d_clamp_m.value_or(config.wind_position_d_clamp_m),
          o.downwind_cone_full_width_deg.value_or(config.downwind_cone_full_width_deg),
          o.secondary_max_distance_m.value_or(config.secondary_max_distance_m),
          o.secondary_max_fraction.value_or(config.secondary_max_fraction),
          o.spatial_precision_buffer_m.value_or(config.spatial_precision_buffer_m)};
}

std::expected<void, AppError> write_leak_rows(IngestSink& sink, const std::vector<DetectedLeak>& leaks,
                                              LayerId source_layer_id) {
  for (const DetectedLeak& leak : leaks) {
    // A fresh record for each leak, so the fields not set below keep their defaults and nothing
    // carries over from the leak before.
    SensorPointRecord row;
    row.lat = leak.lat;
    row.lon = leak.lon;
    // The row's value is the cluster's peak reading, not a mean or a sum.
    row.value = leak.peak_value;
    row.extras = leak_extras(leak, source_layer_id);
    // The first failed row ends the loop, and the caller's transaction then rolls back the rows
    // already sent.
    if (auto written = sink.write_sensor_row(row); !written) {
      return std::unexpected(app_error_from_storage(std::move(written.error())));
    }
  }
  return {};
}

std::expected<LeakDetectionResult, AppError> run_leak_detection(AppState& state, const LeakRunArgs& args) {
  auto inputs = read_inputs(state, args);
  if (!inputs) return std::unexpected(std::move(inputs.error()));

  // No lock is held here, since the read phase ended with read_inputs; the project may be used or
  // even closed while this runs.
  const std::vector<DetectedLeak> leaks = detect_leaks({inputs->rows, inputs->wind, inputs->sectors, inputs->config});
  const std::string& name = inputs->layer_name;
  // Treated as a failure, not as an empty success, so no layer is made and the user learns what to
  // adjust. Past this point there is at least one leak, which front() below relies on.
  if (leaks.empty()) {
    return std::unexpected(AppError::internal("Leak detection produced no leaks for layer \"" + name +
                                              "\": " + no_leak_explanation(*inputs)));
  }
  if (auto placed = leaks_placed(leaks, *inputs); !placed) return std::unexpected(std::move(placed.error()));

  // The default name carries the threshold actually used, overrides included: layer "Site" at 500
  // gives "Site_leaks_500". The saturating conversion matters for huge settings, where a plain
  // cast of an out-of-range double would be undefined.
  const std::string output = output_layer_name(
      args.output_layer_name, name + "_leaks_" + std::to_string(saturating_i64(inputs->config.threshold_ppm_m)));
  const std::string display = "leak-detection (" + std::to_string(leaks.size()) + " clusters)";
  // Held in this scope through the write below, so the project cannot be replaced between the
  // stamp check and the commit.
  auto project = begin_write_phase(state, kAnalysis, inputs->stamp);
  if (!project) return std::unexpected(std::move(project.error()));
  const LayerId source = args.source_layer_id;
  auto written = write_result_layer(project->store(), {output, LayerKind::Leaks, "<algorithm:leak_detection>", display},
                                    [&](IngestSink& sink) { return write_leak_rows(sink, leaks, source); });
  if (!written) return std::unexpected(std::move(written.error()));
  LeakDetectionResult result{written->id, output, static_cast<std::uint32_t>(leaks.size()), std::nullopt,
                             std::nullopt};
  // The result has room for one wind only, and the first leak's is reported. Both fields stay
  // empty when that leak has none.
  if (const auto& wind = leaks.front().wind) {
    result.wind_direction_deg = wind->direction_deg;
    result.wind_speed_ms = wind->speed_ms;
  }
  return result;
}

std::expected<LeakDetectionResult, AppError> algo_leak_detection_job(std::shared_ptr<Shell> app,
                                                                     AppState& state,
                                                                     const LeakRunArgs& args) {
  // The run finishes inside this call, which is why the arguments may be captured by reference.
  return run_analysis_job(std::move(app), state, {"Running leak detection…", 6},
                          [&args](AppState& shared) { return run_leak_detection(shared, args); });
}

namespace {

Reply algo_leak_detection_command(CommandCall& call) {
  // Arguments are read one at a time and the first failure is the reply, so the order here decides
  // which error a caller with several bad arguments sees. Nothing is started until all of them
  // have been read.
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
  // The closure owns its arguments and shares ownership of the application and its state, because
  // it runs on a pool thread. This handler waits for its outcome and turns it into the reply.
  auto job = call.runtime().blocking.spawn([app = call.app(), state = *state, args = std::move(args)]() {
    return algo_leak_detection_job(app, *state, args);
  });
  return result_reply(await_job(std::move(job)));
}

}  // namespace

std::expected<LeakDetectionOverrides, Reply> leak_detection_overrides_from_args(const CommandCall& call) {
  auto overrides = read_optional_arg<LeakDetectionOverrides>(call, "overrides");
  if (!overrides) return std::unexpected(std::move(overrides.error()));
  // A call without overrides yields a set with every field absent, which the merge turns into the
  // project's own settings unchanged.
  return overrides->value_or(LeakDetectionOverrides{});
}

std::vector<CommandRow> leak_detection_command_rows() {
  return {{"algo_leak_detection", CommandMode::Async, &algo_leak_detection_command}};
}

}  // namespace korv
