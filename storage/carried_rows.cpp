#include "storage/carried_rows.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <utility>

#include "storage/column_read.hpp"
#include "storage/extras_decoder.hpp"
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

// One row, its values checked in the order the full-record reads check them.
sqlite::Result<void> push_row(const sqlite::Statement& row, CarriedOrder order, ExtrasDecoder& decoder,
                              CarriedSensorRows& rows) {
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
  // Decoded only to refuse what the full reads refuse; the bytes are kept.
  if (auto extras = decoder.decode(row, kExtras); !extras) return std::unexpected(std::move(extras.error()));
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
  rows.push_extras(row.column_type(kExtras) == sqlite::Statement::ColumnType::Null
                       ? std::span<const std::byte>{}
                       : row.column_blob(kExtras));
  return {};
}

// Reads the file through SQLite's own page cache while it lives: a whole
// layer stepped through the memory map would leave up to the map's size of
// the file resident in the process, beside the rows it copies out.
class MapOff {
 public:
  explicit MapOff(sqlite::Connection& connection) : connection_(connection) {
    auto size = connection.query_int64("PRAGMA mmap_size");
    if (size && *size && **size > 0 && connection.execute("PRAGMA mmap_size = 0")) size_ = **size;
  }
  ~MapOff() {
    // A failure only leaves the map off.
    if (size_ > 0) (void)connection_.execute("PRAGMA mmap_size = " + std::to_string(size_));
  }
  MapOff(const MapOff&) = delete;
  MapOff& operator=(const MapOff&) = delete;

 private:
  sqlite::Connection& connection_;
  std::int64_t size_ = 0;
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
    blocks_.push_back(std::make_unique_for_overwrite<std::byte[]>(size));
    block_next_ = blocks_.back().get();
    block_left_ = size;
  }
  if (!blob.empty()) std::memcpy(block_next_, blob.data(), blob.size());
  extras_at_.push_back(block_next_);
  extras_size_.push_back(static_cast<std::uint32_t>(blob.size()));
  block_next_ += blob.size();
  block_left_ -= blob.size();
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
  ExtrasDecoder decoder;
  for (;;) {
    auto stepped = statement->step();
    if (!stepped) return std::unexpected(storage_error(std::move(stepped.error())));
    if (!*stepped) return rows;
    if (auto pushed = push_row(*statement, order, decoder, rows); !pushed) {
      return std::unexpected(storage_error(std::move(pushed.error())));
    }
  }
}

}  // namespace korv
