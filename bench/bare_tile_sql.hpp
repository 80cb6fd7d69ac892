/*
 * Gives the benchmarks a baseline: the tile and whole-layer reads done with direct SQLite calls,
 * so that the program's own readers can be measured against them. `BareTileSql` holds four
 * prepared statements for one layer; its tile methods bind a box, step through the rows, copy them
 * into local structs and return how many there were. The free functions prepare and finalize their
 * own statement on each call, so their time includes that. `tile_at` turns a point into a tile
 * address.
 */
#pragma once

// The references of the tile benchmarks on bare SQLite: the statements of
// one tile, prepared once, with rows into plain structs, and the ordered
// read of a whole point layer into plain vectors.

#include <sqlite3.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/color_attribute.hpp"
#include "core/layer.hpp"
#include "storage/layers.hpp"
#include "storage/point_query.hpp"
#include "tiles/tile_geometry.hpp"

namespace korv::bench {

// Borrows the connection and owns the statements, so destroy it before the connection is closed.
// The tile methods share those statements and their bindings, so calls on one object must not
// overlap.
class BareTileSql {
 public:
  BareTileSql(sqlite3* db, LayerId layer) : layer_(layer), range_(*layer_entry_id_range(layer)) {
    prepare(db, count_,
            "SELECT COUNT(*) FROM sensor_rtree AS r WHERE r.id >= ? AND r.id < ? AND r.min_lat <= ? AND "
            "r.max_lat >= ? AND r.min_lon <= ? AND r.max_lon >= ?");
    prepare(db, raw_, point_query::tile_raw_sql(ColorAttribute::Value, true));
    prepare(db, top_, point_query::tile_top_n_sql(ColorAttribute::Value));
    prepare(db, grid_, point_query::tile_grid_sql(ColorAttribute::Value));
  }
  ~BareTileSql() {
    // Finalizing a null statement does nothing, so a member that was never prepared is fine here.
    for (sqlite3_stmt* s : {count_, raw_, top_, grid_}) sqlite3_finalize(s);
  }
  // A copy would hold the same statement pointers, and the second destructor would finalize them
  // again.
  BareTileSql(const BareTileSql&) = delete;
  BareTileSql& operator=(const BareTileSql&) = delete;

  // Counts the tile's rows first, because the count decides how the points are read: a crowded
  // tile gets a thinned read plus a second one from the top-N statement.
  std::size_t raw_tile(const LayerBbox& box) {
    bind(count_, 1, false, box);
    sqlite3_step(count_);
    const std::int64_t count = sqlite3_column_int64(count_, 0);
    // A statement that has returned a row must be reset before its parameters can be bound again
    // for the next tile.
    sqlite3_reset(count_);
    // Integer division, so 39,999 rows give 1, 40,000 give 2 and 100,000 give 3. Taking one row in
    // `stride` thus leaves fewer than 40,000.
    const std::int64_t stride = count / 40000 + 1;
    std::size_t rows = points(raw_, box, stride);
    // The two results are added without comparing them, so a point that both statements return
    // counts twice.
    if (stride > 1) rows += points(top_, box, 256);
    return rows;
  }

  std::size_t grid_tile(const LayerBbox& box, double cell) {
    // The cell size fills the first two parameters, which is why the shared bindings start at 3
    // here.
    sqlite3_bind_double(grid_, 1, cell);
    sqlite3_bind_double(grid_, 2, cell);
    bind(grid_, 3, true, box);
    struct Cell {
      std::int64_t cx, cy;
      double lon, lat, value;
      std::int64_t count;
    };
    std::vector<Cell> cells;
    while (sqlite3_step(grid_) == SQLITE_ROW) {
      cells.push_back({sqlite3_column_int64(grid_, 0), sqlite3_column_int64(grid_, 1),
                       sqlite3_column_double(grid_, 2), sqlite3_column_double(grid_, 3),
                       sqlite3_column_double(grid_, 4), sqlite3_column_int64(grid_, 5)});
    }
    sqlite3_reset(grid_);
    return cells.size();
  }

 private:
  static void prepare(sqlite3* db, sqlite3_stmt*& stmt, const std::string& sql) {
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
      std::fprintf(stderr, "prepare: %s\n", sqlite3_errmsg(db));
      std::exit(1);
    }
  }
  // Binds in the order the SQL lists its parameters: the layer if wanted, the id range from
  // `begin` up to but excluding `end`, then the edges. The edges are crossed, as an overlap test
  // needs: an entry's minimum is compared with the box's maximum and the other way round. Returns
  // the next free index; from 1 with a layer that is 8.
  int bind(sqlite3_stmt* stmt, int i, bool with_layer, const LayerBbox& box) {
    if (with_layer) sqlite3_bind_int64(stmt, i++, layer_.value);
    sqlite3_bind_int64(stmt, i++, range_.begin);
    sqlite3_bind_int64(stmt, i++, range_.end);
    for (double edge : {box.max_lat, box.min_lat, box.max_lon, box.min_lon}) sqlite3_bind_double(stmt, i++, edge);
    return i;
  }
  std::size_t points(sqlite3_stmt* stmt, const LayerBbox& box, std::int64_t extra) {
    const int next = bind(stmt, 1, true, box);
    if (extra > 1) sqlite3_bind_int64(stmt, next, extra);
    struct Plain {
      double lat, lon, value;
      std::int64_t file;
    };
    std::vector<Plain> out;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      out.push_back({sqlite3_column_double(stmt, 0), sqlite3_column_double(stmt, 1),
                     sqlite3_column_double(stmt, 2), sqlite3_column_int64(stmt, 3)});
    }
    sqlite3_reset(stmt);
    return out.size();
  }

  LayerId layer_;
  EntryIdRange range_;
  sqlite3_stmt* count_ = nullptr;
  sqlite3_stmt* raw_ = nullptr;
  sqlite3_stmt* top_ = nullptr;
  sqlite3_stmt* grid_ = nullptr;
};

// Every point of the layer in file order, the measurements as floats.
inline void bare_ordered_read(sqlite3* db, LayerId layer) {
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db,
                     "SELECT lat, lon, file_idx, value, altitude, alt_ttf, ts_ms, pitch, roll, heading, "
                     "ground_speed FROM sensor_point WHERE layer_id = ? ORDER BY idx",
                     -1, &stmt, nullptr);
  sqlite3_bind_int64(stmt, 1, layer.value);
  std::vector<double> lat, lon;
  std::vector<std::int64_t> file, ts;
  std::vector<float> floats[7];
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    lat.push_back(sqlite3_column_double(stmt, 0));
    lon.push_back(sqlite3_column_double(stmt, 1));
    file.push_back(sqlite3_column_int64(stmt, 2));
    ts.push_back(sqlite3_column_int64(stmt, 6));
    for (int c : {3, 4, 5, 7, 8, 9, 10}) {
      // Skips column 6, the timestamp, so that the seven measurements fill the slots without a
      // gap: 3 to 5 go to 0 to 2, and 7 to 10 go to 3 to 6. SQLite returns a NULL column as 0.0.
      floats[c < 6 ? c - 3 : c - 4].push_back(static_cast<float>(sqlite3_column_double(stmt, c)));
    }
  }
  sqlite3_finalize(stmt);
}

// The reference of the whole-layer reads: every column of every row in idx
// order through the bare API, each value taken as stored, nothing decoded.
inline std::uint64_t bare_every_column_read(sqlite3* db, LayerId layer) {
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db,
                     "SELECT idx, file_idx, lat, lon, ts_ms, altitude, alt_ttf, pitch, roll, heading, "
                     "ground_speed, value, extras_json FROM sensor_point WHERE layer_id = ? ORDER BY idx",
                     -1, &stmt, nullptr);
  sqlite3_bind_int64(stmt, 1, layer.value);
  std::uint64_t touched = 0;
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    // Mixes something from each column into one number: the integers by value, each positive
    // measurement as 1, and the extras by length.
    touched += static_cast<std::uint64_t>(sqlite3_column_int64(stmt, 0) + sqlite3_column_int64(stmt, 1) +
                                          sqlite3_column_int64(stmt, 4));
    for (int c : {2, 3, 5, 6, 7, 8, 9, 10, 11}) touched += sqlite3_column_double(stmt, c) > 0.0 ? 1 : 0;
    // The pointer is null for a NULL column and for an empty blob; both add 0.
    const void* extras = sqlite3_column_blob(stmt, 12);
    touched += extras == nullptr ? 0 : static_cast<std::uint64_t>(sqlite3_column_bytes(stmt, 12));
  }
  sqlite3_finalize(stmt);
  return touched;
}

// The tile at zoom z that holds the point (Web Mercator).
inline TileAddress tile_at(double lat, double lon, std::uint8_t z) {
  const double n = std::ldexp(1.0, z);
  const double r = lat * M_PI / 180.0;
  return TileAddress{z, static_cast<std::uint32_t>((lon + 180.0) / 360.0 * n),
                     static_cast<std::uint32_t>((1 - std::asinh(std::tan(r)) / M_PI) / 2 * n)};
}

}  // namespace korv::bench
