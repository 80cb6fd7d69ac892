#pragma once

// The pipelining of a track segmentation run: the files segmented from
// their positions while the rows are read, their progress passed on in
// file order, and the written rows' extras encoded side by side while the
// sink writes the ones before.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "app/commands/analysis/track_escalation.hpp"
#include "core/app_error.hpp"
#include "core/layer.hpp"
#include "core/parallel.hpp"
#include "core/sensor_layer_columns.hpp"
#include "storage/ingest_sink.hpp"
#include "storage/project_store.hpp"

namespace korv {

// One source file's rows: [begin, end) of the run's rows.
struct FileRange {
  std::uint32_t file_idx = 0;
  std::size_t begin = 0;
  std::size_t end = 0;

  friend bool operator==(const FileRange&, const FileRange&) = default;
};

std::vector<FileRange> group_by_file(std::span<const std::uint32_t> file_idx);

// One file's positions; segmentation reads nothing else.
void positions_of(std::span<const double> lat, std::span<const double> lon, const FileRange& file,
                  std::vector<FlightPoint>& out);

// How a road segments one file: `file` counts the run's files from 0, and
// `report` takes its progress, already past the rows of the files before.
// Once a stop is requested through `stop` the answer means nothing.
using FileSegmenter = std::function<FileSegmentation(std::size_t file, std::uint32_t file_idx,
                                                     std::span<const FlightPoint> points, std::uint64_t offset,
                                                     const std::function<void(std::uint64_t)>& report,
                                                     std::stop_token stop)>;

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

// The run's files segmented one after another, in file order, from the
// positions read ahead of the rows: what the run would do once the rows are
// read, done while they are read. Each file is a task that queues the next
// one as it ends; a file the run comes to before a helper has taken it is
// segmented by the run itself. Once the run has started, a cancel stops the
// file under way, and so does the object's end.
class AheadSegmentation {
 public:
  AheadSegmentation(SensorLayerColumns positions, const FileSegmenter& segment, FileProgress& progress,
                    std::function<bool()> cancelled);
  ~AheadSegmentation();
  AheadSegmentation(const AheadSegmentation&) = delete;
  AheadSegmentation& operator=(const AheadSegmentation&) = delete;

  // Whether the rows read are those the positions were read of, bit for bit.
  bool read_ahead_of(const SensorLayerColumns& rows) const;

  // File `file`'s segmentation, once it is done; none once the run is
  // cancelled. The run has started: the cancel is looked at from here on.
  std::optional<FileSegmentation> take(std::size_t file);

 private:
  void segment_file(std::size_t file, std::uint64_t offset);
  bool cancelled() const;

  const std::vector<FileRange> files_;
  const std::vector<double> lat_;
  const std::vector<double> lon_;
  const FileSegmenter& segment_;
  FileProgress& progress_;
  const std::function<bool()> cancelled_;
  std::atomic<bool> started_ = false;
  std::stop_source stop_;
  std::mutex mutex_;
  std::condition_variable queued_changed_;
  std::size_t queued_ = 0;  // guarded by mutex_: files whose task is queued
  // Each file's, set by its task before the task ends.
  std::vector<std::optional<FileSegmentation>> done_;
  // Task k segments file k. Last, so the file under way ends first.
  parallel::TaskGroup tasks_;
};

// lat, lon and file_idx of every row, by file_idx then idx, from the
// layer's small index of positions alone: where the rows are, for the
// segmentation to start on before the full rows are read. It reads by idx,
// the index's order, and puts the files in order here, which keeps idx
// order within each. The full read stays the authority: this one's failure
// only leaves the files to wait for it.
std::optional<SensorLayerColumns> read_positions_by_file(const ProjectStore& store, LayerId layer);

// The row's extras as a compact object, members in byte order, with the
// three ids set (null when absent). Extras that do not read as a JSON
// object are dropped.
std::string merge_segment_extras(const std::optional<std::string>& extras, const TrackLabel& label);

// Each classified row, with its ids merged into its extras, through the
// sink in run order; the first store error ends it. The rows are the run's
// as read, with their extras as text (their file_idx is not written: the
// sink numbers the new file); their extras are released as they are written.
std::expected<void, AppError> write_segmented_rows(SensorLayerColumns& rows,
                                                   const std::vector<TrackLabel>& labels,
                                                   IngestSink& sink);

}  // namespace korv
