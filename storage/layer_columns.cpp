#include "storage/layer_columns.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <sqlite3.h>
#include <zstd.h>

#include "core/parallel.hpp"
#include "storage/extras_codec.hpp"
#include "storage/extras_decoder.hpp"
#include "storage/project_store.hpp"

namespace korv {
namespace {

// Where both selections have the extras, so a refusal names that index.
constexpr int kExtras = 9;
static_assert(kPointRow[10].field == SensorField::Extras && kPointRow[10].index == kExtras);
static_assert(kPointRowWithFile[10].field == SensorField::Extras && kPointRowWithFile[10].index == kExtras);

// Every held BLOB decoded once, as the full reads decode them, so what those
// refuse is refused here; the text is dropped, or held in blocks. The walk
// hands its rows over in runs as it goes, and they are decoded side by side
// meanwhile; a run holds its blobs' places, since the arena's bytes never
// move but the row vectors may. The refusal is the first row's, as in a read
// in order.
class ExtrasCheck {
 public:
  static constexpr std::size_t kRunRows = 16384;
  static_assert(kRunRows % HeldExtras::kTextBlockRows == 0);

  ExtrasCheck(SensorLayerColumns& rows, SensorExtrasRead held)
      : rows_(rows),
        held_(held),
        runs_(kMostPending, [this](Run& run) { decode(run); },
              [this](Run& run) { texts_done_ = run.first_row + run.blobs.size(); }) {}
  ExtrasCheck(const ExtrasCheck&) = delete;
  ExtrasCheck& operator=(const ExtrasCheck&) = delete;

  // After each row the walk holds: a full run is handed over. With text
  // held, the stored bytes of the runs already turned into text go.
  void held(std::size_t count) {
    if (count - handed_ < kRunRows) return;
    runs_.add(take_run(count));
    if (held_ == SensorExtrasRead::Text) rows_.extras.release_stored_before(texts_done_);
  }

  // The rest decoded, then the first refusal among every held row.
  sqlite::Result<void> finish() {
    runs_.add(take_run(rows_.extras.stored_count()));
    runs_.finish();
    if (refusal_) return std::unexpected(std::move(refusal_->second));
    if (held_ == SensorExtrasRead::Text) rows_.extras.drop_stored();
    return {};
  }

 private:
  // Runs handed over and not yet decoded, the walk's included: past them
  // the walk decodes runs itself.
  static constexpr std::size_t kMostPending = 8;

  struct Run {
    std::size_t first_row = 0;
    std::vector<std::span<const std::byte>> blobs;
  };

  Run take_run(std::size_t count) {
    Run run = runs_.spare();
    run.first_row = handed_;
    run.blobs.clear();
    run.blobs.reserve(count - handed_);
    for (std::size_t row = handed_; row < count; ++row) run.blobs.push_back(rows_.extras.stored(row));
    handed_ = count;
    return run;
  }

  // A decoder and, for text held, a block under way and its compressor.
  struct Decoding {
    ExtrasDecoder decoder;
    // The quickest level: the texts are only held while a run works.
    ExtrasCompressor compressor{1};
    std::string texts;
  };

  void decode(const Run& run) {
    decodings_.lend([&](Decoding& decoding) { decode(run, decoding); });
  }

  void decode(const Run& run, Decoding& decoding) {
    ExtrasTextBlock block;
    for (std::size_t at = 0; at < run.blobs.size(); ++at) {
      const std::size_t row = run.first_row + at;
      if (held_ == SensorExtrasRead::Text && row % HeldExtras::kTextBlockRows == 0) {
        if (at > 0) finish_block(decoding, block);
        block = ExtrasTextBlock{row, {}, 0, {}, {}};
        decoding.texts.clear();
      }
      std::optional<std::string> text;
      if (!run.blobs[at].empty()) {
        auto decoded = decoding.decoder.decode_blob(run.blobs[at], kExtras);
        if (!decoded) {
          const std::lock_guard lock(mutex_);
          if (!refusal_ || row < refusal_->first) refusal_.emplace(row, std::move(decoded.error()));
          return;
        }
        text = std::move(*decoded);
      }
      if (held_ == SensorExtrasRead::Text) {
        if (text) decoding.texts += *text;
        block.ends.push_back(static_cast<std::uint32_t>(decoding.texts.size()));
        block.present.push_back(text.has_value());
      }
    }
    if (held_ == SensorExtrasRead::Text && !run.blobs.empty()) finish_block(decoding, block);
  }

  void finish_block(Decoding& decoding, ExtrasTextBlock& block) {
    block.text_bytes = decoding.texts.size();
    // A frame it could not make comes back empty, and reading the block back fails.
    const std::span<const std::byte> frame = decoding.compressor.compress(decoding.texts);
    block.compressed.assign(frame.begin(), frame.end());
    const std::lock_guard lock(mutex_);
    rows_.extras.put_text_block(std::move(block));
  }

  SensorLayerColumns& rows_;
  const SensorExtrasRead held_;
  std::size_t handed_ = 0;
  // Rows before this are decoded, and held as text where text is held.
  std::atomic<std::size_t> texts_done_ = 0;
  std::mutex mutex_;
  parallel::Spares<Decoding> decodings_{[] { return std::make_unique<Decoding>(); }};
  std::optional<std::pair<std::size_t, sqlite::SqliteError>> refusal_;
  // Last, so its runs are finished before the rest goes.
  parallel::OrderedPipeline<Run> runs_;
};

// Held, an empty BLOB would read as NULL; it is an unfinished frame, which
// the record reads refuse.
sqlite::Result<void> hold_extras(const SensorRow& row, SensorLayerColumns& columns) {
  const std::span<const std::byte> blob = row.stored_extras.value_or(std::span<const std::byte>{});
  if (row.stored_extras && blob.empty()) {
    if (auto refused = ExtrasDecoder().decode_blob(blob, kExtras); !refused) {
      return std::unexpected(std::move(refused.error()));
    }
  }
  columns.extras.push_stored(blob);
  return {};
}

}  // namespace

std::expected<SensorLayerColumns, CoreError> read_sensor_layer_columns(const ProjectStore& store, LayerId layer,
                                                                       const SensorColumnSet& kept,
                                                                       SensorRowOrder order,
                                                                       SensorExtrasRead extras) {
  const bool held = extras != SensorExtrasRead::None;
  auto cursor = SensorRowCursor::open(store, layer,
                                      {.columns = kept.file_idx ? std::span<const SensorColumnAt>(kPointRowWithFile)
                                                   : std::span<const SensorColumnAt>(kPointRow),
                                       .order = order,
                                       .extras = held ? SensorExtrasRead::Stored : SensorExtrasRead::None,
                                       .page_cache = true});
  if (!cursor) return std::unexpected(std::move(cursor.error()));
  auto count = cursor->layer_rows();
  if (!count) return std::unexpected(std::move(count.error()));
  SensorLayerColumns columns;
  // Sized first, so a large read never grows by copying.
  columns.reserve(*count, kept);
  if (!held) {
    for (;;) {
      auto stepped = cursor->next();
      if (!stepped) return std::unexpected(std::move(stepped.error()));
      if (!*stepped) return columns;
      columns.push_back(cursor->row().point, cursor->row().file_idx, kept);
    }
  }
  columns.extras.reserve(*count);
  // The first refused row ends the walk; the extras of the rows before it
  // are decoded after it, and a refusal among them comes first.
  std::expected<void, CoreError> walked;
  ExtrasCheck check(columns, extras);
  for (;;) {
    auto stepped = cursor->next();
    if (!stepped) {
      walked = std::unexpected(std::move(stepped.error()));
      break;
    }
    if (!*stepped) break;
    if (auto kept_extras = hold_extras(cursor->row(), columns); !kept_extras) {
      walked = std::unexpected(storage_error(std::move(kept_extras.error())));
      break;
    }
    columns.push_back(cursor->row().point, cursor->row().file_idx, kept);
    check.held(columns.extras.stored_count());
  }
  if (auto checked = check.finish(); !checked) return std::unexpected(storage_error(std::move(checked.error())));
  if (!walked) return std::unexpected(std::move(walked.error()));
  return columns;
}

HeldTextReader::HeldTextReader(const HeldExtras& extras) : extras_(extras), context_(ZSTD_createDCtx()) {}

HeldTextReader::~HeldTextReader() { ZSTD_freeDCtx(context_); }

std::expected<std::optional<std::string_view>, CoreError> HeldTextReader::text(std::size_t row) {
  const std::size_t index = row / HeldExtras::kTextBlockRows;
  if (index >= extras_.text_blocks()) return std::nullopt;
  const ExtrasTextBlock& block = extras_.text_block(row);
  if (index != block_) {
    texts_.resize(block.text_bytes);
    const std::size_t size =
        ZSTD_decompressDCtx(context_, texts_.data(), texts_.size(), block.compressed.data(), block.compressed.size());
    if (ZSTD_isError(size) || size != block.text_bytes) {
      block_ = static_cast<std::size_t>(-1);
      return std::unexpected(storage_error(sqlite::SqliteError{SQLITE_CORRUPT, "the extras held for a write could not be read back"}));
    }
    block_ = index;
  }
  const std::size_t at = row - block.first_row;
  if (at >= block.ends.size() || !block.present[at]) return std::nullopt;
  const std::size_t begin = at == 0 ? 0 : block.ends[at - 1];
  return std::string_view(texts_).substr(begin, block.ends[at] - begin);
}

}  // namespace korv
