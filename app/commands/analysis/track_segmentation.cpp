/*
 * Runs track segmentation on a sensor layer and writes the classified rows to a new layer. Both
 * entry points, the command's job and the direct run, describe their differences in a RunRoad and
 * share one path: read the source, label its files in order, then write. The road's `started` hook
 * must run before anything asks for a cancel, because the job creates its progress guard there.
 * Cancels are honoured up to the write and not after it.
 */
#include "app/commands/analysis/track_segmentation.hpp"

#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <utility>

#include "app/bus_args.hpp"
#include "app/commands/analysis/analysis.hpp"
#include "app/commands/analysis/analysis_command.hpp"
#include "app/commands/analysis/track_pipeline.hpp"
#include "app/jobs.hpp"
#include "core/decode.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/log_targets.hpp"
#include "storage/layer_columns.hpp"

namespace korv {
namespace {

constexpr std::string_view kAnalysis = "track segmentation";
// The prefix is more than wording: tool_failure() looks for "track segmentation:" to tell these
// refusals from other internal errors, so the two must change together.
AppError refusal(std::string text) { return AppError::internal(std::string(kAnalysis) + ": " + text); }

// What one road adds around the shared run; empty members do nothing.
struct RunRoad {
  // After the reading phase, before the first file.
  std::function<void(std::size_t file_count, std::size_t row_count)> started;
  // Read once started: before each file, while a file is segmented, and
  // before the write.
  std::function<bool()> cancelled;
  // AheadSegmentation keeps a reference to this member, so the road must stay alive and in place
  // for the whole run.
  FileSegmenter segment;
  // Whether `segment` may run before `started`, beside the read: only where
  // it touches nothing but its file and `report`.
  bool ahead = false;
  // Sends a progress report, once started.
  std::function<void(std::uint64_t current)> report;
  // Receives the count of rows up to the end of the file just labelled.
  std::function<void(std::uint64_t offset)> file_done;
};

struct SourceRows {
  std::string layer_name;
  SensorLayerColumns rows;  // by file_idx, then idx
  ProjectStamp stamp;
  // Null when the road forbids working ahead, or when the positions could not be read or were
  // empty.
  std::unique_ptr<AheadSegmentation> ahead;
};

// The read phase ends with this function, so segmentation does not hold it. What the ahead tasks
// need afterwards is their own copy of the positions, not the store.
std::expected<SourceRows, AppError> read_source(AppState& state, LayerId source, const RunRoad& road,
                                               FileProgress& progress) {
  auto read = begin_read_phase(state);
  if (!read) return std::unexpected(std::move(read.error()));
  const ProjectStore& store = read->store();
  auto layer = sensor_source_layer(store, source, kAnalysis);
  if (!layer) return std::unexpected(std::move(layer.error()));
  // Where the rows are is read first, from its small index, and the files
  // are segmented from it while the rows are read; where it cannot be read
  // so, the files wait for the rows.
  std::unique_ptr<AheadSegmentation> ahead;
  if (road.ahead) {
    // A failed position read is not an error here; the full read below decides whether the run can
    // go on.
    if (auto positions = read_positions_by_file(store, source); positions && !positions->empty()) {
      ahead = std::make_unique<AheadSegmentation>(std::move(*positions), road.segment, progress, road.cancelled);
    }
  }
  // The written rows keep every column, so all come, the extras as their
  // text, which every written row's merge reads.
  auto rows = read_sensor_layer_columns(store, source, kEverySensorColumn, SensorRowOrder::ByFile, SensorExtrasRead::Text);
  // Leaving here destroys `ahead`, which stops any file already being segmented.
  if (!rows) return std::unexpected(app_error_from_storage(std::move(rows.error())));
  return SourceRows{std::move(layer->name), std::move(*rows), read->stamp, std::move(ahead)};
}

// A road without a cancel callback is never cancelled.
bool cancelled(const RunRoad& road) { return road.cancelled && road.cancelled(); }

std::unexpected<AppError> cancel() { return std::unexpected(AppError{AppError::Cancelled{}}); }

// Every file segmented in file order, ahead where it was, and its ids made
// run-wide: a label for every row, or the cancel.
std::expected<std::vector<TrackLabel>, AppError> label_files(const SensorLayerColumns& rows,
                                                             std::span<const FileRange> files,
                                                             AheadSegmentation* ahead, const RunRoad& road,
                                                             FileProgress& progress, TrackIdCounters& counters) {
  // Labels are appended in file order, so label i belongs to row i, which the write depends on.
  std::vector<TrackLabel> labels;
  // One file's labels become the run's as they are.
  if (files.size() > 1) labels.reserve(rows.size());
  std::uint64_t offset = 0;
  std::vector<FlightPoint> positions;
  for (std::size_t file = 0; file < files.size(); ++file) {
    if (cancelled(road)) return cancel();
    const FileRange& range = files[file];
    const std::size_t count = range.end - range.begin;
    // Opened before waiting for the result: reports held from work done ahead go out now, and
    // later ones pass straight through while the wait lasts.
    progress.open(file);
    FileSegmentation segmented;
    if (ahead != nullptr) {
      std::optional<FileSegmentation> taken = ahead->take(file);
      // No result means the run was cancelled; a file without tracks still gives a result, with
      // unclassified labels.
      if (!taken) return cancel();
      segmented = std::move(*taken);
    } else {
      // Segmentation reads only the positions; one file's worth at a time
      // keeps the run's memory close to the rows it read. The flag is read
      // as often as the file reports progress.
      positions_of(rows.lat, rows.lon, range, positions);
      std::stop_source stop;
      segmented = road.segment(
          file, range.file_idx, positions, offset,
          [&](std::uint64_t current) {
            // The flag is checked inside the report callback, so a segmenter that reports nothing
            // is not interrupted before it returns.
            progress.heard(file, current);
            if (cancelled(road)) stop.request_stop();
          },
          stop.get_token());
      // A stopped segmentation may be partial, so its labels are dropped before they can use up
      // run-wide ids.
      if (stop.stop_requested()) return cancel();
    }
    progress.close();
    if (segmented.note) log::info(log::target::track_segmentation, "{}", *segmented.note);
    std::vector<TrackLabel> file_labels = std::move(segmented.outcome.labels);
    // Missing labels become empty ones, which count as unclassified, and surplus ones are cut.
    // Otherwise the labels of each later file would slide onto the wrong rows.
    file_labels.resize(count);  // a label for every row, whatever the segmenter gave
    std::vector<TrackLabel> renumbered = renumber_track_labels(file_labels, counters);
    // Frees the local labels before the run-wide ones are appended, which limits how many copies
    // of a large file's labels exist together.
    file_labels = {};
    if (files.size() == 1) {
      labels = std::move(renumbered);
    } else {
      labels.insert(labels.end(), renumbered.begin(), renumbered.end());
    }
    offset += count;
    if (road.file_done) road.file_done(offset);
  }
  return labels;
}

std::expected<TrackSegmentationResult, AppError> run_shared(
    AppState& state, LayerId source, const std::optional<std::string>& output_layer_name_arg,
    const RunRoad& road) {
  // Declared before the ahead object that refers to it, so it is destroyed after it.
  FileProgress progress(road.report);
  auto read = read_source(state, source, road, progress);
  if (!read) return std::unexpected(std::move(read.error()));
  if (read->rows.empty()) {
    return std::unexpected(refusal("source layer \"" + read->layer_name + "\" has no rows"));
  }
  SensorLayerColumns rows = std::move(read->rows);
  std::unique_ptr<AheadSegmentation> ahead = std::move(read->ahead);
  const std::vector<FileRange> files = group_by_file(rows.file_idx);
  // Work done ahead counts only if it used the same positions and file ranges as the rows now
  // read. If not, it is dropped and each file is segmented again in its turn.
  if (ahead && !ahead->read_ahead_of(rows)) ahead.reset();
  // From here on the road's cancel may be asked. Everything that can refuse earlier returns
  // without having called this.
  if (road.started) road.started(files.size(), rows.size());

  TrackIdCounters counters;
  auto labelled = label_files(rows, files, ahead.get(), road, progress, counters);
  // Done before the error check, so that after a cancel too the file under way ends before the
  // caller gives up the progress guard its callbacks use.
  ahead.reset();
  if (!labelled) return std::unexpected(std::move(labelled.error()));
  const std::vector<TrackLabel>& labels = *labelled;
  // The last point at which a cancel stops the run: once the write has
  // begun it goes on to the end.
  if (cancelled(road)) return cancel();

  const std::uint32_t row_count = classified_count(labels);
  const std::string output = output_layer_name(output_layer_name_arg, read->layer_name + "_tracks");
  const std::string display = "track-segmentation (" + std::to_string(row_count) + " rows)";
  // The stamp from the read phase goes with the request, naming the project state the rows came
  // from.
  auto project = begin_write_phase(state, kAnalysis, read->stamp);
  if (!project) return std::unexpected(std::move(project.error()));
  auto written = write_result_layer(
      project->store(), {output, LayerKind::Sensor, "<algorithm:track_segmentation>", display},
      [&](IngestSink& sink) { return write_segmented_rows(rows, labels, sink); });
  if (!written) return std::unexpected(std::move(written.error()));
  // The counters began at zero, so their final values are the numbers of ids handed out, including
  // ids skipped inside a file. With 1000 rows of which 760 are classified, the row count is 760
  // and the unclassified count 240.
  return TrackSegmentationResult{written->id,
                                 output,
                                 row_count,
                                 counters.next_pattern_id,
                                 counters.next_scan_line_id,
                                 static_cast<std::uint32_t>(labels.size() - row_count),
                                 static_cast<std::uint32_t>(files.size())};
}

std::string survey_lines_label(std::size_t file_count) {
  return "Detecting survey lines (" + std::to_string(file_count) + " file" +
         (file_count == 1 ? "" : "s") + "…)";
}

// Sorts errors for the tool's caller. The run's own refusals and a missing project are run
// failures; whatever else goes wrong is reported as internal.
TrackToolFailure tool_failure(const AppError& error) {
  if (const auto* internal = error.get<AppError::Internal>();
      internal != nullptr && internal->message.starts_with("track segmentation:")) {
    return {TrackToolFailure::Kind::RunFailure, internal->message};
  }
  ToolErrorText text = app_error_tool_text(error);
  return {text.kind == ToolErrorText::Kind::NoProject ? TrackToolFailure::Kind::RunFailure
                                                      : TrackToolFailure::Kind::InternalFailure,
          std::move(text.text)};
}

}  // namespace

// Only absent overrides fall back to the defaults. An explicit 0 is kept, so a decimation step of
// 0 reaches the segmenter and also switches off the escalation. Ranges are not checked here.
TrackSegmentationParams resolve_track_segmentation_params(const TrackSegmentationOverrides& overrides) {
  const TrackSegmentationParams defaults;
  return {
      .heading_min_deviation_deg =
          overrides.heading_min_deviation_deg.value_or(defaults.heading_min_deviation_deg),
      .heading_max_deviation_deg =
          overrides.heading_max_deviation_deg.value_or(defaults.heading_max_deviation_deg),
      .phase_min_deviation_m = overrides.phase_min_deviation_m.value_or(defaults.phase_min_deviation_m),
      .phase_max_deviation_m = overrides.phase_max_deviation_m.value_or(defaults.phase_max_deviation_m),
      .offset_max_overlap_m = overrides.offset_max_overlap_m.value_or(defaults.offset_max_overlap_m),
      .scan_line_gap_fill_tolerance =
          overrides.scan_line_gap_fill_tolerance.value_or(defaults.scan_line_gap_fill_tolerance),
      .decimation_step_m = overrides.decimation_step_m.value_or(defaults.decimation_step_m),
      .min_pattern_scan_lines =
          overrides.min_pattern_scan_lines.value_or(defaults.min_pattern_scan_lines),
  };
}

// The command's run, with progress, cancel and escalation. The outcome is returned unchanged; the
// guard only decides how the progress job is closed.
std::expected<TrackSegmentationResult, AppError> algo_track_segmentation_job(
    std::shared_ptr<Shell> app, AppState& state, LayerId source,
    const std::optional<std::string>& output_layer_name,
    const std::optional<TrackSegmentationOverrides>& overrides, const TrackSegmenter& segmenter) {
  const TrackSegmentationParams params =
      resolve_track_segmentation_params(overrides.value_or(TrackSegmentationOverrides{}));
  // Started only once the source is read: a refusal before it sends nothing.
  std::optional<ProgressGuard> guard;
  RunRoad road;
  // Moves `app` out, so it can be called only once, which run_shared respects.
  road.started = [&](std::size_t file_count, std::size_t row_count) {
    guard.emplace(start_progress_job(std::move(app), state.jobs, survey_lines_label(file_count), row_count));
    analysis_seam_before_run(state, guard->job_id());
  };
  // Dereferences the guard without a test, so it is valid only after `started`.
  road.cancelled = [&] { return guard->cancelled(); };
  // Captures nothing but the parameters and the segmenter. It may run on another thread before the
  // guard exists, so it must reach progress only through `report`.
  road.segment = [&params, &segmenter](std::size_t, std::uint32_t file_idx, std::span<const FlightPoint> points,
                                       std::uint64_t offset, const std::function<void(std::uint64_t)>& report,
                                       std::stop_token stop) {
    ScanProgress observer;
    // With fewer than two points there is no segment to count, so the file reports its start once.
    // Otherwise counts are shifted by the rows before it: 250 segments into a file that starts at
    // row 1000 reports 1250.
    if (points.size() < 2) {
      report(offset);
    } else {
      observer = [&report, offset](std::size_t count) { report(offset + count); };
    }
    return escalate_file(file_idx, points, params, segmenter, observer, stop);
  };
  // A stand-in segmenter runs in its file's turn, as the tests expect it to.
  road.ahead = !segmenter;
  road.report = [&guard](std::uint64_t current) { report_progress(*guard, ReportRule::TrackSegmentation, current); };
  // A file's own reports can end short of its last row, as a one-point file's do. This brings
  // progress up to the file's end, unless that value has already been reported.
  road.file_done = [&](std::uint64_t offset) {
    if (guard->last_reported() == 0 || guard->last_reported() < offset) guard->report(offset);
  };

  auto outcome = run_shared(state, source, output_layer_name, road);
  // No guard means the run was refused before it started, so there is no progress job to close.
  if (!guard) return outcome;
  if (outcome) {
    finish_progress_job_ok(std::move(*guard));
  } else if (outcome.error().is<AppError::Cancelled>()) {
    finish_progress_job_cancelled(std::move(*guard));
  } else {
    finish_progress_job(std::move(*guard), outcome.error().display());
  }
  return outcome;
}

// Runs one pass per file at the given step, without escalation, progress or cancel, so it can
// classify fewer points than the command does on the same layer.
std::expected<TrackSegmentationResult, AppError> run_track_segmentation(
    AppState& state, LayerId source, const std::optional<std::string>& output_layer_name,
    const TrackSegmentationParams& params, const TrackSegmenter& segmenter) {
  RunRoad road;
  road.segment = [&params, &segmenter](std::size_t, std::uint32_t, std::span<const FlightPoint> points,
                                       std::uint64_t, const std::function<void(std::uint64_t)>&, std::stop_token) {
    return FileSegmentation{segment_once(segmenter, points, params, {}), std::nullopt};
  };
  road.ahead = !segmenter;
  return run_shared(state, source, output_layer_name, road);
}

// The tool's form of the run: decodes JSON arguments, refusing duplicate keys, and turns each
// error into a failure kind the caller can act on.
std::expected<json::Value, TrackToolFailure> run_track_segmentation(const json::Value& arguments,
                                                                   AppState& state,
                                                                   const TrackSegmenter& segmenter) {
  auto args = decode::from_value<TrackSegmentationRunArgs>(arguments, decode::Duplicates::Refuse);
  if (!args) {
    return std::unexpected(
        TrackToolFailure{TrackToolFailure::Kind::InvalidArguments, std::move(args.error().message)});
  }
  auto result = run_track_segmentation(state, args->source_layer_id, args->output_layer_name,
                                       resolve_track_segmentation_params(args->overrides), segmenter);
  if (!result) return std::unexpected(tool_failure(result.error()));
  return track_segmentation_result_object(*result);
}

namespace {

// Each argument is decoded before the job is queued, so a malformed one is answered directly. The
// decoded values are moved into the job, which then owns them.
Reply algo_track_segmentation_command(CommandCall& call) {
  auto start = read_analysis_command_start(call);
  if (!start) return std::move(start.error());
  auto overrides = read_optional_arg<TrackSegmentationOverrides>(call, "overrides");
  if (!overrides) return std::move(overrides.error());
  return answer_blocking_job(call, [app = call.app(), start = std::move(*start), overrides = std::move(*overrides)]() {
    return algo_track_segmentation_job(app, *start.state, start.source, start.output, overrides);
  });
}

}  // namespace

std::vector<CommandRow> track_segmentation_command_rows() {
  return {{"algo_track_segmentation", CommandMode::Async, &algo_track_segmentation_command}};
}

// rowCount and unclassifiedCount add up to the source layer's rows; only the rowCount rows are in
// the output layer.
json::Value track_segmentation_result_object(const TrackSegmentationResult& result) {
  json::Value answer = json::Value::object();
  answer["fileCount"] = result.file_count;
  answer["outputLayerId"] = result.output_layer_id.value;
  answer["outputLayerName"] = result.output_layer_name;
  answer["patternCount"] = result.pattern_count;
  answer["rowCount"] = result.row_count;
  answer["scanLineCount"] = result.scan_line_count;
  answer["unclassifiedCount"] = result.unclassified_count;
  return answer;
}

}  // namespace korv
