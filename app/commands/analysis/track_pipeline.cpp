/*
 * Overlaps the slow stages of a segmentation run. Positions are read first and cut into per-file
 * ranges, and a chain of tasks segments those files while the caller reads the full rows; the
 * caller then checks that both reads agree and takes the results in file order. At the end,
 * classified rows are encoded in parallel stretches and written by one ordered stage. Ranges,
 * labels and rows share one index, so all of them rely on rows sorted by file.
 */
#include "app/commands/analysis/track_pipeline.hpp"

#include <algorithm>
#include <bit>
#include <chrono>
#include <memory>
#include <utility>

#include "core/json.hpp"
#include "core/json_write.hpp"
#include "storage/layer_columns.hpp"
#include "storage/sensor_rows.hpp"

namespace korv {

// Only neighbouring rows are joined: file_idx {4, 4, 7} gives [0, 2) and [2, 3), while {4, 7, 4}
// would give three ranges. Callers therefore pass rows already in file order. Empty input gives no
// ranges.
std::vector<FileRange> group_by_file(std::span<const std::uint32_t> file_idx) {
  std::vector<FileRange> files;
  for (std::size_t index = 0; index < file_idx.size(); ++index) {
    if (files.empty() || files.back().file_idx != file_idx[index]) files.push_back({file_idx[index], index, index});
    files.back().end = index + 1;
  }
  return files;
}

// Clears and refills the caller's buffer, so one vector can serve file after file without a new
// allocation each time.
void positions_of(std::span<const double> lat, std::span<const double> lon, const FileRange& file,
                  std::vector<FlightPoint>& out) {
  out.clear();
  out.reserve(file.end - file.begin);
  for (std::size_t row = file.begin; row < file.end; ++row) out.push_back({lat[row], lon[row]});
}

// ---- ahead segmentation ------------------------------------------------------

namespace {

// How often a run that waits for a file's segmentation looks at its cancel
// flag.
constexpr auto kCancelPoll = std::chrono::milliseconds(100);

}  // namespace

// `segment` and `progress` are kept by reference and must outlive this object. done_ is sized from
// files_, which works because files_ is declared, and so initialized, earlier.
AheadSegmentation::AheadSegmentation(SensorLayerColumns positions, const FileSegmenter& segment,
                                     FileProgress& progress, std::function<bool()> cancelled)
    : files_(group_by_file(positions.file_idx)),
      lat_(std::move(positions.lat)),
      lon_(std::move(positions.lon)),
      segment_(segment),
      progress_(progress),
      cancelled_(std::move(cancelled)),
      done_(files_.size()) {
  if (files_.empty()) return;
  // The first task may start on another thread at once. Holding the lock makes it wait before
  // queueing file 1, so its queued_ = 2 cannot be overwritten by the 1 set here.
  const std::lock_guard lock(mutex_);
  tasks_.run([this] { segment_file(0, 0); });
  queued_ = 1;
}

// Only asks for the stop; tasks_ is then the first member destroyed, while the data its tasks use
// still exists.
AheadSegmentation::~AheadSegmentation() { stop_.request_stop(); }

bool AheadSegmentation::read_ahead_of(const SensorLayerColumns& rows) const {
  if (rows.size() != lat_.size()) return false;
  // Comparing bits lets a NaN position match itself, which == would not, and keeps 0.0 apart from
  // -0.0.
  const auto same = [](double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); };
  for (std::size_t row = 0; row < rows.size(); ++row) {
    if (!same(rows.lat[row], lat_[row]) || !same(rows.lon[row], lon_[row])) return false;
  }
  return group_by_file(rows.file_idx) == files_;
}

// started_ is tested first because the run's cancel callback may rely on state that exists only
// once the run has started. A file segmented before that cannot be cancelled through it.
bool AheadSegmentation::cancelled() const { return started_ && cancelled_ && cancelled_(); }

// `offset` is the number of rows in the files before this one. The next task receives it with this
// file's points added, so the chain needs no shared running total.
void AheadSegmentation::segment_file(std::size_t file, std::uint64_t offset) {
  const FileRange& range = files_[file];
  std::vector<FlightPoint> points;
  positions_of(lat_, lon_, range, points);
  done_[file] = segment_(
      file, range.file_idx, points, offset,
      [this, file](std::uint64_t current) {
        progress_.heard(file, current);
        if (cancelled()) stop_.request_stop();
      },
      stop_.get_token());
  // After a stop no further file is queued, and the last file has no successor to announce.
  if (stop_.stop_requested() || file + 1 == files_.size()) return;
  {
    const std::lock_guard lock(mutex_);
    tasks_.run([this, file, next = offset + points.size()] { segment_file(file + 1, next); });
    // Files 0 to file + 1 now have a task: after file 0, two are queued. take() compares its index
    // with this count.
    queued_ = file + 2;
  }
  queued_changed_.notify_all();
}

// Waits in two steps, first for the file's task to be queued, then for it to end. Both wake at
// least every kCancelPoll to look at the cancel flag. Call it once per file, in file order, since
// the result is moved out.
std::optional<FileSegmentation> AheadSegmentation::take(std::size_t file) {
  started_ = true;
  {
    // The file before queues this one as it ends.
    std::unique_lock lock(mutex_);
    while (!queued_changed_.wait_for(lock, kCancelPoll, [&] { return file < queued_; })) {
      if (cancelled()) return std::nullopt;
    }
  }
  while (!tasks_.finish_within(file, kCancelPoll)) {
    if (cancelled()) return std::nullopt;
  }
  // The task may have ended because of a stop, in which case its slot holds a result that must not
  // be used.
  if (stop_.stop_requested()) return std::nullopt;
  FileSegmentation out = std::move(*done_[file]);
  // Clears the slot so that a long run does not keep emptied results for files already taken.
  done_[file].reset();
  return out;
}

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
  // Sorts row numbers rather than three columns in step. The sort is stable: file_idx {1, 0, 1}
  // gives order {1, 0, 2}, so rows 0 and 2 of file 1 keep their order.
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

// ---- the write -----------------------------------------------------------------

std::string merge_segment_extras(const std::optional<std::string>& extras, const TrackLabel& label) {
  if (!extras) {
    // The common case, written straight: the same text as below.
    std::string out;
    json::Writer writer(out);
    writer.begin_object();
    // The keys are listed in byte order because the writer emits them as given; the text has to
    // match what the slower path produces.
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
  // Ids already in the extras, as from an earlier segmentation, are replaced, and the other
  // members are kept.
  object["patternId"] = id(label.pattern_id);
  object["scanLineId"] = id(label.scan_line_id);
  object["segmentId"] = id(label.segment_id);
  return json::to_text(object);
}

namespace {

// Rows one task encodes at a time.
constexpr std::size_t kStretchRows = 4096;
// Stretches queued and not yet written.
constexpr std::size_t kMostPending = 8;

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

  // Stretch objects are reused, so the old contents go first. Encoding ends at the first row that
  // fails, and the refusal records its index for the writer to raise in its place.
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
    // Must skip exactly the rows that encode() skips, or the sizes would pair with the wrong rows.
    // With sizes {30, 45}, the first classified row takes bytes 0 to 29 and the second 30 to 74.
    if (!labels[index].pattern_id) continue;
    // Raised only when the walk reaches the row, so the rows before it go to the sink first, as
    // they would without parallel encoding.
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
  // Decoding, merging and compressing cost more than the insert itself: the
  // next stretches are encoded side by side while the sink writes theirs,
  // in order, releasing the texts written.
  parallel::Spares<StretchEncoder> encoders([&rows] { return std::make_unique<StretchEncoder>(rows); });
  std::atomic<bool> stopped = false;
  std::optional<AppError> failure;  // the writing's own
  parallel::OrderedPipeline<EncodedStretch> stretches(
      kMostPending,
      [&](EncodedStretch& stretch) {
        // A stretch skipped here keeps stale bytes, but it is never written: `stopped` is never
        // cleared, and the writing stage tests it too.
        if (!stopped) encoders.lend([&](StretchEncoder& encoder) { encoder.encode(labels, stretch); });
      },
      [&](EncodedStretch& stretch) {
        if (stopped) return;
        if (auto written = write_stretch(rows, labels, stretch, sink); !written) {
          failure = std::move(written.error());
          stopped = true;
          return;
        }
        // Stretches are written in order, so no row before stretch.end is still waiting to be
        // encoded and its text can go.
        rows.extras.release_texts_before(stretch.end);
      });
  // For 10000 rows the stretches are [0, 4096), [4096, 8192) and [8192, 10000).
  for (std::size_t begin = 0; begin < count && !stopped; begin += kStretchRows) {
    EncodedStretch stretch = stretches.spare();
    stretch.begin = begin;
    stretch.end = std::min(count, begin + kStretchRows);
    stretches.add(std::move(stretch));
  }
  // `failure` belongs to the writing stage, so it is read only after the pipeline has finished.
  stretches.finish();
  if (failure) return std::unexpected(std::move(*failure));
  return {};
}

}  // namespace korv
