/*
 * Reads the rows of one sensor layer out of SQLite into column vectors, either as positions with
 * their file numbers grouped by file, or as a chosen set of columns in idx order. Both reads take
 * the store's connection lock, hold a MapOff on that connection, count the layer's rows to size
 * the vectors, then step one statement to its end. The first error ends a read and drops the rows
 * gathered so far, so a caller gets the whole layer or none of it.
 */
#include "storage/layer_scan.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <string_view>
#include <utility>

#include "storage/column_read.hpp"
#include "storage/layers.hpp"
#include "storage/map_off.hpp"

namespace korv {
namespace {

// The statements of the record reads, extras left NULL, so each column sits
// at the index, and fails with the text, of the record read of the same rows.
constexpr std::string_view kWithoutFile =
    "SELECT lat, lon, ts_ms, altitude, pitch, roll, heading, ground_speed, value, NULL, alt_ttf "
    "FROM sensor_point WHERE layer_id = ? ORDER BY idx";
// file_idx takes index 10 here and moves alt_ttf to 11; the NULL at 9 keeps indexes 0 to 8 the
// same in both statements.
constexpr std::string_view kWithFile =
    "SELECT lat, lon, ts_ms, altitude, pitch, roll, heading, ground_speed, value, NULL, file_idx, alt_ttf "
    "FROM sensor_point WHERE layer_id = ? ORDER BY idx";
// Holds for kWithFile alone: in kWithoutFile index 10 is alt_ttf.
constexpr int kFileColumn = 10;

// One row, every column read and checked in the record read's order; only
// the kept ones stay.
sqlite::Result<void> push_row(const sqlite::Statement& row, int alt_ttf_column, const SensorColumnSet& kept,
                              SensorLayerColumns& columns) {
  auto lat = sqlite::read_f64(row, 0);
  if (!lat) return std::unexpected(std::move(lat.error()));
  auto lon = sqlite::read_f64(row, 1);
  if (!lon) return std::unexpected(std::move(lon.error()));
  auto ts_ms = sqlite::read_optional_i64(row, 2);
  if (!ts_ms) return std::unexpected(std::move(ts_ms.error()));
  // The order of this table is the order of the checks, not of the column indexes: alt_ttf comes
  // right after altitude, so a row with both a bad alt_ttf and a bad pitch is refused for alt_ttf.
  const std::pair<int, std::pair<bool, std::vector<double>*>> measurements[] = {
      {3, {kept.altitude, &columns.altitude}},   {alt_ttf_column, {kept.alt_ttf, &columns.alt_ttf}},
      {4, {kept.pitch, &columns.pitch}},         {5, {kept.roll, &columns.roll}},
      {6, {kept.heading, &columns.heading}},     {7, {kept.ground_speed, &columns.ground_speed}},
      {8, {kept.value, &columns.value}}};
  // Values wait here until the whole row has passed, so a refused row adds nothing and the kept
  // columns stay equal in length.
  double values[std::size(measurements)];
  for (std::size_t k = 0; k < std::size(measurements); ++k) {
    auto value = sqlite::read_optional_f64(row, measurements[k].first);
    if (!value) return std::unexpected(std::move(value.error()));
    values[k] = or_nan(*value);
  }
  // The last check of the row; from the first push_back on, no read can refuse it.
  if (kept.file_idx) {
    auto file = sqlite::read_i64(row, kFileColumn);
    if (!file) return std::unexpected(std::move(file.error()));
    // Keeps the low 32 bits: a stored 4294967297 becomes 1, and -1 becomes 4294967295.
    columns.file_idx.push_back(static_cast<std::uint32_t>(static_cast<std::uint64_t>(*file) & 0xFFFFFFFFu));
  }
  // Positions are held whatever `kept` says.
  columns.lat.push_back(*lat);
  columns.lon.push_back(*lon);
  if (kept.ts_ms) columns.ts_ms.push_back(*ts_ms);
  for (std::size_t k = 0; k < std::size(measurements); ++k) {
    const auto& [keep, column] = measurements[k].second;
    if (keep) column->push_back(values[k]);
  }
  return {};
}

}  // namespace

std::expected<SensorLayerColumns, CoreError> read_sensor_positions_by_file(const ProjectStore& store,
                                                                           LayerId layer) {
  auto locked = store.lock_connection();
  if (!locked) return std::unexpected(locked.error());
  // Declared after the lock, so it is destroyed while the connection is still locked.
  const sqlite::MapOff unmapped(locked->connection());
  auto count = count_layer_rows(locked->connection(), RowTable::SensorPoint, layer);
  if (!count) return std::unexpected(count.error());
  // By idx, the order of the index that holds the positions; the files are
  // then put in order here, which keeps idx order within each.
  auto statement = or_storage_error(sqlite::Statement::prepare(
      locked->connection(), "SELECT lat, lon, file_idx FROM sensor_point WHERE layer_id = ? ORDER BY idx"));
  if (!statement) return std::unexpected(statement.error());
  if (auto b = statement->bind_int64(1, layer.value); !b) return std::unexpected(storage_error(b.error()));
  SensorLayerColumns by_idx;
  // The count only sizes the vectors; the clamp stops a negative one from turning into a huge
  // size_t.
  by_idx.reserve(static_cast<std::size_t>(std::max<std::int64_t>(*count, 0)), {.file_idx = true});
  for (;;) {
    auto stepped = statement->step();
    if (!stepped) return std::unexpected(storage_error(std::move(stepped.error())));
    if (!*stepped) break;
    const auto lat = sqlite::read_f64(*statement, 0);
    const auto lon = sqlite::read_f64(*statement, 1);
    const auto file = sqlite::read_i64(*statement, 2);
    if (!lat || !lon || !file) {
      return std::unexpected(storage_error(sqlite::SqliteError{SQLITE_MISMATCH, "a position of another type"}));
    }
    by_idx.lat.push_back(*lat);
    by_idx.lon.push_back(*lon);
    by_idx.file_idx.push_back(static_cast<std::uint32_t>(static_cast<std::uint64_t>(*file) & 0xFFFFFFFFu));
  }
  // A layer with no rows, with one file, or with files already ascending by idx needs no second
  // copy.
  if (std::ranges::is_sorted(by_idx.file_idx)) return by_idx;
  std::vector<std::uint32_t> order(by_idx.size());
  for (std::uint32_t k = 0; k < order.size(); ++k) order[k] = k;
  // Sorts row positions rather than rows, and stably: file numbers 2, 1, 2, 1 give the order 1, 3,
  // 0, 2.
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

std::expected<SensorLayerColumns, CoreError> read_sensor_layer_columns(const ProjectStore& store, LayerId layer,
                                                                       const SensorColumnSet& kept) {
  auto locked = store.lock_connection();
  if (!locked) return std::unexpected(locked.error());
  // The count walks an index of the layer: through the page cache too.
  const sqlite::MapOff unmapped(locked->connection());
  auto count = count_layer_rows(locked->connection(), RowTable::SensorPoint, layer);
  if (!count) return std::unexpected(count.error());
  auto statement =
      or_storage_error(sqlite::Statement::prepare(locked->connection(), kept.file_idx ? kWithFile : kWithoutFile));
  if (!statement) return std::unexpected(statement.error());
  if (auto b = statement->bind_int64(1, layer.value); !b) return std::unexpected(storage_error(b.error()));
  // alt_ttf is last in both statements: index 10 of 11 columns, or 11 of 12 with file_idx.
  const int alt_ttf_column = statement->column_count() - 1;
  SensorLayerColumns columns;
  columns.reserve(static_cast<std::size_t>(std::max<std::int64_t>(*count, 0)), kept);
  for (;;) {
    auto stepped = statement->step();
    if (!stepped) return std::unexpected(storage_error(std::move(stepped.error())));
    if (!*stepped) return columns;
    if (auto pushed = push_row(*statement, alt_ttf_column, kept, columns); !pushed) {
      return std::unexpected(storage_error(std::move(pushed.error())));
    }
  }
}

}  // namespace korv
