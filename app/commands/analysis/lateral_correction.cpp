/*
 * Moves a sensor layer's rows by their computed lateral offsets and stores the accepted ones as a
 * new sensor layer. The run copies the columns out under the project lock, corrects them in
 * parallel with the lock released, then reopens the project and streams the kept rows into the
 * result layer. One set of columns is moved from step to step and changed in place, with a flag
 * per row telling the writer which to skip. The command reads its arguments and runs all this as a
 * blocking job.
 */
#include "app/commands/analysis/lateral_correction.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "algorithms/lateral.hpp"
#include "app/bus_args.hpp"
#include "app/commands/analysis/analysis.hpp"
#include "app/commands/analysis/analysis_command.hpp"
#include "core/json_write.hpp"
#include "core/parallel.hpp"

namespace korv {
namespace {

constexpr std::string_view kAnalysis = "lateral correction";

AppError refusal(std::string text) { return AppError::internal(std::string(kAnalysis) + ": " + text); }

std::string in_quotes(std::string_view name) { return "\"" + std::string(name) + "\""; }

// What leaves the read phase: the columns are owned here, so nothing refers to the store once the
// lock is gone. The stamp travels along for the write phase to compare.
struct SourceRows {
  std::string layer_name;
  SensorLayerColumns rows;
  ProjectStamp stamp;
};

// Every row of the sensor layer, in idx order, copied out under the lock;
// the corrected rows keep their extras, so those come too, still compressed.
std::expected<SourceRows, AppError> read_source(AppState& state, LayerId source) {
  // This holds the project lock until the function returns, so the layer check, the row read and
  // the stamp all concern the same project.
  auto read = begin_read_phase(state);
  if (!read) return std::unexpected(std::move(read.error()));
  auto layer = sensor_source_layer(read->store(), source, kAnalysis);
  if (!layer) return std::unexpected(std::move(layer.error()));
  auto rows = read_sensor_layer_columns(read->store(), source, kEveryColumnButFile, SensorRowOrder::ByIdx,
                                        SensorExtrasRead::Stored);
  if (!rows) return std::unexpected(app_error_from_storage(std::move(rows.error())));
  return SourceRows{std::move(layer->name), std::move(*rows), read->stamp};
}

}  // namespace

std::expected<CorrectedRows, LateralRowError> correct_carried_rows(SensorLayerColumns rows,
                                                                   bool skip_invalid) {
  // The rows are moved a block at a time, its shares side by side, and the
  // block's offsets then counted here in row order, so the figures are
  // those of one pass.
  constexpr std::size_t kBlockRows = 65536;
  // A full block splits into 65536 / 8192 = 8 shares. With 70000 rows the second block has 4464
  // rows, so (4464 + 8191) / 8192 gives one share, which ends at 65536 + 4464 = 70000.
  constexpr std::size_t kShareRows = 8192;
  LateralCorrector corrector;
  CorrectedRows out;
  // Sized for every source row and false by default, so a refused row needs no further marking.
  out.kept.assign(rows.size(), false);
  std::vector<std::expected<LateralOffset, LateralRowError>> moved;
  for (std::size_t first = 0; first < rows.size(); first += kBlockRows) {
    const std::size_t count = std::min(kBlockRows, rows.size() - first);
    // Resets the slots and fits them to the block, as the last one may be shorter. Slots are
    // indexed from the block's start, not from the layer's.
    moved.assign(count, LateralOffset{});
    // Shares cover disjoint row ranges, and each writes only its own slots and coordinates, so
    // they need no locking. Neither the corrector's totals nor the kept flags may be touched in
    // here: the totals are shared, and vector<bool> packs neighbouring flags into the same word.
    parallel::for_each_block((count + kShareRows - 1) / kShareRows, [&](std::size_t share) {
      const std::size_t end = first + std::min(count, (share + 1) * kShareRows);
      for (std::size_t position = first + share * kShareRows; position < end; ++position) {
        SensorPointRecord row = rows.record(position);
        moved[position - first] = LateralCorrector::move(row, position);
        rows.lat[position] = row.lat;
        rows.lon[position] = row.lon;
      }
    });
    // Walking the slots in order makes the reported refusal the earliest one in the layer,
    // whichever share finished first. Without skip_invalid a refusal ends the work here, before
    // any later block is computed.
    for (std::size_t at = 0; at < count; ++at) {
      if (!moved[at]) {
        if (!skip_invalid) return std::unexpected(std::move(moved[at].error()));
        continue;
      }
      // Only accepted rows reach the statistics, so the mean and maximum describe exactly the rows
      // that will be written.
      corrector.count(*moved[at]);
      out.kept[first + at] = true;
      ++out.kept_count;
    }
  }
  out.rows = std::move(rows);
  out.statistics = corrector.statistics();
  return out;
}

std::expected<void, AppError> write_corrected_rows(CorrectedRows& corrected, IngestSink& sink,
                                                   WrittenExtras after) {
  SensorLayerColumns& rows = corrected.rows;
  // The held-back entries sized once, rather than grown by doubling.
  sink.reserve_rows(corrected.kept_count);
  for (std::size_t row = 0; row < rows.size(); ++row) {
    // Done before the kept test so that the extras of refused rows are freed as well. At row 5
    // entries 0 to 4 may go, while entry 5 must survive for the write below.
    if (after == WrittenExtras::Released) rows.extras.release_stored_before(row);
    if (!corrected.kept[row]) continue;
    // The extras go to the sink in their stored form beside the record, so they are not unpacked
    // and packed again for each row.
    if (auto written = sink.write_stored_sensor_row(rows.record(row), rows.extras.stored(row)); !written) {
      return std::unexpected(app_error_from_storage(std::move(written.error())));
    }
  }
  return {};
}

std::expected<LateralCorrectionResult, AppError> run_lateral_correction(
    AppState& state, const LateralCorrectionArgs& args) {
  auto source = read_source(state, args.source_layer_id);
  if (!source) return std::unexpected(std::move(source.error()));
  const std::string& name = source->layer_name;
  // Taken before the rows are moved away below; the skipped count and the refusal text both need
  // it later.
  const std::size_t read_count = source->rows.size();
  if (read_count == 0) return std::unexpected(refusal("source layer " + in_quotes(name) + " has no rows"));

  auto corrected = correct_carried_rows(std::move(source->rows), args.skip_invalid);
  if (!corrected) return std::unexpected(refusal(in_quotes(name) + ": " + corrected.error().display()));
  const std::size_t kept = corrected->kept_count;
  // Refused before the write phase, so a run that keeps nothing leaves no empty layer behind.
  if (kept == 0) {
    return std::unexpected(refusal(
        in_quotes(name) + ": all " + std::to_string(read_count) +
        " row(s) were dropped — every row was missing pitch/roll/heading/altitude or had "
        "altitude ≤ 0. Nothing to write."));
  }

  // These two strings must outlive the write, because the layer description passed to it holds
  // only views of them.
  const std::string output = output_layer_name(args.output_layer_name, name + "_corrected");
  const std::string display = "lateral-correction (" + std::to_string(kept) + " rows)";
  auto project = begin_write_phase(state, kAnalysis, source->stamp);
  if (!project) return std::unexpected(std::move(project.error()));
  // The writer may release the extras as it goes because it is called once and the corrected rows
  // are not written anywhere else. Holding them by reference is fine since the call finishes
  // before this function goes on.
  auto written = write_result_layer(
      project->store(),
      {output, LayerKind::Sensor, "<algorithm:lateral_correction>", display},
      [&corrected](IngestSink& sink) { return write_corrected_rows(*corrected, sink, WrittenExtras::Released); });
  if (!written) return std::unexpected(std::move(written.error()));
  const LateralStatistics& statistics = corrected->statistics;
  // The two counts add up to the rows read: with 1000 read and 940 kept, 60 are reported as
  // skipped.
  return LateralCorrectionResult{written->id,
                                 output,
                                 static_cast<std::uint32_t>(kept),
                                 static_cast<std::uint32_t>(read_count - kept),
                                 statistics.mean_offset_m,
                                 statistics.max_offset_m,
                                 statistics.mean_bearing_deg};
}

std::expected<LateralCorrectionResult, AppError> algo_lateral_correction_job(
    std::shared_ptr<Shell> app, AppState& state, const LateralCorrectionArgs& args) {
  // The arguments can be captured by reference because the job runs to its end before this call
  // returns.
  return run_analysis_job(std::move(app), state, {"Running lateral correction…", 3},
                          [&args](AppState& shared) { return run_lateral_correction(shared, args); });
}

namespace {

Reply algo_lateral_correction_command(CommandCall& call) {
  auto start = read_analysis_command_start(call);
  if (!start) return std::move(start.error());
  // Read after the shared arguments, so a bad layer id or output name is answered before a bad
  // flag.
  auto skip_invalid = read_arg<bool>(call, "skipInvalid");
  if (!skip_invalid) return std::move(skip_invalid.error());
  LateralCorrectionArgs args{start->source, std::move(start->output), *skip_invalid};
  // The closure runs on a pool thread, so it owns its arguments and shares ownership of the
  // application and its state.
  return answer_blocking_job(call, [app = call.app(), state = start->state, args = std::move(args)]() {
    return algo_lateral_correction_job(app, *state, args);
  });
}

}  // namespace

std::vector<CommandRow> lateral_correction_command_rows() {
  return {{"algo_lateral_correction", CommandMode::Async, &algo_lateral_correction_command}};
}

}  // namespace korv
