#pragma once

// Lateral correction as a run: a sensor layer's rows moved to where the
// laser beam met the ground, written as a new sensor layer
// ("{source}_corrected" unless named). The command algo_lateral_correction
// runs it as a job; the assistant server calls run_lateral_correction itself.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "algorithms/lateral.hpp"
#include "app/bus.hpp"
#include "app/shell.hpp"
#include "app/state.hpp"
#include "core/app_error.hpp"
#include "core/decode_declare.hpp"
#include "core/layer.hpp"
#include "core/sensor_point.hpp"
#include "storage/layer_columns.hpp"
#include "storage/ingest_sink.hpp"

namespace korv {

struct LateralCorrectionArgs {
  LayerId source_layer_id{0};
  std::optional<std::string> output_layer_name;
  // Leave out rows that cannot be corrected, or fail on the first.
  bool skip_invalid = true;
};

struct LateralCorrectionResult {
  LayerId output_layer_id{0};
  std::string output_layer_name;
  std::uint32_t row_count = 0;      // rows written
  std::uint32_t skipped_count = 0;  // rows read but not written
  double mean_offset_m = 0.0;
  double max_offset_m = 0.0;
  double mean_bearing_deg = 0.0;  // of the summed offsets, clockwise from north
};

inline auto describe(decode::Tag<LateralCorrectionResult>) {
  using R = LateralCorrectionResult;
  return decode::strict_record(
      "LateralCorrectionResult", decode::field("outputLayerId", &R::output_layer_id),
      decode::field("outputLayerName", &R::output_layer_name),
      decode::field("rowCount", &R::row_count), decode::field("skippedCount", &R::skipped_count),
      decode::field("meanOffsetM", &R::mean_offset_m), decode::field("maxOffsetM", &R::max_offset_m),
      decode::field("meanBearingDeg", &R::mean_bearing_deg));
}

// Reads every row of the source in idx order, corrects them with no lock
// held, then writes the result layer into the same project. The refusals
// are Internal texts beginning "lateral correction: ".
std::expected<LateralCorrectionResult, AppError> run_lateral_correction(
    AppState& state, const LateralCorrectionArgs& args);

// The source rows with the accepted ones moved, in idx order; the refused
// ones stay as read and are not written.
struct CorrectedRows {
  SensorLayerColumns rows;
  std::vector<bool> kept;
  std::size_t kept_count = 0;
  LateralStatistics statistics;
};

// correct_lateral_positions over rows held as read: with skip_invalid a
// refused row is left out, without it the first refused row is the answer.
std::expected<CorrectedRows, LateralRowError> correct_carried_rows(SensorLayerColumns rows,
                                                                   bool skip_invalid);

// Whether a write frees the rows' extras as it goes (the run writes once) or
// keeps them for another write.
enum class WrittenExtras : bool { Kept, Released };

// Each accepted row through the sink, its extras as stored; the first store
// error ends it.
std::expected<void, AppError> write_corrected_rows(CorrectedRows& corrected, IngestSink& sink,
                                                   WrittenExtras after);

// The run inside the analysis job ("Running lateral correction…", total 3).
std::expected<LateralCorrectionResult, AppError> algo_lateral_correction_job(
    std::shared_ptr<Shell> app, AppState& state, const LateralCorrectionArgs& args);

// algo_lateral_correction {sourceLayerId, outputLayerName?, skipInvalid}.
std::vector<CommandRow> lateral_correction_command_rows();

}  // namespace korv
