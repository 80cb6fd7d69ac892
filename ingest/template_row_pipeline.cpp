#include "ingest/template_row_pipeline.hpp"

#include <array>
#include <chrono>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "core/parallel.hpp"

namespace korv {
namespace {

// A few batches in flight keep the reading and the writing busy while
// memory stays a handful of records, whatever the file's size.
constexpr std::size_t kBatchRows = 256;
constexpr std::size_t kBatchCount = 4;
constexpr std::size_t kNoBlob = std::numeric_limits<std::size_t>::max();
// How long the consumer waits for a helper to take up the reading before it
// reads itself.
constexpr auto kHelperPatience = std::chrono::milliseconds(2);

struct Batch {
  std::vector<PipedRow> rows;  // the first `count` are this batch's
  std::size_t count = 0;
  // The rows' compressed extras back to back, and where each row's begins.
  std::vector<std::byte> blobs;
  std::vector<std::pair<std::size_t, std::size_t>> blob_places;
  // What follows the rows: the end of the file, a reader error or a throw.
  bool last = false;
  std::optional<IngestError> error;
  std::exception_ptr failure;

  void clear() {
    count = 0;
    blobs.clear();
    blob_places.clear();
  }
  PipedRow& add_row(const LayerRow& row) {
    if (rows.size() == count) rows.emplace_back();
    PipedRow& slot = rows[count++];
    slot.row = row;  // same alternative: assigns in place and keeps the buffers
    return slot;
  }
  void add_extras(PipedRow& slot, ExtrasCompressor& compressor) {
    slot.extras = EncodedExtras{};
    const auto* point = std::get_if<SensorPointRecord>(&slot.row);
    if (point == nullptr || !point->extras) {
      blob_places.emplace_back(kNoBlob, 0);
      return;
    }
    EncodedExtras encoded = compressor.encode(*point->extras);
    if (!encoded) {
      slot.extras = std::move(encoded);
      blob_places.emplace_back(kNoBlob, 0);
      return;
    }
    blob_places.emplace_back(blobs.size(), encoded->size());
    blobs.insert(blobs.end(), encoded->begin(), encoded->end());
  }
  // The views into `blobs` once it no longer grows.
  void place_extras() {
    for (std::size_t i = 0; i < count; ++i) {
      const auto [offset, size] = blob_places[i];
      if (offset != kNoBlob) rows[i].extras = std::span<const std::byte>(blobs.data() + offset, size);
    }
  }
};

}  // namespace

// The reading runs as a task. On a helper it stays a few batches ahead to
// the end of the file, waiting for batches to come back; a consumer that
// finds no full batch and the task not yet taken runs it itself, filling
// the empty batches there are, and a batch given back then starts it again.
struct TemplateRowPipeline::Shared {
  TemplateCsvReader& reader;
  ExtrasCompressor compressor;  // the reading task's
  std::array<Batch, kBatchCount> batches;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Batch*> empty;  // guarded by mutex
  std::deque<Batch*> full;    // guarded by mutex
  bool reading = false;       // guarded by mutex: a reading task is queued or under way
  bool read_last = false;     // guarded by mutex
  std::atomic<bool> stop = false;
  // The consumer's side only.
  Batch* current = nullptr;
  std::size_t position = 0;
  bool finished = false;
  const std::thread::id consumer = std::this_thread::get_id();
  // Last, so a reading task under way ends before the batches go.
  parallel::TaskGroup tasks;

  explicit Shared(TemplateCsvReader& source) : reader(source) {
    for (Batch& batch : batches) empty.push_back(&batch);
  }

  void start_reading() {
    reading = true;
    tasks.run([this] { read(); });
  }

  // The next batch to fill, or none: the task then ends. A helper waits
  // for one; the consumer cannot, since only it gives batches back.
  Batch* take_empty() {
    std::unique_lock lock(mutex);
    if (std::this_thread::get_id() != consumer) {
      changed.wait(lock, [&] { return stop.load() || read_last || !empty.empty(); });
    }
    if (stop.load() || read_last || empty.empty()) {
      reading = false;
      return nullptr;
    }
    Batch* batch = empty.back();
    empty.pop_back();
    return batch;
  }

  void fill(Batch& batch) {
    batch.clear();
    while (batch.count < kBatchRows && !stop.load(std::memory_order_relaxed)) {
      auto row = next_template_row(reader);
      if (!row) {
        batch.error = std::move(row.error());
        batch.last = true;
        return;
      }
      if (*row == nullptr) {
        batch.last = true;
        return;
      }
      batch.add_extras(batch.add_row(**row), compressor);
    }
  }

  void read() {
    while (Batch* batch = take_empty()) {
      try {
        fill(*batch);
        batch->place_extras();
      } catch (...) {
        batch->failure = std::current_exception();
        batch->last = true;
      }
      {
        const std::lock_guard lock(mutex);
        full.push_back(batch);
        if (batch->last) read_last = true;
      }
      changed.notify_all();
    }
    changed.notify_all();
  }

  Batch* take_full() {
    for (;;) {
      {
        const std::lock_guard lock(mutex);
        if (!full.empty()) {
          Batch* batch = full.front();
          full.pop_front();
          return batch;
        }
      }
      // A helper takes the reading at once, unless every one is busy:
      // only then does the consumer read itself.
      if (parallel::thread_budget() > 1) {
        std::unique_lock lock(mutex);
        if (changed.wait_for(lock, kHelperPatience, [&] { return !full.empty(); })) continue;
      }
      if (tasks.run_one()) continue;
      std::unique_lock lock(mutex);
      changed.wait(lock, [&] { return !full.empty() || !reading; });
      if (full.empty() && !reading && !read_last) start_reading();
    }
  }

  void give_back(Batch* batch) {
    {
      const std::lock_guard lock(mutex);
      empty.push_back(batch);
      if (!reading && !read_last) start_reading();
    }
    changed.notify_all();
  }
};

TemplateRowPipeline::TemplateRowPipeline(TemplateCsvReader& reader)
    : shared_(std::make_unique<Shared>(reader)) {
  const std::lock_guard lock(shared_->mutex);
  shared_->start_reading();
}

TemplateRowPipeline::~TemplateRowPipeline() {
  {
    const std::lock_guard lock(shared_->mutex);
    shared_->stop = true;
  }
  shared_->changed.notify_all();
}

std::expected<const PipedRow*, IngestError> TemplateRowPipeline::next() {
  Shared& shared = *shared_;
  while (!shared.finished) {
    Batch* batch = shared.current;
    if (batch != nullptr && shared.position < batch->count) return &batch->rows[shared.position++];
    if (batch != nullptr) {
      if (batch->last) {
        shared.finished = true;
        if (batch->failure) std::rethrow_exception(batch->failure);
        if (batch->error) return std::unexpected(std::move(*batch->error));
        return nullptr;
      }
      shared.current = nullptr;
      shared.give_back(batch);
    }
    shared.current = shared.take_full();
    shared.position = 0;
  }
  return nullptr;
}

}  // namespace korv
