#pragma once

// Track segmentation as a run: every source file of a sensor layer cut into
// survey patterns, scan lines and segments, with ids that count over the
// whole run, and the classified points written as a new sensor layer
// ("{source}_tracks" unless named).
//
// Two roads share one run. The command algo_track_segmentation runs it as a
// job of its own: progress while each file is segmented, the cancel flag
// read before each file, and a poorly classified file segmented again with
// a wider decimation step. The assistant's tool body run_track_segmentation
// segments each file once and sends nothing.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/bus.hpp"
#include "app/commands/analysis/track_escalation.hpp"
#include "app/commands/analysis/track_pipeline.hpp"
#include "app/shell.hpp"
#include "app/state.hpp"
#include "core/app_error.hpp"
#include "core/decode_declare.hpp"
#include "core/json_value.hpp"
#include "core/layer.hpp"
#include "core/run_overrides.hpp"
#include "core/sensor_point.hpp"
#include "storage/layer_columns.hpp"
#include "storage/ingest_sink.hpp"

namespace korv {

// The tool's arguments: an object read by key (other keys ignored, a key
// given twice refused) or an array of one to three elements by position.
// Absent overrides keep every default; null overrides are refused.
struct TrackSegmentationRunArgs {
  LayerId source_layer_id{0};
  std::optional<std::string> output_layer_name;
  TrackSegmentationOverrides overrides;
};

inline auto describe(decode::Tag<TrackSegmentationRunArgs>) {
  using R = TrackSegmentationRunArgs;
  return decode::lenient_record(
      "TrackSegmentationRunArgs", decode::field("sourceLayerId", &R::source_layer_id),
      decode::field("outputLayerName", &R::output_layer_name, std::nullopt),
      decode::field("overrides", &R::overrides, TrackSegmentationOverrides{}));
}

struct TrackSegmentationResult {
  LayerId output_layer_id{0};
  std::string output_layer_name;
  std::uint32_t row_count = 0;           // classified points, the rows written
  std::uint32_t pattern_count = 0;       // run-wide pattern ids issued
  std::uint32_t scan_line_count = 0;     // run-wide scan-line ids issued
  std::uint32_t unclassified_count = 0;  // points read but not written
  std::uint32_t file_count = 0;          // source files read

  friend bool operator==(const TrackSegmentationResult&, const TrackSegmentationResult&) = default;
};

// The result as the assistant's tool answers it, keys in ascending order.
json::Value track_segmentation_result_object(const TrackSegmentationResult& result);

inline auto describe(decode::Tag<TrackSegmentationResult>) {
  using R = TrackSegmentationResult;
  return decode::strict_record(
      "TrackSegmentationResult", decode::field("outputLayerId", &R::output_layer_id),
      decode::field("outputLayerName", &R::output_layer_name),
      decode::field("rowCount", &R::row_count), decode::field("patternCount", &R::pattern_count),
      decode::field("scanLineCount", &R::scan_line_count),
      decode::field("unclassifiedCount", &R::unclassified_count),
      decode::field("fileCount", &R::file_count));
}

// Every override that is given, the run's default for the rest.
TrackSegmentationParams resolve_track_segmentation_params(const TrackSegmentationOverrides& overrides);

// The command's job: reads the source, then announces "Detecting survey
// lines (N files…)" with the number of rows read as its total.
std::expected<TrackSegmentationResult, AppError> algo_track_segmentation_job(
    std::shared_ptr<Shell> app, AppState& state, LayerId source,
    const std::optional<std::string>& output_layer_name,
    const std::optional<TrackSegmentationOverrides>& overrides,
    const TrackSegmenter& segmenter = {});

// The tool road with its arguments decoded and every parameter resolved.
std::expected<TrackSegmentationResult, AppError> run_track_segmentation(
    AppState& state, LayerId source, const std::optional<std::string>& output_layer_name,
    const TrackSegmentationParams& params, const TrackSegmenter& segmenter = {});

struct TrackToolFailure {
  enum class Kind { InvalidArguments, RunFailure, InternalFailure };
  Kind kind;
  std::string text;

  friend bool operator==(const TrackToolFailure&, const TrackToolFailure&) = default;
};

// The tool body: decodes the arguments, runs, and answers the result with
// its keys in ascending order. Refusals of the run itself are run failures
// (without "internal: "), and so is a closed project; any other error is an
// internal failure with its display text.
std::expected<json::Value, TrackToolFailure> run_track_segmentation(
    const json::Value& arguments, AppState& state,
    const TrackSegmenter& segmenter = {});

// algo_track_segmentation {sourceLayerId, outputLayerName?, overrides?}.
std::vector<CommandRow> track_segmentation_command_rows();

}  // namespace korv
