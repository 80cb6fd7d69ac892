// Reads, summaries and single-point edits of sensor and leaks layers.

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/float_narrow.hpp"
#include "storage/column_read.hpp"
#include "storage/extras_codec.hpp"
#include "storage/extras_decoder.hpp"
#include "storage/layer_scan.hpp"
#include "storage/map_off.hpp"
#include "storage/point_query.hpp"
#include "storage/project_store.hpp"
#include "storage/row_edit.hpp"

namespace korv {
namespace {

using point_query::bind_layer_box;
using point_query::collect;

// Where each field sits in a statement's columns; -1 for one not selected.
struct PointLayout {
  int lat, lon, ts_ms, altitude, alt_ttf, pitch, roll, heading, ground_speed, value, extras;
};

// idx first, then every field.
constexpr PointLayout kByIdxLayout{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
constexpr std::string_view kPointsByIdx =
    "SELECT idx, lat, lon, ts_ms, altitude, alt_ttf, pitch, roll, heading, ground_speed, value, "
    "extras_json FROM sensor_point WHERE layer_id = ? ORDER BY idx";
// The box and by-file readers: alt_ttf last, after file_idx where there is one.
constexpr PointLayout kBoxLayout{0, 1, 2, 3, 10, 4, 5, 6, 7, 8, 9};
constexpr PointLayout kWithFileLayout{0, 1, 2, 3, 11, 4, 5, 6, 7, 8, 9};
constexpr int kWithFileColumn = 10;

sqlite::Result<void> read_optional(const sqlite::Statement& row, int index,
                                   std::optional<double>& into) {
  auto value = sqlite::read_optional_f64(row, index);
  if (!value) return std::unexpected(std::move(value.error()));
  into = *value;
  return {};
}

// Every field but the extras, checked in the order of the record reads.
sqlite::Result<SensorPointRecord> measured_point(const sqlite::Statement& row, const PointLayout& at) {
  SensorPointRecord point;
  auto lat = sqlite::read_f64(row, at.lat);
  if (!lat) return std::unexpected(std::move(lat.error()));
  auto lon = sqlite::read_f64(row, at.lon);
  if (!lon) return std::unexpected(std::move(lon.error()));
  auto ts_ms = sqlite::read_optional_i64(row, at.ts_ms);
  if (!ts_ms) return std::unexpected(std::move(ts_ms.error()));
  point.lat = *lat;
  point.lon = *lon;
  point.ts_ms = *ts_ms;
  const std::pair<int, std::optional<double>*> measurements[] = {
      {at.altitude, &point.altitude}, {at.alt_ttf, &point.alt_ttf},
      {at.pitch, &point.pitch},       {at.roll, &point.roll},
      {at.heading, &point.heading},   {at.ground_speed, &point.ground_speed},
      {at.value, &point.value}};
  for (const auto& [index, field] : measurements) {
    if (auto read = read_optional(row, index, *field); !read) return std::unexpected(read.error());
  }
  return point;
}

sqlite::Result<SensorPointRecord> point_from_row(const sqlite::Statement& row,
                                                 const PointLayout& at, ExtrasDecoder& decoder) {
  auto point = measured_point(row, at);
  if (!point) return point;
  auto extras = decoder.decode(row, at.extras);
  if (!extras) return std::unexpected(std::move(extras.error()));
  point->extras = std::move(*extras);
  return point;
}

sqlite::Result<std::uint32_t> low_u32(const sqlite::Statement& row, int index) {
  auto value = sqlite::read_i64(row, index);
  if (!value) return std::unexpected(std::move(value.error()));
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(*value) & 0xFFFFFFFFu);
}

sqlite::Result<PointWithFile> point_with_file(const sqlite::Statement& row,
                                              ExtrasDecoder& decoder) {
  auto point = point_from_row(row, kWithFileLayout, decoder);
  if (!point) return std::unexpected(std::move(point.error()));
  auto file_idx = low_u32(row, kWithFileColumn);
  if (!file_idx) return std::unexpected(std::move(file_idx.error()));
  return PointWithFile{std::move(*point), *file_idx};
}

sqlite::Result<IndexedPoint> indexed_point(const sqlite::Statement& row, ExtrasDecoder& decoder) {
  auto idx = low_u32(row, 0);
  if (!idx) return std::unexpected(std::move(idx.error()));
  auto point = point_from_row(row, kByIdxLayout, decoder);
  if (!point) return std::unexpected(std::move(point.error()));
  return IndexedPoint{*idx, std::move(*point)};
}

// A row of the by-idx statement into a run: idx and every field checked as
// indexed_point checks them, the extras only by their type.
sqlite::Result<void> push_stored_row(const sqlite::Statement& row, StoredSensorRun& run) {
  auto idx = low_u32(row, 0);
  if (!idx) return std::unexpected(std::move(idx.error()));
  auto point = measured_point(row, kByIdxLayout);
  if (!point) return std::unexpected(std::move(point.error()));
  auto extras = stored_extras(row, kByIdxLayout.extras);
  if (!extras) return std::unexpected(std::move(extras.error()));
  run.push(std::move(*point), *extras);
  return {};
}

sqlite::Result<SensorPointRecord> box_point(const sqlite::Statement& row, ExtrasDecoder& decoder) {
  return point_from_row(row, kBoxLayout, decoder);
}

// A row mapper over one decoder, which the read's every row reuses.
template <auto kMap>
auto decoding() {
  return [decoder = std::make_shared<ExtrasDecoder>()](const sqlite::Statement& row) {
    return kMap(row, *decoder);
  };
}

sqlite::Result<float> narrowed(const sqlite::Statement& row, int index) {
  auto value = sqlite::read_optional_f64(row, index);
  if (!value) return std::unexpected(std::move(value.error()));
  return *value ? narrow_to_f32(**value) : std::numeric_limits<float>::quiet_NaN();
}

// One row of the columns SELECT; its types are checked like every reader's.
sqlite::Result<void> push_column_row(const sqlite::Statement& row, SensorColumns& columns) {
  auto lat = sqlite::read_f64(row, 0);
  if (!lat) return std::unexpected(std::move(lat.error()));
  auto lon = sqlite::read_f64(row, 1);
  if (!lon) return std::unexpected(std::move(lon.error()));
  auto file_idx = low_u32(row, 2);
  if (!file_idx) return std::unexpected(std::move(file_idx.error()));
  auto ts_ms = sqlite::read_optional_i64(row, 6);
  if (!ts_ms) return std::unexpected(std::move(ts_ms.error()));
  float measurements[7];
  constexpr int kMeasurementColumns[7] = {3, 4, 5, 7, 8, 9, 10};
  for (int i = 0; i < 7; ++i) {
    auto value = narrowed(row, kMeasurementColumns[i]);
    if (!value) return std::unexpected(std::move(value.error()));
    measurements[i] = *value;
  }
  columns.lat.push_back(*lat);
  columns.lon.push_back(*lon);
  columns.file_idx.push_back(*file_idx);
  columns.value.push_back(measurements[0]);
  columns.altitude.push_back(measurements[1]);
  columns.alt_ttf.push_back(measurements[2]);
  columns.ts_ms.push_back(ts_ms->value_or(kAbsentTimeMs));
  columns.pitch.push_back(measurements[3]);
  columns.roll.push_back(measurements[4]);
  columns.heading.push_back(measurements[5]);
  columns.ground_speed.push_back(measurements[6]);
  return {};
}

// Nearest rank of q among n sorted values.
std::size_t quantile_index(double q, std::size_t n) {
  if (std::isnan(q)) return 0;
  const double rank = std::round(std::clamp(q, 0.0, 1.0) * (static_cast<double>(n) - 1.0));
  const auto index = rank <= 0.0 ? std::size_t{0} : static_cast<std::size_t>(rank);
  return std::min(index, n - 1);
}

// The two box reads: the R*Tree entries of the layer's id range that meet
// the box, joined back to their rows.
constexpr std::string_view kBoxColumns =
    "SELECT p.lat, p.lon, p.ts_ms, p.altitude, p.pitch, p.roll, p.heading, p.ground_speed, "
    "p.value, p.extras_json, p.alt_ttf";
constexpr std::string_view kBoxWithFileColumns =
    "SELECT p.lat, p.lon, p.ts_ms, p.altitude, p.pitch, p.roll, p.heading, p.ground_speed, "
    "p.value, p.extras_json, p.file_idx, p.alt_ttf";
constexpr std::string_view kBoxFrom =
    " FROM sensor_rtree AS r JOIN sensor_point AS p ON p.layer_id = ? AND p.idx = (r.id & "
    "0xFFFFFFFF) WHERE r.id >= ? AND r.id < ? AND r.min_lat <= ? AND r.max_lat >= ? AND "
    "r.min_lon <= ? AND r.max_lon >= ?";

// As the index scan yields the rows, or in idx order: the analyses must not
// depend on how the R*Tree happens to be laid out.
enum class Order : bool { AsScanned, ByIdx };

// Puts rows[i] = old rows[from[i]] in place, one cycle of the permutation at
// a time, so a large read is never held twice.
template <class T>
void permute_in_place(std::vector<T>& rows, std::vector<std::uint32_t>& from) {
  constexpr std::uint32_t kPlaced = 0xFFFFFFFFu;
  for (std::size_t start = 0; start < rows.size(); ++start) {
    if (from[start] == kPlaced || from[start] == start) continue;
    T held = std::move(rows[start]);
    std::size_t at = start;
    while (from[at] != start) {
      const std::size_t next = from[at];
      rows[at] = std::move(rows[next]);
      from[at] = kPlaced;
      at = next;
    }
    rows[at] = std::move(held);
    from[at] = kPlaced;
  }
}

// The ordered form selects p.idx after the columns and sorts (idx, position)
// keys rather than the records, then moves each record into place.
// A limit keeps the scan's first rows only: the same statement with LIMIT,
// so SQLite stops stepping the index there.
template <class T, class Map>
std::expected<std::vector<T>, CoreError> read_box(const ProjectStore& store, LayerId layer,
                                                  const LayerBbox& bbox,
                                                  std::string_view columns, Map map, Order order,
                                                  std::optional<std::size_t> limit = std::nullopt) {
  const auto range = layer_entry_id_range(layer);
  if (!range) return std::vector<T>{};
  auto locked = store.lock_connection();
  if (!locked) return std::unexpected(locked.error());
  std::string sql(columns);
  if (order == Order::ByIdx) sql += ", p.idx";
  sql += kBoxFrom;
  if (limit) sql += " LIMIT ?";
  auto statement = or_storage_error(sqlite::Statement::prepare(locked->connection(), sql));
  if (!statement) return std::unexpected(statement.error());
  auto bound = bind_layer_box(*statement, 1, layer, *range, bbox);
  if (!bound) return std::unexpected(bound.error());
  if (limit) {
    const auto most = static_cast<std::int64_t>(
        std::min<std::size_t>(*limit, std::numeric_limits<std::int64_t>::max()));
    if (auto b = statement->bind_int64(*bound, most); !b) return std::unexpected(storage_error(b.error()));
  }
  if (order == Order::AsScanned) return collect<T>(*statement, map);

  const int idx_column = statement->column_count() - 1;
  std::vector<std::uint64_t> keys;
  auto rows = collect<T>(*statement, [&](const sqlite::Statement& row) -> sqlite::Result<T> {
    auto idx = low_u32(row, idx_column);
    if (!idx) return std::unexpected(std::move(idx.error()));
    keys.push_back(std::uint64_t{*idx} << 32 | keys.size());
    return map(row);
  });
  if (!rows) return rows;
  std::sort(keys.begin(), keys.end());
  std::vector<std::uint32_t> from(keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) from[i] = static_cast<std::uint32_t>(keys[i]);
  keys = {};
  permute_in_place(*rows, from);
  return rows;
}

// The whole-layer reads walk the layer's key, (layer_id, idx), not the
// R*Tree: every row of the layer, including one without its entry. The
// columns sit where the box reads have them; unread extras are NULL.
std::string whole_layer_sql(SensorExtras extras, bool with_file) {
  std::string sql = "SELECT lat, lon, ts_ms, altitude, pitch, roll, heading, ground_speed, value, ";
  sql += extras == SensorExtras::Read ? "extras_json" : "NULL";
  sql += with_file ? ", file_idx, alt_ttf" : ", alt_ttf";
  sql += " FROM sensor_point WHERE layer_id = ? ORDER BY idx";
  return sql;
}

// Sized by the layer's row count first, so a large read never grows by copying.
template <class T, class Map>
std::expected<std::vector<T>, CoreError> read_whole_layer(const ProjectStore& store, LayerId layer,
                                                          const std::string& sql, Map map) {
  auto locked = store.lock_connection();
  if (!locked) return std::unexpected(locked.error());
  auto count = count_layer_rows(locked->connection(), RowTable::SensorPoint, layer);
  if (!count) return std::unexpected(count.error());
  auto statement = or_storage_error(sqlite::Statement::prepare(locked->connection(), sql));
  if (!statement) return std::unexpected(statement.error());
  if (auto b = statement->bind_int64(1, layer.value); !b) return std::unexpected(storage_error(b.error()));
  std::vector<T> rows;
  rows.reserve(static_cast<std::size_t>(std::max<std::int64_t>(*count, 0)));
  auto visited = point_query::visit_rows(*statement, map, [&](T&& row) {
    rows.push_back(std::move(row));
    return true;
  });
  if (!visited) return std::unexpected(std::move(visited.error()));
  return rows;
}

}  // namespace

std::expected<SensorColumns, CoreError> ProjectStore::read_sensor_columns(LayerId layer) const {
  auto locked = lock_connection();
  if (!locked) return std::unexpected(locked.error());
  auto count = count_layer_rows(locked->connection(), RowTable::SensorPoint, layer);
  if (!count) return std::unexpected(count.error());
  auto columns = SensorColumns::with_capacity(static_cast<std::size_t>(std::max<std::int64_t>(*count, 0)));
  auto statement = or_storage_error(sqlite::Statement::prepare(
      locked->connection(),
      "SELECT lat, lon, file_idx, value, altitude, alt_ttf, ts_ms, pitch, roll, heading, "
      "ground_speed FROM sensor_point WHERE layer_id = ? ORDER BY idx"));
  if (!statement) return std::unexpected(statement.error());
  if (auto b = statement->bind_int64(1, layer.value); !b) return std::unexpected(storage_error(b.error()));
  for (;;) {
    auto row = statement->step();
    if (!row) return std::unexpected(storage_error(std::move(row.error())));
    if (!*row) return columns;
    if (auto pushed = push_column_row(*statement, columns); !pushed) {
      return std::unexpected(storage_error(std::move(pushed.error())));
    }
  }
}

std::expected<std::optional<SensorTimeRange>, CoreError> ProjectStore::sensor_time_range(
    LayerId layer) const {
  auto locked = lock_connection();
  if (!locked) return std::unexpected(locked.error());
  auto statement = or_storage_error(sqlite::Statement::prepare(
      locked->connection(),
      "SELECT MIN(ts_ms), MAX(ts_ms) FROM sensor_point WHERE layer_id = ? AND ts_ms IS NOT NULL"));
  if (!statement) return std::unexpected(statement.error());
  if (auto b = statement->bind_int64(1, layer.value); !b) return std::unexpected(storage_error(b.error()));
  auto row = statement->step();
  if (!row) return std::unexpected(storage_error(std::move(row.error())));
  if (!*row) return std::nullopt;
  auto min = sqlite::read_optional_i64(*statement, 0);
  if (!min) return std::unexpected(storage_error(std::move(min.error())));
  auto max = sqlite::read_optional_i64(*statement, 1);
  if (!max) return std::unexpected(storage_error(std::move(max.error())));
  if (!*min || !*max) return std::nullopt;
  return SensorTimeRange{**min, **max};
}

std::expected<std::vector<std::optional<double>>, CoreError> ProjectStore::sensor_column_quantiles(
    LayerId layer, const std::vector<double>& quantiles, ColorAttribute column) const {
  const std::string name(column_name(column));
  std::vector<double> values;
  {
    auto locked = lock_connection();
    if (!locked) return std::unexpected(locked.error());
    auto statement = or_storage_error(sqlite::Statement::prepare(
        locked->connection(), "SELECT " + name + " FROM sensor_point WHERE layer_id = ? AND " +
                                  name + " IS NOT NULL"));
    if (!statement) return std::unexpected(statement.error());
    if (auto b = statement->bind_int64(1, layer.value); !b) return std::unexpected(storage_error(b.error()));
    auto read = collect<double>(*statement, [](const sqlite::Statement& row) {
      return sqlite::read_f64(row, 0);
    });
    if (!read) return std::unexpected(read.error());
    values = std::move(*read);
  }
  std::erase_if(values, [](double v) { return !std::isfinite(v); });
  std::vector<std::optional<double>> answers(quantiles.size());
  if (values.empty()) return answers;
  std::sort(values.begin(), values.end());
  for (std::size_t i = 0; i < quantiles.size(); ++i) {
    answers[i] = values[quantile_index(quantiles[i], values.size())];
  }
  return answers;
}

std::expected<void, CoreError> ProjectStore::visit_sensor_points(
    LayerId layer, const RowVisitor<IndexedPoint>& visit) const {
  return point_query::visit_layer_rows(*this, layer, kPointsByIdx, decoding<indexed_point>(), visit);
}

std::expected<std::vector<IndexedPoint>, CoreError> ProjectStore::read_sensor_points(
    LayerId layer) const {
  return point_query::collect_visited<IndexedPoint>(
      [&](const RowVisitor<IndexedPoint>& visit) { return visit_sensor_points(layer, visit); });
}

// The whole-row statement, of which only the extras are decoded: SQLite
// converts no column that is not asked for, and a stored value that cannot
// be read fails with the same text as in the full read.
std::expected<bool, CoreError> ProjectStore::sensor_points_have_extras(LayerId layer) const {
  bool found = false;
  auto visited = point_query::visit_layer_rows(
      *this, layer, kPointsByIdx,
      [decoder = std::make_shared<ExtrasDecoder>()](const sqlite::Statement& row) {
        return decoder->decode(row, kByIdxLayout.extras);
      },
      [&](std::optional<std::string>&& extras) {
        found = extras && !extras->empty();
        return !found;
      });
  if (!visited) return std::unexpected(std::move(visited.error()));
  return found;
}

std::expected<std::vector<PointWithFile>, CoreError> ProjectStore::read_sensor_points_by_file(
    LayerId layer) const {
  auto locked = lock_connection();
  if (!locked) return std::unexpected(locked.error());
  // alt_ttf is read too: track segmentation carries it into the layers it writes.
  auto statement = or_storage_error(sqlite::Statement::prepare(
      locked->connection(),
      "SELECT lat, lon, ts_ms, altitude, pitch, roll, heading, ground_speed, value, extras_json, "
      "file_idx, alt_ttf FROM sensor_point WHERE layer_id = ? ORDER BY file_idx, idx"));
  if (!statement) return std::unexpected(statement.error());
  if (auto b = statement->bind_int64(1, layer.value); !b) return std::unexpected(storage_error(b.error()));
  return collect<PointWithFile>(*statement, decoding<point_with_file>());
}

std::expected<std::vector<SensorPointRecord>, CoreError> ProjectStore::read_sensor_points_in_bbox(
    LayerId layer, const LayerBbox& bbox) const {
  return read_box<SensorPointRecord>(*this, layer, bbox, kBoxColumns, decoding<box_point>(), Order::AsScanned);
}

std::expected<std::vector<SensorPointRecord>, CoreError> ProjectStore::read_sensor_points_in_bbox(
    LayerId layer, const LayerBbox& bbox, std::size_t limit) const {
  return read_box<SensorPointRecord>(*this, layer, bbox, kBoxColumns, decoding<box_point>(), Order::AsScanned,
                                     limit);
}

std::expected<std::vector<PointWithFile>, CoreError>
ProjectStore::read_sensor_points_in_bbox_with_file(LayerId layer, const LayerBbox& bbox) const {
  return read_box<PointWithFile>(*this, layer, bbox, kBoxWithFileColumns, decoding<point_with_file>(),
                                 Order::AsScanned);
}

std::expected<std::vector<SensorPointRecord>, CoreError>
ProjectStore::read_sensor_points_in_bbox_by_idx(LayerId layer, const LayerBbox& bbox) const {
  return read_box<SensorPointRecord>(*this, layer, bbox, kBoxColumns, decoding<box_point>(), Order::ByIdx);
}

std::expected<std::vector<PointWithFile>, CoreError>
ProjectStore::read_sensor_points_in_bbox_with_file_by_idx(LayerId layer,
                                                          const LayerBbox& bbox) const {
  return read_box<PointWithFile>(*this, layer, bbox, kBoxWithFileColumns, decoding<point_with_file>(),
                                 Order::ByIdx);
}

std::expected<std::uint32_t, CoreError> ProjectStore::add_sensor_point(
    LayerId layer, std::uint32_t file_idx, const SensorPointRecord& point) const {
  auto locked = lock_connection();
  if (!locked) return std::unexpected(locked.error());
  return add_single_row(locked->connection(), LayerKind::Sensor, layer, file_idx,
                        LayerRow(point));
}

std::expected<std::uint32_t, CoreError> ProjectStore::add_drawn_sensor_point(
    LayerId layer, const SensorPointRecord& point) const {
  auto locked = lock_connection();
  if (!locked) return std::unexpected(locked.error());
  return add_drawn_row(locked->connection(), LayerKind::Sensor, layer, LayerRow(point));
}

std::expected<void, CoreError> ProjectStore::delete_sensor_point(LayerId layer,
                                                                 std::uint32_t idx) const {
  auto locked = lock_connection();
  if (!locked) return std::unexpected(locked.error());
  return delete_single_row(locked->connection(), RowTable::SensorPoint, "sensor point", layer,
                           idx);
}

std::expected<std::vector<SensorPointRecord>, CoreError> read_sensor_layer(const ProjectStore& store,
                                                                           LayerId layer, SensorExtras extras) {
  return read_whole_layer<SensorPointRecord>(store, layer, whole_layer_sql(extras, false),
                                             decoding<box_point>());
}

std::expected<std::vector<PointWithFile>, CoreError> read_sensor_layer_with_file(const ProjectStore& store,
                                                                                 LayerId layer,
                                                                                 SensorExtras extras) {
  return read_whole_layer<PointWithFile>(store, layer, whole_layer_sql(extras, true),
                                         decoding<point_with_file>());
}

void StoredSensorRun::reserve(std::size_t rows) {
  // Generous for the extras, whose untouched pages cost nothing.
  constexpr std::size_t kExtrasBytesPerRow = 256;
  records_.reserve(rows);
  extras_.reserve(rows * kExtrasBytesPerRow);
  extras_end_.reserve(rows);
  has_extras_.reserve(rows);
}

void StoredSensorRun::clear() {
  records_.clear();
  extras_.clear();
  extras_end_.clear();
  has_extras_.clear();
}

void StoredSensorRun::push(SensorPointRecord record, std::optional<std::span<const std::byte>> extras) {
  records_.push_back(std::move(record));
  if (extras) extras_.insert(extras_.end(), extras->begin(), extras->end());
  extras_end_.push_back(extras_.size());
  has_extras_.push_back(extras.has_value());
}

std::expected<std::optional<std::string>, CoreError> StoredSensorRun::extras(std::size_t row,
                                                                            ExtrasDecoder& decoder) const {
  if (!has_extras_[row]) return std::nullopt;
  const std::size_t begin = row == 0 ? 0 : extras_end_[row - 1];
  auto text = decoder.decode_blob(std::span(extras_).subspan(begin, extras_end_[row] - begin),
                                  kByIdxLayout.extras);
  if (!text) return std::unexpected(storage_error(std::move(text.error())));
  return std::move(*text);
}

std::expected<void, CoreError> visit_sensor_layer_runs(const ProjectStore& store, LayerId layer,
                                                       std::size_t rows_per_run, const SensorRunVisitor& visit) {
  auto locked = store.lock_connection();
  if (!locked) return std::unexpected(locked.error());
  const sqlite::MapOff unmapped(locked->connection());
  auto statement = or_storage_error(sqlite::Statement::prepare(locked->connection(), kPointsByIdx));
  if (!statement) return std::unexpected(statement.error());
  if (auto b = statement->bind_int64(1, layer.value); !b) return std::unexpected(storage_error(b.error()));
  StoredSensorRun run;
  run.reserve(rows_per_run);
  for (;;) {
    auto stepped = statement->step();
    sqlite::Result<void> pushed;
    if (stepped && *stepped) pushed = push_stored_row(*statement, run);
    const bool ended = !stepped || !pushed || !*stepped;
    if (!ended && run.size() < rows_per_run) continue;
    // The rows before a failure are handed over first: a refusal among
    // their extras comes before it.
    if (!run.empty() && !visit(run)) return {};
    if (!stepped) return std::unexpected(storage_error(std::move(stepped.error())));
    if (!pushed) return std::unexpected(storage_error(std::move(pushed.error())));
    if (!*stepped) return {};
    run.clear();
    run.reserve(rows_per_run);
  }
}

}  // namespace korv
