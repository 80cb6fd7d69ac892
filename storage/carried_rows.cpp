#include "storage/carried_rows.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "storage/column_read.hpp"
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
// refuse is refused here; the text is dropped. Split over a few threads,
// each with its own decoder; the refusal is the first row's, as in a read in
// order.
sqlite::Result<void> check_extras(const CarriedSensorRows& rows) {
  constexpr std::size_t kMinRowsPerThread = 16384;
  const std::size_t count = rows.extras_count();
  const std::size_t threads = std::clamp<std::size_t>(
      std::min<std::size_t>(4, std::thread::hardware_concurrency()), 1,
      std::max<std::size_t>(count / kMinRowsPerThread, 1));
  const std::size_t per_thread = (count + threads - 1) / threads;
  std::vector<std::optional<std::pair<std::size_t, sqlite::SqliteError>>> refusals(threads);
  const auto check = [&](std::size_t part) {
    ExtrasDecoder decoder;
    const std::size_t end = std::min(count, (part + 1) * per_thread);
    for (std::size_t row = part * per_thread; row < end; ++row) {
      const auto blob = rows.stored_extras(row);
      if (blob.empty()) continue;
      if (auto text = decoder.decode_blob(blob, kExtras); !text) {
        refusals[part].emplace(row, std::move(text.error()));
        return;
      }
    }
  };
  {
    std::vector<std::jthread> helpers;
    for (std::size_t part = 1; part < threads; ++part) helpers.emplace_back(check, part);
    check(0);
  }
  for (auto& refusal : refusals) {
    if (refusal) return std::unexpected(std::move(refusal->second));
  }
  return {};
}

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

void CarriedSensorRows::release_extras_before(std::size_t row) {
  // A block is done when the next one begins at or before `row`; the last
  // one may still take rows.
  while (released_blocks_ + 1 < blocks_.size() && blocks_[released_blocks_ + 1].first_row <= row) {
    blocks_[released_blocks_++].bytes.reset();
  }
}

std::expected<CarriedSensorRows, CoreError> read_carried_sensor_rows(const ProjectStore& store,
                                                                     LayerId layer, CarriedOrder order) {
  auto locked = store.lock_connection();
  if (!locked) return std::unexpected(locked.error());
  auto count = count_layer_rows(locked->connection(), RowTable::SensorPoint, layer);
  if (!count) return std::unexpected(count.error());
  const MapOff unmapped(locked->connection());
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
  for (;;) {
    auto stepped = statement->step();
    if (!stepped) {
      walked = std::unexpected(std::move(stepped.error()));
      break;
    }
    if (!*stepped) break;
    if (walked = push_row(*statement, order, rows); !walked) break;
  }
  if (auto checked = check_extras(rows); !checked) return std::unexpected(storage_error(std::move(checked.error())));
  if (!walked) return std::unexpected(storage_error(std::move(walked.error())));
  return rows;
}

}  // namespace korv
