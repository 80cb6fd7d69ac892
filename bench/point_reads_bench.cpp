// Point-layer reads against bare SQLite doing the same statements: the whole
// layer into columns, and the z14 tile sequence (count, raw, top 256). Run on
// demand; prints ratios. KORV_BENCH_ROWS sets the layer size (default 1 M).

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_project.hpp"
#include "storage/ingest_sink.hpp"
#include "storage/point_query.hpp"
#include "storage/project_store.hpp"

namespace korv {
namespace {

using Clock = std::chrono::steady_clock;
using bench::survey_row;

// Only an unset variable gives the default; text that does not start with a number is read as 0.
std::size_t row_count() {
  const char* text = std::getenv("KORV_BENCH_ROWS");
  return text ? std::strtoull(text, nullptr, 10) : 1'000'000;
}

double micros_since(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// Takes the samples by value, so sorting leaves the caller's order alone, and picks the nearest
// rank without interpolation. With 50 samples and q = 0.95, 46.55 rounds to index 47. The list
// must not be empty, as the size minus one would wrap.
double percentile(std::vector<double> samples, double q) {
  std::sort(samples.begin(), samples.end());
  return samples[static_cast<std::size_t>(std::round(q * static_cast<double>(samples.size() - 1)))];
}

// Inverts the Web Mercator tile grid. Rows count from the north, so y gives the upper latitude and
// y + 1 the lower. Tile 0/0/0 covers longitudes -180 to 180 and latitudes of about -85.05 to
// 85.05.
LayerBbox tile_box(int z, int x, int y) {
  const double n = std::exp2(z);
  auto lat = [n](double row) { return std::atan(std::sinh(M_PI * (1 - 2 * row / n))) * 180.0 / M_PI; };
  return {lat(y + 1), lat(y), x / n * 360.0 - 180.0, (x + 1) / n * 360.0 - 180.0};
}

// The tile builder's sequence through bare SQLite on its own connection.
std::size_t bare_tile(sqlite3* db, LayerId layer, const LayerBbox& box) {
  // The range is half open, and it is what confines the count to one layer, as that statement has
  // no layer parameter.
  const auto range = *layer_entry_id_range(layer);
  // Runs one statement in one of two ways: without the layer it returns the first column of the
  // row, which is the count; with the layer it collects the rows and returns how many there were.
  auto run = [&](const std::string& sql, bool with_layer, std::int64_t extra) {
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr);
    // SQLite numbers parameters from 1. The count binds the range at 1 and 2 and the edges at 3 to
    // 6; binding the layer first shifts them all by one and leaves 8 for `extra`.
    int i = 1;
    if (with_layer) sqlite3_bind_int64(stmt, i++, layer.value);
    sqlite3_bind_int64(stmt, i++, range.begin);
    sqlite3_bind_int64(stmt, i++, range.end);
    // The upper edges are compared with the entries' minima and the lower edges with their maxima,
    // which makes it an overlap test. The order here must follow the placeholders in the SQL.
    for (double edge : {box.max_lat, box.min_lat, box.max_lon, box.min_lon}) sqlite3_bind_double(stmt, i++, edge);
    // At stride 1 the raw statement is built with its stride flag false, so no value is bound for
    // it.
    if (extra > 1) sqlite3_bind_int64(stmt, i, extra);
    std::size_t rows = 0;
    std::int64_t first = 0;
    struct Plain { double lat, lon, value; std::int64_t file; };
    // Rows are kept in a vector and not just stepped over, so that the bare side also pays for
    // building a result.
    std::vector<Plain> out;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      if (!with_layer) first = sqlite3_column_int64(stmt, 0);
      else out.push_back({sqlite3_column_double(stmt, 0), sqlite3_column_double(stmt, 1),
                          sqlite3_column_double(stmt, 2), sqlite3_column_int64(stmt, 3)});
      ++rows;
    }
    sqlite3_finalize(stmt);
    return with_layer ? static_cast<std::int64_t>(out.size()) : first;
  };
  const std::int64_t count = run(
      "SELECT COUNT(*) FROM sensor_rtree AS r WHERE r.id >= ? AND r.id < ? AND r.min_lat <= ? AND "
      "r.max_lat >= ? AND r.min_lon <= ? AND r.max_lon >= ?", false, 0);
  // Integer division keeps the stride at 1 below 40,000 points; 100,000 points give 100000 / 40000
  // + 1 = 3.
  const std::int64_t stride = count / 40000 + 1;
  std::size_t points = static_cast<std::size_t>(
      run(point_query::tile_raw_sql(ColorAttribute::Value, stride > 1), true, stride));
  if (stride > 1) points += static_cast<std::size_t>(run(point_query::tile_top_n_sql(ColorAttribute::Value), true, 256));
  return points;
}

// Follows the same steps as bare_tile. The stride formula, the limit of 256 and the condition for
// the second query must stay equal in both, or the ratio would compare different work.
std::size_t store_tile(const ProjectStore& store, LayerId layer, const LayerBbox& box) {
  const std::int64_t count = *store.count_sensor_points_in_bbox(layer, box);
  const auto stride = static_cast<std::uint32_t>(count / 40000 + 1);
  std::size_t points = store.query_sensor_tile_raw(layer, box, stride, ColorAttribute::Value)->size();
  if (stride > 1) points += store.query_sensor_tile_top_n(layer, box, 256, ColorAttribute::Value)->size();
  return points;
}

int run() {
  const std::size_t count = row_count();
  // The clock's tick count goes into the name to keep the folders of separate runs apart.
  const auto dir = std::filesystem::temp_directory_path() /
                   ("korv-points-bench-" + std::to_string(Clock::now().time_since_epoch().count()));
  auto store = ProjectStore::open(dir);
  if (!store) return std::fprintf(stderr, "open: %s\n", store.error().display().c_str()), 1;
  const LayerId layer = *store->create_layer("survey", LayerKind::Sensor);
  {
    // The block finishes the write before the second connection is opened, so both sides read the
    // committed layer.
    auto write = SourceFileWrite::begin(*store, NewSourceFile{"s.csv", "s.csv", layer, {}, {}}, LayerKind::Sensor);
    for (std::size_t i = 0; i < count; ++i) (void)write->sink().write_sensor_row(survey_row(i, count));
    (void)std::move(*write).commit();
  }
  sqlite3* bare = nullptr;
  // A separate read-only connection to the store's own database file, so both sides read the same
  // data.
  sqlite3_open_v2((dir / "project.db").c_str(), &bare, SQLITE_OPEN_READONLY, nullptr);

  // Whole layer into columns.
  auto start = Clock::now();
  auto columns = store->read_sensor_columns(layer);
  const double store_us = micros_since(start);
  start = Clock::now();
  {
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(bare, "SELECT lat, lon, file_idx, value, altitude, alt_ttf, ts_ms, pitch, roll, "
                             "heading, ground_speed FROM sensor_point WHERE layer_id = ? ORDER BY idx",
                       -1, &stmt, nullptr);
    sqlite3_bind_int64(stmt, 1, layer.value);
    // Summing makes use of each column that is read, and the test after the loop keeps the sum
    // from being an unused value. SQLite returns 0.0 for a NULL read as a double.
    double sink = 0;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      // The bound 11 is the number of columns in the SELECT above; the two must change together.
      for (int c = 0; c < 11; ++c) sink += sqlite3_column_double(stmt, c);
    }
    sqlite3_finalize(stmt);
    if (sink == 0.5) std::puts("");
  }
  const double bare_us = micros_since(start);
  const double rows = static_cast<double>(count);
  std::printf("read_sensor_columns: %.3f us/row, bare %.3f us/row, ratio %.2f (target <= 1.3), %.1f bytes/point\n",
              store_us / rows, bare_us / rows, store_us / bare_us,
              static_cast<double>(columns->capacity_bytes()) / rows);

  // Every z14 tile of the survey, at least 50 samples.
  const int z = 14;
  const double n = std::exp2(z);
  // Tile columns for longitudes 7.0 to 7.05: 187 / 360 * 16384 is 8510.6 and 187.05 / 360 * 16384
  // is 8512.9, so x runs from 8510 to 8512.
  const int x0 = static_cast<int>((7.0 + 180.0) / 360.0 * n), x1 = static_cast<int>((7.05 + 180.0) / 360.0 * n);
  auto tile_y = [n](double lat) {
    const double r = lat * M_PI / 180.0;
    return static_cast<int>((1 - std::asinh(std::tan(r)) / M_PI) / 2 * n);
  };
  // Row numbers grow southward, so the northern latitude gives the first row.
  const int y0 = tile_y(51.05), y1 = tile_y(51.0);
  std::vector<double> store_samples, bare_samples;
  // The size is tested only between full passes, so each tile is sampled equally often and the
  // total may go past 50.
  while (store_samples.size() < 50) {
    for (int x = x0; x <= x1; ++x) {
      for (int y = y0; y <= y1; ++y) {
        const LayerBbox box = tile_box(z, x, y);
        // Both sides read the same box in turn, so a slow spell of the machine tends to fall on
        // both and not on one list alone.
        start = Clock::now();
        store_tile(*store, layer, box);
        store_samples.push_back(micros_since(start));
        start = Clock::now();
        bare_tile(bare, layer, box);
        bare_samples.push_back(micros_since(start));
      }
    }
  }
  // Each side is ranked on its own, so the two p95 values may come from different tiles.
  for (double q : {0.5, 0.95}) {
    const double s = percentile(store_samples, q), b = percentile(bare_samples, q);
    std::printf("z14 tile p%.0f: %.0f us, bare %.0f us, ratio %.2f (target <= 1.3)\n", q * 100, s, b, s / b);
  }
  sqlite3_close(bare);
  // Assigning an error destroys the open store. This and the close above release the database
  // before its folder is deleted.
  store = std::unexpected(CoreError::cancelled());
  std::error_code ignored;
  // With the error code passed in, a failed removal is ignored instead of throwing after the
  // results are printed.
  std::filesystem::remove_all(dir, ignored);
  return 0;
}

}  // namespace
}  // namespace korv

int main() { return korv::run(); }
