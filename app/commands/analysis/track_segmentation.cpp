#include "app/commands/analysis/track_segmentation.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>

#include "algorithms/track_segmentation/segment_tracks.hpp"
#include "app/bus_args.hpp"
#include "app/commands/analysis/analysis.hpp"
#include "app/commands/analysis/analysis_command.hpp"
#include "app/jobs.hpp"
#include "core/decode.hpp"
#include "core/json.hpp"
#include "core/json_write.hpp"
#include "core/log.hpp"
#include "core/log_targets.hpp"
#include "storage/layer_columns.hpp"

namespace korv {
namespace {

constexpr std::string_view kAnalysis = "track segmentation";
AppError refusal(std::string text) { return AppError::internal(std::string(kAnalysis) + ": " + text); }

// One source file's rows: [begin, end) of the run's rows.
struct FileRange {
  std::uint32_t file_idx = 0;
  std::size_t begin = 0;
  std::size_t end = 0;

  friend bool operator==(const FileRange&, const FileRange&) = default;
};

std::vector<FileRange> group_by_file(std::span<const std::uint32_t> file_idx) {
  std::vector<FileRange> files;
  for (std::size_t index = 0; index < file_idx.size(); ++index) {
    if (files.empty() || files.back().file_idx != file_idx[index]) files.push_back({file_idx[index], index, index});
    files.back().end = index + 1;
  }
  return files;
}

// One file's positions; segmentation reads nothing else.
void positions_of(std::span<const double> lat, std::span<const double> lon, const FileRange& file,
                  std::vector<FlightPoint>& out) {
  out.clear();
  out.reserve(file.end - file.begin);
  for (std::size_t row = file.begin; row < file.end; ++row) out.push_back({lat[row], lon[row]});
}

TrackSegmentationOutcome segment(const TrackSegmenter& segmenter, std::span<const FlightPoint> points,
                                 const TrackSegmentationParams& params, const ScanProgress& progress) {
  return segmenter ? segmenter(points, params, progress) : segment_tracks(points, params, progress);
}

std::uint32_t classified_count(std::span<const TrackLabel> labels) {
  return static_cast<std::uint32_t>(
      std::ranges::count_if(labels, [](const TrackLabel& label) { return label.pattern_id.has_value(); }));
}

// One file's segmentation, with the line a wider adopted step logs when the
// file's turn comes.
struct FileSegmentation {
  TrackSegmentationOutcome outcome;
  std::optional<std::string> note;
};

// How a road segments one file: `file` counts the run's files from 0, and
// `report` takes its progress, already past the rows of the files before.
// Once a stop is requested through `stop` the answer means nothing.
using FileSegmenter = std::function<FileSegmentation(std::size_t file, std::uint32_t file_idx,
                                                     std::span<const FlightPoint> points, std::uint64_t offset,
                                                     const std::function<void(std::uint64_t)>& report,
                                                     std::stop_token stop)>;

// What one road adds around the shared run; empty members do nothing.
struct RunRoad {
  // After the reading phase, before the first file.
  std::function<void(std::size_t file_count, std::size_t row_count)> started;
  // Read once started: before each file, while a file is segmented, and
  // before the write.
  std::function<bool()> cancelled;
  FileSegmenter segment;
  // Whether `segment` may run before `started`, beside the read: only where
  // it touches nothing but its file and `report`.
  bool ahead = false;
  // Sends a progress report, once started.
  std::function<void(std::uint64_t current)> report;
  std::function<void(std::uint64_t offset)> file_done;
};

// The progress of the files' segmentations, passed on in file order: a
// file's reports wait until the run has started and reached the file, so a
// file segmented ahead, beside the read, reports as in its turn.
class FileProgress {
 public:
  explicit FileProgress(std::function<void(std::uint64_t)> report) : report_(std::move(report)) {}

  // From the thread that segments file `file`.
  void heard(std::size_t file, std::uint64_t current) {
    if (!report_) return;
    const std::lock_guard lock(mutex_);
    if (open_ == file) {
      report_(current);
      return;
    }
    if (file >= held_.size()) held_.resize(file + 1);
    held_[file].push_back(current);
  }

  // From the run, in file order: file `file`'s reports so far go, its
  // later ones as they come, until it closes.
  void open(std::size_t file) {
    if (!report_) return;
    const std::lock_guard lock(mutex_);
    open_ = file;
    if (file < held_.size()) {
      for (const std::uint64_t current : held_[file]) report_(current);
      held_[file] = {};
    }
  }
  void close() {
    const std::lock_guard lock(mutex_);
    open_ = kNone;
  }

 private:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  const std::function<void(std::uint64_t)> report_;
  std::mutex mutex_;
  std::size_t open_ = kNone;
  std::vector<std::vector<std::uint64_t>> held_;
};

// How often a run that waits for a file's segmentation looks at its cancel
// flag.
constexpr auto kCancelPoll = std::chrono::milliseconds(100);

// The run's files segmented on a thread of their own, in file order, from
// the positions read ahead of the rows: what the run would do once the
// rows are read, done while they are read. When it goes, the file under
// way stops where it is.
class AheadSegmentation {
 public:
  AheadSegmentation(SensorLayerColumns positions, const FileSegmenter& segment, FileProgress& progress)
      : files_(group_by_file(positions.file_idx)), lat_(std::move(positions.lat)), lon_(std::move(positions.lon)),
        done_(files_.size()),
        thread_([this, &segment, &progress](std::stop_token stop) { run(segment, progress, stop); }) {}
  // The thread is asked to stop and joined first, as the last member.
  ~AheadSegmentation() = default;
  AheadSegmentation(const AheadSegmentation&) = delete;
  AheadSegmentation& operator=(const AheadSegmentation&) = delete;

  // Whether the rows read are those the positions were read of, bit for bit.
  bool read_ahead_of(const SensorLayerColumns& rows) const {
    if (rows.size() != lat_.size()) return false;
    const auto same = [](double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); };
    for (std::size_t row = 0; row < rows.size(); ++row) {
      if (!same(rows.lat[row], lat_[row]) || !same(rows.lon[row], lon_[row])) return false;
    }
    return group_by_file(rows.file_idx) == files_;
  }

  // File `file`'s segmentation, once it is done; none once `cancelled`
  // says so while it waits.
  std::optional<FileSegmentation> take(std::size_t file, const std::function<bool()>& cancelled) {
    std::unique_lock lock(mutex_);
    while (!ready_.wait_for(lock, kCancelPoll, [&] { return done_[file].has_value(); })) {
      if (cancelled && cancelled()) return std::nullopt;
    }
    FileSegmentation out = std::move(*done_[file]);
    done_[file].reset();
    return out;
  }

 private:
  void run(const FileSegmenter& segment, FileProgress& progress, std::stop_token stop) {
    std::uint64_t offset = 0;
    std::vector<FlightPoint> points;
    for (std::size_t file = 0; file < files_.size() && !stop.stop_requested(); ++file) {
      const FileRange& range = files_[file];
      positions_of(lat_, lon_, range, points);
      FileSegmentation done = segment(
          file, range.file_idx, points, offset,
          [&progress, file](std::uint64_t current) { progress.heard(file, current); }, stop);
      if (stop.stop_requested()) return;
      offset += points.size();
      {
        const std::lock_guard lock(mutex_);
        done_[file] = std::move(done);
      }
      ready_.notify_all();
    }
  }

  const std::vector<FileRange> files_;
  const std::vector<double> lat_;
  const std::vector<double> lon_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::vector<std::optional<FileSegmentation>> done_;
  std::jthread thread_;
};

struct SourceRows {
  std::string layer_name;
  SensorLayerColumns rows;  // by file_idx, then idx
  ProjectStamp stamp;
  std::unique_ptr<AheadSegmentation> ahead;
};

// lat, lon and file_idx of every row, by file_idx then idx, from the
// layer's small index of positions alone: where the rows are, for the
// segmentation to start on before the full rows are read. It reads by idx,
// the index's order, and puts the files in order here, which keeps idx
// order within each. The full read stays the authority: this one's failure
// only leaves the files to wait for it.
std::optional<SensorLayerColumns> read_positions_by_file(const ProjectStore& store, LayerId layer) {
  static constexpr SensorColumnAt kPositions[] = {
      {SensorField::Lat, 0}, {SensorField::Lon, 1}, {SensorField::FileIdx, 2}};
  auto cursor = SensorRowCursor::open(store, layer, {.columns = kPositions, .page_cache = true});
  if (!cursor) return std::nullopt;
  auto count = cursor->layer_rows();
  if (!count) return std::nullopt;
  SensorLayerColumns by_idx;
  by_idx.reserve(*count, {.file_idx = true});
  for (;;) {
    auto stepped = cursor->next();
    if (!stepped) return std::nullopt;
    if (!*stepped) break;
    const SensorRow& row = cursor->row();
    by_idx.lat.push_back(row.point.lat);
    by_idx.lon.push_back(row.point.lon);
    by_idx.file_idx.push_back(row.file_idx);
  }
  if (std::ranges::is_sorted(by_idx.file_idx)) return by_idx;
  std::vector<std::uint32_t> order(by_idx.size());
  for (std::uint32_t k = 0; k < order.size(); ++k) order[k] = k;
  std::ranges::stable_sort(order, [&](std::uint32_t a, std::uint32_t b) { return by_idx.file_idx[a] < by_idx.file_idx[b]; });
  SensorLayerColumns by_file;
  by_file.reserve(order.size(), {.file_idx = true});
  for (const std::uint32_t k : order) {
    by_file.lat.push_back(by_idx.lat[k]);
    by_file.lon.push_back(by_idx.lon[k]);
    by_file.file_idx.push_back(by_idx.file_idx[k]);
  }
  return by_file;
}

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
    if (auto positions = read_positions_by_file(store, source); positions && !positions->empty()) {
      ahead = std::make_unique<AheadSegmentation>(std::move(*positions), road.segment, progress);
    }
  }
  // The written rows keep every column, so all come, the extras as their
  // text, which every written row's merge reads.
  auto rows = read_sensor_layer_columns(store, source, kEverySensorColumn, SensorRowOrder::ByFile, SensorExtrasRead::Text);
  if (!rows) return std::unexpected(app_error_from_storage(std::move(rows.error())));
  return SourceRows{std::move(layer->name), std::move(*rows), read->stamp, std::move(ahead)};
}

std::expected<TrackSegmentationResult, AppError> run_shared(
    AppState& state, LayerId source, const std::optional<std::string>& output_layer_name_arg,
    const RunRoad& road) {
  FileProgress progress(road.report);
  auto read = read_source(state, source, road, progress);
  if (!read) return std::unexpected(std::move(read.error()));
  if (read->rows.empty()) {
    return std::unexpected(refusal("source layer \"" + read->layer_name + "\" has no rows"));
  }
  SensorLayerColumns rows = std::move(read->rows);
  std::unique_ptr<AheadSegmentation> ahead = std::move(read->ahead);
  const std::vector<FileRange> files = group_by_file(rows.file_idx);
  if (ahead && !ahead->read_ahead_of(rows)) ahead.reset();
  if (road.started) road.started(files.size(), rows.size());

  std::vector<TrackLabel> labels;
  // One file's labels become the run's as they are.
  if (files.size() > 1) labels.reserve(rows.size());
  TrackIdCounters counters;
  std::uint64_t offset = 0;
  std::vector<FlightPoint> positions;
  const auto cancelled = [&road] { return road.cancelled && road.cancelled(); };
  const auto cancel = [] { return std::unexpected(AppError{AppError::Cancelled{}}); };
  for (std::size_t file = 0; file < files.size(); ++file) {
    if (cancelled()) return cancel();
    const FileRange& range = files[file];
    const std::size_t count = range.end - range.begin;
    progress.open(file);
    FileSegmentation segmented;
    if (ahead) {
      std::optional<FileSegmentation> taken = ahead->take(file, cancelled);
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
            progress.heard(file, current);
            if (cancelled()) stop.request_stop();
          },
          stop.get_token());
      if (stop.stop_requested()) return cancel();
    }
    progress.close();
    if (segmented.note) log::info(log::target::track_segmentation, "{}", *segmented.note);
    std::vector<TrackLabel> file_labels = std::move(segmented.outcome.labels);
    file_labels.resize(count);  // a label for every row, whatever the segmenter gave
    std::vector<TrackLabel> renumbered = renumber_track_labels(file_labels, counters);
    file_labels = {};
    if (files.size() == 1) {
      labels = std::move(renumbered);
    } else {
      labels.insert(labels.end(), renumbered.begin(), renumbered.end());
    }
    offset += count;
    if (road.file_done) road.file_done(offset);
  }
  positions = {};
  ahead.reset();
  // The last point at which a cancel stops the run: once the write has
  // begun it goes on to the end.
  if (cancelled()) return cancel();

  const std::uint32_t row_count = classified_count(labels);
  const std::string output = output_layer_name(output_layer_name_arg, read->layer_name + "_tracks");
  const std::string display = "track-segmentation (" + std::to_string(row_count) + " rows)";
  auto project = begin_write_phase(state, kAnalysis, read->stamp);
  if (!project) return std::unexpected(std::move(project.error()));
  auto written = write_result_layer(
      project->store(), {output, LayerKind::Sensor, "<algorithm:track_segmentation>", display},
      [&](IngestSink& sink) { return write_segmented_rows(rows, labels, sink); });
  if (!written) return std::unexpected(std::move(written.error()));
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

std::vector<TrackLabel> renumber_track_labels(std::span<const TrackLabel> labels,
                                              TrackIdCounters& counters) {
  std::optional<std::uint32_t> last_pattern;
  std::optional<std::uint32_t> last_segment;
  std::map<std::uint32_t, std::uint32_t> last_line_of_pattern;
  for (const TrackLabel& label : labels) {
    if (label.pattern_id) {
      last_pattern = std::max(last_pattern.value_or(0), *label.pattern_id);
      if (label.scan_line_id) {
        auto [line, fresh] = last_line_of_pattern.try_emplace(*label.pattern_id, *label.scan_line_id);
        if (!fresh) line->second = std::max(line->second, *label.scan_line_id);
      }
    }
    if (label.segment_id) last_segment = std::max(last_segment.value_or(0), *label.segment_id);
  }

  const std::uint32_t pattern_base = counters.next_pattern_id;
  const std::uint32_t segment_base = counters.next_segment_id;
  if (last_pattern) counters.next_pattern_id += *last_pattern + 1;
  if (last_segment) counters.next_segment_id += *last_segment + 1;
  std::map<std::uint32_t, std::uint32_t> line_base_of_pattern;
  for (const auto& [pattern, last_line] : last_line_of_pattern) {
    line_base_of_pattern[pattern] = counters.next_scan_line_id;
    counters.next_scan_line_id += last_line + 1;
  }

  std::vector<TrackLabel> renumbered;
  renumbered.reserve(labels.size());
  for (const TrackLabel& label : labels) {
    TrackLabel out;
    if (label.pattern_id) {
      out.pattern_id = pattern_base + *label.pattern_id;
      if (label.scan_line_id) out.scan_line_id = line_base_of_pattern[*label.pattern_id] + *label.scan_line_id;
    }
    if (label.segment_id) out.segment_id = segment_base + *label.segment_id;
    renumbered.push_back(out);
  }
  return renumbered;
}

std::string merge_segment_extras(const std::optional<std::string>& extras, const TrackLabel& label) {
  if (!extras) {
    // The common case, written straight: the same text as below.
    std::string out;
    json::Writer writer(out);
    writer.begin_object();
    for (const auto& [key, id] : {std::pair{"patternId", label.pattern_id}, std::pair{"scanLineId", label.scan_line_id},
                                  std::pair{"segmentId", label.segment_id}}) {
      writer.key(key);
      if (id) {
        writer.u64(*id);
      } else {
        writer.null();
      }
    }
    writer.end_object();
    return out;
  }
  json::Value object = json::Value::object();
  {
    // The reader refuses deep nesting, which leaves the empty object.
    auto parsed = json::parse(*extras);
    if (parsed && parsed->is_object()) object = std::move(*parsed);
  }
  const auto id = [](std::optional<std::uint32_t> value) {
    return value ? json::Value(std::uint64_t{*value}) : json::Value(nullptr);
  };
  object["patternId"] = id(label.pattern_id);
  object["scanLineId"] = id(label.scan_line_id);
  object["segmentId"] = id(label.segment_id);
  return json::to_text(object);
}

namespace {

// Rows one helper encodes at a time.
constexpr std::size_t kStretchRows = 4096;

// The classified rows of rows [begin, end) with their merged extras
// compressed as the sink compresses them, back to back.
struct EncodedStretch {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::vector<std::byte> bytes;
  std::vector<std::uint32_t> sizes;  // one per classified row, in order
  // The first classified row whose extras cannot be written, and why; the
  // rows before it are encoded.
  std::optional<std::pair<std::size_t, AppError>> refusal;
};

class StretchEncoder {
 public:
  explicit StretchEncoder(const SensorLayerColumns& rows) : texts_(rows.extras) {}

  void encode(std::span<const TrackLabel> labels, EncodedStretch& out) {
    out.bytes.clear();
    out.sizes.clear();
    out.refusal.reset();
    for (std::size_t index = out.begin; index < out.end; ++index) {
      if (!labels[index].pattern_id) continue;
      auto text = texts_.text(index);
      if (!text) {
        out.refusal.emplace(index, app_error_from_storage(std::move(text.error())));
        return;
      }
      const std::optional<std::string> extras = text->transform([](std::string_view held) { return std::string(held); });
      EncodedExtras encoded = compressor_.encode(merge_segment_extras(extras, labels[index]));
      if (!encoded) {
        out.refusal.emplace(index, app_error_from_storage(std::move(encoded.error())));
        return;
      }
      out.bytes.insert(out.bytes.end(), encoded->begin(), encoded->end());
      out.sizes.push_back(static_cast<std::uint32_t>(encoded->size()));
    }
  }

 private:
  HeldTextReader texts_;
  ExtrasCompressor compressor_;
};

// The stretch's classified rows through the sink, in order.
std::expected<void, AppError> write_stretch(const SensorLayerColumns& rows, std::span<const TrackLabel> labels,
                                            const EncodedStretch& stretch, IngestSink& sink) {
  std::size_t offset = 0;
  std::size_t encoded = 0;
  for (std::size_t index = stretch.begin; index < stretch.end; ++index) {
    if (!labels[index].pattern_id) continue;
    if (stretch.refusal && stretch.refusal->first == index) return std::unexpected(stretch.refusal->second);
    SensorPointRecord segmented = rows.record(index);
    // Present, so the sink stores the encoded bytes rather than NULL.
    segmented.extras.emplace();
    const std::span<const std::byte> bytes(stretch.bytes.data() + offset, stretch.sizes[encoded]);
    offset += stretch.sizes[encoded++];
    if (auto written = sink.push_encoded_row(segmented, bytes); !written) {
      return std::unexpected(app_error_from_storage(std::move(written.error())));
    }
  }
  return {};
}

}  // namespace

std::expected<void, AppError> write_segmented_rows(SensorLayerColumns& rows, const std::vector<TrackLabel>& labels,
                                                   IngestSink& sink) {
  const std::size_t count = std::min(rows.size(), labels.size());
  // Decoding, merging and compressing cost more than the insert itself: a
  // few helpers encode the next stretches while the sink writes theirs.
  const std::size_t helpers = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, 4) - 1;
  std::vector<std::unique_ptr<StretchEncoder>> encoders;
  for (std::size_t helper = 0; helper < helpers; ++helper) encoders.push_back(std::make_unique<StretchEncoder>(rows));
  std::vector<EncodedStretch> writing(helpers);
  std::vector<EncodedStretch> encoding(helpers);
  std::size_t laid_out = 0;
  const auto lay_out = [&](std::vector<EncodedStretch>& wave) {
    for (EncodedStretch& stretch : wave) {
      stretch.begin = laid_out;
      stretch.end = laid_out = std::min(count, laid_out + kStretchRows);
    }
  };
  const auto encode = [&](std::vector<EncodedStretch>& wave, std::vector<std::jthread>& threads) {
    for (std::size_t helper = 0; helper < helpers; ++helper) {
      if (wave[helper].begin == wave[helper].end) continue;
      threads.emplace_back([&, helper] { encoders[helper]->encode(labels, wave[helper]); });
    }
  };
  lay_out(writing);
  {
    std::vector<std::jthread> threads;
    encode(writing, threads);
  }
  while (writing.front().begin < count) {
    lay_out(encoding);
    std::vector<std::jthread> threads;
    encode(encoding, threads);
    for (const EncodedStretch& stretch : writing) {
      if (auto written = write_stretch(rows, labels, stretch, sink); !written) return written;
    }
    // The helpers now read only rows at or after the wave just written.
    rows.extras.release_texts_before(writing.back().end);
    threads.clear();
    std::swap(writing, encoding);
  }
  return {};
}

namespace {

// segment_with_escalation, its log line kept for the file's turn.
FileSegmentation escalate(std::uint32_t file_idx, std::span<const FlightPoint> points,
                          const TrackSegmentationParams& params, const TrackSegmenter& segmenter,
                          const ScanProgress& progress, std::stop_token stop = {}) {
  const double step = params.decimation_step_m;
  const std::array<double, 3> steps{step, 2.0 * step, 4.0 * step};
  // The built-in segmenter runs every pass at once over one projection and
  // spreads only the adopted pass's labels; a stand-in is asked pass by
  // pass, only as far as the counts need.
  const bool built_in = !segmenter && step > 0.0;
  std::vector<SegmentationPass> passes;
  if (built_in) passes = segment_tracks_at_steps(points, params, steps, progress, stop);
  if (stop.stop_requested()) return {};
  std::array<std::optional<TrackSegmentationOutcome>, 3> asked;
  const auto classified_at = [&](std::size_t at) {
    if (built_in) return passes[at].classified;
    TrackSegmentationParams stepped = params;
    stepped.decimation_step_m = steps[at];
    asked[at] = segment(segmenter, points, stepped, at == 0 ? progress : ScanProgress{});
    return classified_count(asked[at]->labels);
  };
  std::uint32_t best = classified_at(0);
  if (!(step > 0.0)) return {std::move(*asked[0]), std::nullopt};
  const double denominator = points.size() < 2 ? 1.0 : static_cast<double>(points.size());
  std::size_t adopted = 0;
  for (std::size_t at = 1; at < steps.size(); ++at) {
    if (!(best / denominator < 0.8) || stop.stop_requested()) break;
    const std::uint32_t classified = classified_at(at);
    if (classified <= best) continue;
    best = classified;
    adopted = at;
  }
  FileSegmentation out{built_in ? passes[adopted].outcome() : std::move(*asked[adopted]), std::nullopt};
  if (adopted != 0) {
    out.note = fmt::format(
        "track segmentation: file_idx {} auto-escalated decimation {} m -> {} m ({} of {} points classified)",
        file_idx, json::plain_number(step), json::plain_number(steps[adopted]), best, points.size());
  }
  return out;
}

}  // namespace

TrackSegmentationOutcome segment_with_escalation(std::uint32_t file_idx,
                                                 std::span<const FlightPoint> points,
                                                 const TrackSegmentationParams& params,
                                                 const TrackSegmenter& segmenter,
                                                 const ScanProgress& progress) {
  FileSegmentation segmented = escalate(file_idx, points, params, segmenter, progress);
  if (segmented.note) log::info(log::target::track_segmentation, "{}", *segmented.note);
  return std::move(segmented.outcome);
}

std::expected<TrackSegmentationResult, AppError> algo_track_segmentation_job(
    std::shared_ptr<Shell> app, AppState& state, LayerId source,
    const std::optional<std::string>& output_layer_name,
    const std::optional<TrackSegmentationOverrides>& overrides, const TrackSegmenter& segmenter) {
  const TrackSegmentationParams params =
      resolve_track_segmentation_params(overrides.value_or(TrackSegmentationOverrides{}));
  // Started only once the source is read: a refusal before it sends nothing.
  std::optional<ProgressGuard> guard;
  RunRoad road;
  road.started = [&](std::size_t file_count, std::size_t row_count) {
    guard.emplace(start_progress_job(std::move(app), state.jobs, survey_lines_label(file_count), row_count));
    analysis_seam_before_run(state, guard->job_id());
  };
  road.cancelled = [&] { return guard->cancelled(); };
  road.segment = [&params, &segmenter](std::size_t, std::uint32_t file_idx, std::span<const FlightPoint> points,
                                       std::uint64_t offset, const std::function<void(std::uint64_t)>& report,
                                       std::stop_token stop) {
    ScanProgress observer;
    if (points.size() < 2) {
      report(offset);
    } else {
      observer = [&report, offset](std::size_t count) { report(offset + count); };
    }
    return escalate(file_idx, points, params, segmenter, observer, stop);
  };
  // A stand-in segmenter runs in its file's turn, as the tests expect it to.
  road.ahead = !segmenter;
  road.report = [&guard](std::uint64_t current) { report_progress(*guard, ReportRule::TrackSegmentation, current); };
  road.file_done = [&](std::uint64_t offset) {
    if (guard->last_reported() == 0 || guard->last_reported() < offset) guard->report(offset);
  };

  auto outcome = run_shared(state, source, output_layer_name, road);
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

std::expected<TrackSegmentationResult, AppError> run_track_segmentation(
    AppState& state, LayerId source, const std::optional<std::string>& output_layer_name,
    const TrackSegmentationParams& params, const TrackSegmenter& segmenter) {
  RunRoad road;
  road.segment = [&params, &segmenter](std::size_t, std::uint32_t, std::span<const FlightPoint> points,
                                       std::uint64_t, const std::function<void(std::uint64_t)>&, std::stop_token) {
    return FileSegmentation{segment(segmenter, points, params, {}), std::nullopt};
  };
  road.ahead = !segmenter;
  return run_shared(state, source, output_layer_name, road);
}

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
