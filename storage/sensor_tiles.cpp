// The four tile queries of point layers. Their joins name the covering index
// idx_sensor_agg, so they never read the wide rows with their extras.

#include <string>
#include <utility>

#include "storage/column_read.hpp"
#include "storage/point_query.hpp"
#include "storage/project_store.hpp"

namespace korv {

namespace point_query {

// Binds in the order the placeholders stand in kAggJoin followed by kBoxWhere, so these change
// together. Returns the first free index, where a caller binds what its own SQL appends: from 1 it
// fills 1 to 7 and returns 8, or without the layer returns 7.
std::expected<int, CoreError> bind_layer_box(sqlite::Statement& statement, int first_index,
                                             LayerId layer, const EntryIdRange& range,
                                             const LayerBbox& bbox, BindLayer with_layer) {
  int index = first_index;
  sqlite::Result<void> bound;
  if (with_layer == BindLayer::Yes) bound = statement.bind_int64(index++, layer.value);
  if (bound) bound = statement.bind_int64(index++, range.begin);
  if (bound) bound = statement.bind_int64(index++, range.end);
  // An entry's minimum is tested against the box's maximum and the reverse, which finds overlap,
  // edges included: for latitudes 10 to 20, an entry at 20 passes as 20 <= 20 and 20 >= 10. After
  // a failed bind the rest are skipped, keeping the first error.
  for (double edge : {bbox.max_lat, bbox.min_lat, bbox.max_lon, bbox.min_lon}) {
    if (bound) bound = statement.bind_double(index++, edge);
  }
  if (!bound) return std::unexpected(storage_error(std::move(bound.error())));
  return index;
}

}  // namespace point_query

namespace {

using point_query::bind_layer_box;
using point_query::collect;

// The half-open id range is what confines a search to one layer; the count query has no other
// condition on the layer.
constexpr std::string_view kBoxWhere =
    " WHERE r.id >= ? AND r.id < ? AND r.min_lat <= ? AND r.max_lat >= ? AND r.min_lon <= ? AND "
    "r.max_lon >= ?";

// The low 32 bits of an entry's id are the point's idx: id 0x300000007 joins to idx 7. With
// INDEXED BY, SQLite refuses to prepare the statement if it cannot use that index, rather than
// choose another plan.
constexpr std::string_view kAggJoin =
    " FROM sensor_rtree AS r JOIN sensor_point AS p INDEXED BY idx_sensor_agg ON p.layer_id = ? "
    "AND p.idx = (r.id & 0xFFFFFFFF)";

sqlite::Result<TilePoint> tile_point(const sqlite::Statement& row) {
  auto lat = sqlite::read_f64(row, 0);
  if (!lat) return std::unexpected(std::move(lat.error()));
  auto lon = sqlite::read_f64(row, 1);
  if (!lon) return std::unexpected(std::move(lon.error()));
  auto value = sqlite::read_optional_f64(row, 2);
  if (!value) return std::unexpected(std::move(value.error()));
  auto file_idx = sqlite::read_i64(row, 3);
  if (!file_idx) return std::unexpected(std::move(file_idx.error()));
  SensorPointRecord point;
  point.lat = *lat;
  point.lon = *lon;
  point.value = *value;
  return TilePoint{std::move(point),
                   static_cast<std::uint32_t>(static_cast<std::uint64_t>(*file_idx) & 0xFFFFFFFFu)};
}

sqlite::Result<GridCell> grid_cell(const sqlite::Statement& row) {
  GridCell cell;
  auto cx = sqlite::read_i64(row, 0);
  if (!cx) return std::unexpected(std::move(cx.error()));
  auto cy = sqlite::read_i64(row, 1);
  if (!cy) return std::unexpected(std::move(cy.error()));
  auto mean_lon = sqlite::read_f64(row, 2);
  if (!mean_lon) return std::unexpected(std::move(mean_lon.error()));
  auto mean_lat = sqlite::read_f64(row, 3);
  if (!mean_lat) return std::unexpected(std::move(mean_lat.error()));
  // MAX gives NULL when every value in the cell is NULL, so a cell with points may have no
  // maximum.
  auto max_value = sqlite::read_optional_f64(row, 4);
  if (!max_value) return std::unexpected(std::move(max_value.error()));
  auto count = sqlite::read_i64(row, 5);
  if (!count) return std::unexpected(std::move(count.error()));
  cell.cx = *cx;
  cell.cy = *cy;
  cell.mean_lon = *mean_lon;
  cell.mean_lat = *mean_lat;
  cell.max_value = *max_value;
  cell.count = *count;
  return cell;
}

// A column name cannot be a bound parameter, so it is spliced in. The text ends inside the WHERE
// clause, so that callers can append conditions with AND.
std::string tile_points_sql(std::string_view column) {
  std::string sql = "SELECT p.lat, p.lon, p.";
  sql += column;
  sql += " AS value, p.file_idx";
  sql += kAggJoin;
  sql += kBoxWhere;
  return sql;
}

}  // namespace

namespace point_query {

std::string tile_raw_sql(ColorAttribute column, bool with_stride) {
  std::string sql = tile_points_sql(column_name(column));
  // Thins by idx, so a stride of 4 keeps idx 0, 4, 8 and so on, and a point is kept or dropped
  // alike in whichever box it falls.
  if (with_stride) sql += " AND ((r.id & 0xFFFFFFFF) % ?) = 0";
  return sql;
}

std::string tile_top_n_sql(ColorAttribute column) {
  const std::string name(column_name(column));
  // SQLite sorts NULLs last in descending order, so without the NOT NULL test they would fill up
  // the limit whenever the box holds fewer values than it.
  return tile_points_sql(name) + " AND p." + name + " IS NOT NULL ORDER BY p." + name +
         " DESC LIMIT ?";
}

// The shifts make the quotients non-negative for ordinary coordinates, so that the cast's
// truncation rounds down: with cells of 0.5 degrees, longitude 10.3 gives 190.3 / 0.5 = 380.6 and
// cx 380. The means are of the cell's points inside the box, not its centre, and a cell without
// points yields no row.
std::string tile_grid_sql(ColorAttribute column) {
  std::string sql =
      "SELECT CAST((p.lon + 180.0) / ? AS INTEGER) AS cx, CAST((p.lat + 90.0) / ? AS INTEGER) AS "
      "cy, AVG(p.lon) AS mean_lon, AVG(p.lat) AS mean_lat, MAX(p.";
  sql += column_name(column);
  sql += "), COUNT(*)";
  sql += kAggJoin;
  sql += kBoxWhere;
  sql += " GROUP BY cx, cy";
  return sql;
}

}  // namespace point_query

std::expected<std::int64_t, CoreError> ProjectStore::count_sensor_points_in_bbox(
    LayerId layer, const LayerBbox& bbox) const {
  const auto range = layer_entry_id_range(layer);
  if (!range) return 0;
  // Taken before the statement is made, so that the statement is finalised before the lock is
  // released; the other tile queries keep this order.
  auto locked = lock_connection();
  if (!locked) return std::unexpected(locked.error());
  auto statement = or_storage_error(sqlite::Statement::prepare(
      locked->connection(), "SELECT COUNT(*) FROM sensor_rtree AS r" + std::string(kBoxWhere)));
  if (!statement) return std::unexpected(statement.error());
  if (auto bound = bind_layer_box(*statement, 1, layer, *range, bbox, point_query::BindLayer::No); !bound) {
    return std::unexpected(bound.error());
  }
  auto counts = collect<std::int64_t>(*statement, [](const sqlite::Statement& row) {
    return sqlite::read_i64(row, 0);
  });
  if (!counts) return std::unexpected(counts.error());
  return counts->empty() ? 0 : counts->front();
}

std::expected<std::vector<TilePoint>, CoreError> ProjectStore::query_sensor_tile_raw(
    LayerId layer, const LayerBbox& bbox, std::uint32_t stride, ColorAttribute column) const {
  const auto range = layer_entry_id_range(layer);
  if (!range) return std::vector<TilePoint>{};
  // A stride of 0 or 1 returns every point in the box; modulo 0 would be NULL in SQLite and match
  // nothing. The bind below repeats this test, since the placeholder exists only then.
  const std::string sql = point_query::tile_raw_sql(column, stride >= 2);
  auto locked = lock_connection();
  if (!locked) return std::unexpected(locked.error());
  auto statement = or_storage_error(sqlite::Statement::prepare(locked->connection(), sql));
  if (!statement) return std::unexpected(statement.error());
  auto next = bind_layer_box(*statement, 1, layer, *range, bbox);
  if (!next) return std::unexpected(next.error());
  if (stride >= 2) {
    if (auto b = statement->bind_int64(*next, stride); !b) return std::unexpected(storage_error(b.error()));
  }
  return collect<TilePoint>(*statement, tile_point);
}

std::expected<std::vector<TilePoint>, CoreError> ProjectStore::query_sensor_tile_top_n(
    LayerId layer, const LayerBbox& bbox, std::uint32_t n, ColorAttribute column) const {
  const auto range = layer_entry_id_range(layer);
  if (!range) return std::vector<TilePoint>{};
  const std::string sql = point_query::tile_top_n_sql(column);
  auto locked = lock_connection();
  if (!locked) return std::unexpected(locked.error());
  auto statement = or_storage_error(sqlite::Statement::prepare(locked->connection(), sql));
  if (!statement) return std::unexpected(statement.error());
  auto next = bind_layer_box(*statement, 1, layer, *range, bbox);
  if (!next) return std::unexpected(next.error());
  // Widened from unsigned, n is never negative, which SQLite would take as no limit; 0 gives no
  // rows.
  if (auto b = statement->bind_int64(*next, n); !b) return std::unexpected(storage_error(b.error()));
  return collect<TilePoint>(*statement, tile_point);
}

std::expected<std::vector<GridCell>, CoreError> ProjectStore::query_sensor_tile_grid(
    LayerId layer, const LayerBbox& bbox, double cell_size_deg, ColorAttribute column) const {
  // Written as a negated comparison so that NaN is refused along with zero and negative sizes.
  if (!(cell_size_deg > 0.0)) {
    return std::unexpected(CoreError::invalid_input("cell_size_deg must be positive"));
  }
  const auto range = layer_entry_id_range(layer);
  if (!range) return std::vector<GridCell>{};
  const std::string sql = point_query::tile_grid_sql(column);
  auto locked = lock_connection();
  if (!locked) return std::unexpected(locked.error());
  auto statement = or_storage_error(sqlite::Statement::prepare(locked->connection(), sql));
  if (!statement) return std::unexpected(statement.error());
  // The two divisors stand in the SELECT list, ahead of the join, so the layer and box follow at 3
  // to 9.
  auto bound = statement->bind_double(1, cell_size_deg);
  if (bound) bound = statement->bind_double(2, cell_size_deg);
  if (!bound) return std::unexpected(storage_error(std::move(bound.error())));
  if (auto rest = bind_layer_box(*statement, 3, layer, *range, bbox); !rest) {
    return std::unexpected(rest.error());
  }
  return collect<GridCell>(*statement, grid_cell);
}

}  // namespace korv
