#include "storage/carried_rows.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <utility>

#include <sqlite3.h>
#include <zstd.h>

#include "storage/column_read.hpp"
#include "storage/extras_codec.hpp"
#include "storage/extras_decoder.hpp"
#include "storage/map_off.hpp"
#include "storage/project_store.hpp"

namespace korv {
namespace {

constexpr std::size_t kArenaBlockBytes = std::size_t{1} << 20;
constexpr double kAbsent = std::numeric_limits<double>::quiet_NaN();

// The columns where the full-record reads have them, so a refused value
// names the same index.
constexpr int kLat = 0, kLon = 1, kTs = 2, kAltitude = 3, kPitch = 4, kRoll = 5, kHeading = 6,
              kGroundSpeed = 7, kValue = 8, kExtras = 9;

std::string carried_sql(CarriedOrder order) {
  std::string sql =
      "SELECT lat, lon, ts_ms, altitude, pitch, roll, heading, ground_speed, value, extras_json";
  sql += order == CarriedOrder::ByFile ? ", file_idx, alt_ttf" : ", alt_ttf";
  sql += " FROM sensor_point WHERE layer_id = ? ORDER BY ";
  sql += order == CarriedOrder::ByFile ? "file_idx, idx" : "idx";
  return sql;
}

std::optional<double> present(double value) {
  if (value != value) return std::nullopt;
  return value;
}

// One row, its values checked in the order the full-record reads check
// them. Of the extras only the type is checked here: the bytes go into the
// arena (before a later column can fail), and check_extras decodes them.
sqlite::Result<void> push_row(const sqlite::Statement& row, CarriedOrder order, CarriedSensorRows& rows) {
  const int alt_ttf = order == CarriedOrder::ByFile ? 11 : 10;
  auto lat = sqlite::read_f64(row, kLat);
  if (!lat) return std::unexpected(std::move(lat.error()));
  auto lon = sqlite::read_f64(row, kLon);
  if (!lon) return std::unexpected(std::move(lon.error()));
  auto ts_ms = sqlite::read_optional_i64(row, kTs);
  if (!ts_ms) return std::unexpected(std::move(ts_ms.error()));
  double measured[7];
  const int columns[7] = {kAltitude, alt_ttf, kPitch, kRoll, kHeading, kGroundSpeed, kValue};
  for (int at = 0; at < 7; ++at) {
    auto value = sqlite::read_optional_f64(row, columns[at]);
    if (!value) return std::unexpected(std::move(value.error()));
    measured[at] = value->value_or(kAbsent);
  }
  const auto extras_type = row.column_type(kExtras);
  if (extras_type != sqlite::Statement::ColumnType::Null && extras_type != sqlite::Statement::ColumnType::Blob) {
    return std::unexpected(sqlite::invalid_column_type(row, kExtras));
  }
  const auto blob = extras_type == sqlite::Statement::ColumnType::Null ? std::span<const std::byte>{}
                                                                       : row.column_blob(kExtras);
  // Held, an empty BLOB would read as NULL; it is an unfinished frame.
  if (extras_type == sqlite::Statement::ColumnType::Blob && blob.empty()) {
    auto refused = ExtrasDecoder().decode_blob(blob, kExtras);
    if (!refused) return std::unexpected(std::move(refused.error()));
  }
  rows.push_extras(blob);
  std::uint32_t file_idx = 0;
  if (order == CarriedOrder::ByFile) {
    auto file = sqlite::read_i64(row, 10);
    if (!file) return std::unexpected(std::move(file.error()));
    file_idx = static_cast<std::uint32_t>(static_cast<std::uint64_t>(*file) & 0xFFFFFFFFu);
  }

  rows.lat.push_back(*lat);
  rows.lon.push_back(*lon);
  rows.ts_ms.push_back(ts_ms->value_or(0));
  rows.has_ts_ms.push_back(ts_ms->has_value());
  rows.altitude.push_back(measured[0]);
  rows.alt_ttf.push_back(measured[1]);
  rows.pitch.push_back(measured[2]);
  rows.roll.push_back(measured[3]);
  rows.heading.push_back(measured[4]);
  rows.ground_speed.push_back(measured[5]);
  rows.value.push_back(measured[6]);
  if (order == CarriedOrder::ByFile) rows.file_idx.push_back(file_idx);
  return {};
}

// Every held BLOB decoded once, as the full reads decode them, so what those
// refuse is refused here; the text is dropped, or held in blocks. The walk hands its rows over
// in runs as it goes, and a few helpers, each with its own decoder, decode
// them meanwhile; a run holds its blobs' places, since the arena's bytes
// never move but the row vectors may. The refusal is the first row's, as in
// a read in order.
class ExtrasCheck {
 public:
  static constexpr std::size_t kRunRows = 16384;
  static_assert(kRunRows % CarriedSensorRows::kTextBlockRows == 0);

  ExtrasCheck(CarriedSensorRows& rows, CarriedExtras held) : rows_(rows), held_(held) {}
  ExtrasCheck(const ExtrasCheck&) = delete;
  ExtrasCheck& operator=(const ExtrasCheck&) = delete;
  ~ExtrasCheck() { stop(); }

  // After each row the walk holds: a full run goes to the helpers. With
  // text held, the stored bytes of the runs already turned into text go.
  void held(std::size_t count) {
    if (count - handed_ < kRunRows) return;
    hand_over(count);
    if (held_ == CarriedExtras::Text) rows_.release_extras_before(texts_through());
  }

  // The rest decoded here, then the first refusal among every held row.
  sqlite::Result<void> finish() {
    decode(take_run(rows_.extras_count()), walk_decoder_);
    stop();
    if (refusal_) return std::unexpected(std::move(refusal_->second));
    if (held_ == CarriedExtras::Text) rows_.drop_stored_extras();
    return {};
  }

 private:
  struct Run {
    std::size_t first_row = 0;
    std::vector<std::span<const std::byte>> blobs;
  };

  Run take_run(std::size_t count) {
    Run run{handed_, {}};
    run.blobs.reserve(count - handed_);
    for (std::size_t row = handed_; row < count; ++row) run.blobs.push_back(rows_.stored_extras(row));
    handed_ = count;
    return run;
  }

  void hand_over(std::size_t count) {
    if (helpers_.empty()) start_helpers();
    Run run = take_run(count);
    {
      std::unique_lock lock(mutex_);
      // Helpers that fall behind leave the run to the walk, so the runs
      // waiting stay few.
      if (runs_.size() < 2 * helpers_.size()) {
        runs_.push_back(std::move(run));
        lock.unlock();
        ready_.notify_one();
        return;
      }
    }
    decode(run, walk_decoder_);
  }

  void start_helpers() {
    // The walk keeps a core of its own.
    const std::size_t count = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, 4) - 1;
    for (std::size_t helper = 0; helper < count; ++helper) helpers_.emplace_back([this] { help(); });
  }

  void help() {
    Decoding decoder;
    for (;;) {
      Run run;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return done_ || !runs_.empty(); });
        if (runs_.empty()) return;
        run = std::move(runs_.front());
        runs_.pop_front();
      }
      decode(run, decoder);
    }
  }

  // A decoder and, for text held, a block under way and its compressor.
  struct Decoding {
    ExtrasDecoder decoder;
    // The quickest level: the texts are only held while a run works.
    ExtrasCompressor compressor{1};
    std::string texts;
  };

  void decode(const Run& run, Decoding& decoding) {
    ExtrasTextBlock block;
    for (std::size_t at = 0; at < run.blobs.size(); ++at) {
      const std::size_t row = run.first_row + at;
      if (held_ == CarriedExtras::Text && row % CarriedSensorRows::kTextBlockRows == 0) {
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
      if (held_ == CarriedExtras::Text) {
        if (text) decoding.texts += *text;
        block.ends.push_back(static_cast<std::uint32_t>(decoding.texts.size()));
        block.present.push_back(text.has_value());
      }
    }
    if (held_ == CarriedExtras::Text && !run.blobs.empty()) finish_block(decoding, block);
    const std::lock_guard lock(mutex_);
    done_runs_.insert(run.first_row);
    while (done_runs_.contains(texts_done_)) {
      done_runs_.erase(texts_done_);
      texts_done_ += kRunRows;
    }
  }

  void finish_block(Decoding& decoding, ExtrasTextBlock& block) {
    block.text_bytes = decoding.texts.size();
    // A frame it could not make comes back empty, and reading the block back fails.
    const std::span<const std::byte> frame = decoding.compressor.compress(decoding.texts);
    block.compressed.assign(frame.begin(), frame.end());
    const std::lock_guard lock(mutex_);
    rows_.put_text_block(std::move(block));
  }

  // Rows before this are held as text.
  std::size_t texts_through() {
    const std::lock_guard lock(mutex_);
    return texts_done_;
  }

  void stop() {
    {
      const std::lock_guard lock(mutex_);
      done_ = true;
    }
    ready_.notify_all();
    helpers_.clear();
  }

  CarriedSensorRows& rows_;
  const CarriedExtras held_;
  Decoding walk_decoder_;
  std::size_t handed_ = 0;
  // The runs turned into text, by first row, and the rows before the first
  // run not yet turned.
  std::set<std::size_t> done_runs_;
  std::size_t texts_done_ = 0;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Run> runs_;
  bool done_ = false;
  std::optional<std::pair<std::size_t, sqlite::SqliteError>> refusal_;
  std::vector<std::jthread> helpers_;
};

}  // namespace

SensorPointRecord CarriedSensorRows::record(std::size_t row) const {
  SensorPointRecord point;
  point.lat = lat[row];
  point.lon = lon[row];
  if (has_ts_ms[row]) point.ts_ms = ts_ms[row];
  point.altitude = present(altitude[row]);
  point.alt_ttf = present(alt_ttf[row]);
  point.pitch = present(pitch[row]);
  point.roll = present(roll[row]);
  point.heading = present(heading[row]);
  point.ground_speed = present(ground_speed[row]);
  point.value = present(value[row]);
  return point;
}

void CarriedSensorRows::reserve(std::size_t rows, bool with_file) {
  for (auto* column : {&lat, &lon, &altitude, &alt_ttf, &pitch, &roll, &heading, &ground_speed, &value}) {
    column->reserve(rows);
  }
  ts_ms.reserve(rows);
  has_ts_ms.reserve(rows);
  if (with_file) file_idx.reserve(rows);
  extras_at_.reserve(rows);
  extras_size_.reserve(rows);
}

void CarriedSensorRows::push_extras(std::span<const std::byte> blob) {
  if (blob.size() > block_left_) {
    const std::size_t size = std::max(kArenaBlockBytes, blob.size());
    blocks_.push_back({std::make_unique_for_overwrite<std::byte[]>(size), extras_size_.size()});
    block_next_ = blocks_.back().bytes.get();
    block_left_ = size;
  }
  if (!blob.empty()) std::memcpy(block_next_, blob.data(), blob.size());
  extras_at_.push_back(block_next_);
  extras_size_.push_back(static_cast<std::uint32_t>(blob.size()));
  block_next_ += blob.size();
  block_left_ -= blob.size();
}

void CarriedSensorRows::put_text_block(ExtrasTextBlock block) {
  const std::size_t index = block.first_row / kTextBlockRows;
  if (index >= text_blocks_.size()) text_blocks_.resize(index + 1);
  text_blocks_[index] = std::move(block);
}

void CarriedSensorRows::release_texts_before(std::size_t row) {
  for (std::size_t block = 0; block < text_blocks_.size() && (block + 1) * kTextBlockRows <= row; ++block) {
    text_blocks_[block] = ExtrasTextBlock{};
  }
}

void CarriedSensorRows::drop_stored_extras() {
  blocks_.clear();
  released_blocks_ = 0;
  block_left_ = 0;
  block_next_ = nullptr;
  extras_at_ = {};
  extras_size_ = {};
}

CarriedTextReader::CarriedTextReader(const CarriedSensorRows& rows)
    : rows_(rows), context_(ZSTD_createDCtx()) {}

CarriedTextReader::~CarriedTextReader() { ZSTD_freeDCtx(context_); }

std::expected<std::optional<std::string_view>, CoreError> CarriedTextReader::text(std::size_t row) {
  const std::size_t index = row / CarriedSensorRows::kTextBlockRows;
  if (index >= rows_.text_blocks()) return std::nullopt;
  const ExtrasTextBlock& block = rows_.text_block(row);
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

void CarriedSensorRows::release_extras_before(std::size_t row) {
  // A block is done when the next one begins at or before `row`; the last
  // one may still take rows.
  while (released_blocks_ + 1 < blocks_.size() && blocks_[released_blocks_ + 1].first_row <= row) {
    blocks_[released_blocks_++].bytes.reset();
  }
}

std::expected<CarriedSensorRows, CoreError> read_carried_sensor_rows(const ProjectStore& store, LayerId layer,
                                                                     CarriedOrder order, CarriedExtras extras) {
  auto locked = store.lock_connection();
  if (!locked) return std::unexpected(locked.error());
  // The count walks an index of the layer: through the page cache too.
  const sqlite::MapOff unmapped(locked->connection());
  auto count = count_layer_rows(locked->connection(), RowTable::SensorPoint, layer);
  if (!count) return std::unexpected(count.error());
  auto statement = or_storage_error(sqlite::Statement::prepare(locked->connection(), carried_sql(order)));
  if (!statement) return std::unexpected(statement.error());
  if (auto b = statement->bind_int64(1, layer.value); !b) return std::unexpected(storage_error(b.error()));
  CarriedSensorRows rows;
  // Sized first, so a large read never grows by copying.
  rows.reserve(static_cast<std::size_t>(std::max<std::int64_t>(*count, 0)), order == CarriedOrder::ByFile);
  // The first refused row ends the read, as in the full reads; the extras
  // of the rows before it (and its own, if they came before the refusal)
  // are decoded after the walk, and a refusal among them comes first.
  sqlite::Result<void> walked;
  ExtrasCheck check(rows, extras);
  for (;;) {
    auto stepped = statement->step();
    if (!stepped) {
      walked = std::unexpected(std::move(stepped.error()));
      break;
    }
    if (!*stepped) break;
    if (walked = push_row(*statement, order, rows); !walked) break;
    check.held(rows.extras_count());
  }
  if (auto checked = check.finish(); !checked) return std::unexpected(storage_error(std::move(checked.error())));
  if (!walked) return std::unexpected(storage_error(std::move(walked.error())));
  return rows;
}

}  // namespace korv
