// Tile rendering against bare SQLite and bare passes over the columns, on a
// synthetic survey written with the store's row writer: serpentine lines over
// about 3 × 3 km, a background with a few plumes, about 2 % absent values.
// KORV_BENCH_POINTS sets the survey size (default 200,000; the full check
// runs 1,000,000). Prints p50/p95 and ratios measured in the same run.

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app/commands/layers/layer_info.hpp"
#include "app/commands/layers/tiles.hpp"
#include "app/state.hpp"
#include "bench/bare_tile_sql.hpp"
#include "storage/ingest_sink.hpp"
#include "storage/layers.hpp"
#include "storage/project_store.hpp"
#include "tiles/point_index.hpp"
#include "tiles/tile_geometry.hpp"
#include "tiles/tile_select.hpp"

namespace korv {
namespace {

using Clock = std::chrono::steady_clock;
using bench::tile_at;

// Times tile rendering on a generated survey against plain SQLite queries, full column scans and
// memory copies made in the same process. run() writes the rows through the project store, opens a
// second read-only handle on the same database for the references, and gathers each timing in a
// Samples set that report() compares quantile by quantile. Whether the layer record is present in
// the app state decides the source a render reads from, so run() loads it, removes it and puts it
// back between the timings, and the measurements depend on that order.
constexpr double kSiteLat = 47.0;
constexpr double kSiteLon = 8.2;
constexpr double kSiteLatSpan = 0.027;  // about 3 km
constexpr double kSiteLonSpan = 0.040;  // about 3 km at 47°N

// Only an unset variable gives the default: text that does not start with a number parses as 0.
std::size_t point_count() {
  const char* text = std::getenv("KORV_BENCH_POINTS");
  return text ? std::strtoull(text, nullptr, 10) : 200'000;
}

// Line after line, alternating direction; value a background of 2 ppm·m
// with three plumes; every 50th value absent.
SensorPointRecord survey_point(std::size_t i, std::size_t count) {
  const std::size_t lines = 120;
  const std::size_t per_line = std::max<std::size_t>(count / lines, 1);
  const std::size_t line = i / per_line;
  double along = static_cast<double>(i % per_line) / static_cast<double>(per_line);
  if (line % 2 == 1) along = 1.0 - along;
  SensorPointRecord p;
  p.lat = kSiteLat + kSiteLatSpan * static_cast<double>(line % lines) / lines;
  p.lon = kSiteLon + kSiteLonSpan * along;
  double value = 2.0 + 0.1 * std::sin(static_cast<double>(i) * 0.01);
  for (const auto& [plat, plon] : {std::pair{0.3, 0.4}, std::pair{0.7, 0.2}, std::pair{0.5, 0.8}}) {
    const double dl = (p.lat - kSiteLat) / kSiteLatSpan - plat;
    const double dn = along - plon;
    // Offsets are fractions of the site's span. A plume adds 40 at its centre and about 14.7
    // (40/e) at a distance of 0.045, since 0.045² is about 0.002.
    value += 40.0 * std::exp(-(dl * dl + dn * dn) / 0.002);
  }
  if (i % 50 != 7) p.value = value;
  p.altitude = 30.0 + static_cast<double>(i % 13);
  p.alt_ttf = 25.0 + static_cast<double>(i % 11);
  p.ts_ms = 1'700'000'000'000 + static_cast<std::int64_t>(i) * 100;
  return p;
}

double micros(const std::function<void()>& work) {
  const auto start = Clock::now();
  work();
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// Timings of one piece of work in microseconds. at() sorts a copy, so the order of the runs is
// kept, and it takes the nearest rank without interpolating.
struct Samples {
  std::vector<double> us;
  double at(double q) const {
    std::vector<double> s = us;
    std::sort(s.begin(), s.end());
    // Needs at least one sample, as size() - 1 wraps on an empty list. For 15 runs p50 is index 7
    // and p95 is round(13.3) = 13, the second slowest; for 3 runs p95 is simply the slowest.
    return s[static_cast<std::size_t>(std::round(q * static_cast<double>(s.size() - 1)))];
  }
};

// No warm-up run is discarded, so a slow first call counts and can show up in p95.
Samples sample(int runs, const std::function<void()>& work) {
  Samples s;
  for (int i = 0; i < runs; ++i) s.us.push_back(micros(work));
  return s;
}

// Divides like by like, p50 by p50 and p95 by p95; a ratio below 1 means faster than the
// reference. The target is only printed, nothing is checked against it.
void report(const char* what, const Samples& measured, const Samples& reference, const char* target) {
  for (double q : {0.5, 0.95}) {
    const double m = measured.at(q);
    const double r = reference.at(q);
    std::printf("%-34s p%2.0f %10.1f us  reference %10.1f us  ratio %.3f (target %s)\n", what, q * 100, m, r,
                m / r, target);
  }
}

// Edges count as inside. The scan visits every row whatever the box holds, which is what makes it
// the reference for the indexed selection.
std::size_t points_in(const SensorColumns& c, const LayerBbox& box) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < c.size(); ++i) {
    n += box.min_lat <= c.lat[i] && c.lat[i] <= box.max_lat && box.min_lon <= c.lon[i] && c.lon[i] <= box.max_lon;
  }
  return n;
}

// The z14 tile of the site with the most points.
TileAddress fullest_tile(const SensorColumns& columns, std::uint8_t z) {
  // Stays the answer if no tile in the range holds a point.
  TileAddress best = tile_at(kSiteLat, kSiteLon, z);
  std::size_t most = 0;
  // Tile rows count from north to south, so the north-west corner has the smallest x and y and the
  // south-east corner the largest; the loops rely on this.
  const TileAddress a = tile_at(kSiteLat + kSiteLatSpan, kSiteLon, z);
  const TileAddress b = tile_at(kSiteLat, kSiteLon + kSiteLonSpan, z);
  for (std::uint32_t x = a.x; x <= b.x; ++x) {
    for (std::uint32_t y = a.y; y <= b.y; ++y) {
      const std::size_t n = points_in(columns, tile_bbox({z, x, y}));
      // Strictly greater, so the first of several equally full tiles wins.
      if (n > most) most = n, best = {z, x, y};
    }
  }
  return best;
}

// Ends the process on an error, so that a failed render cannot pass for a fast sample.
void render_or_die(AppState& state, LayerId layer, const TileAddress& t) {
  auto rendered = render_tile(state, layer, ColorAttribute::Value, t.z, t.x, t.y);
  if (!rendered) std::fprintf(stderr, "render: %s\n", rendered.error().display().c_str()), std::exit(1);
}

int run() {
  const std::size_t count = point_count();
  // The clock reading in the name keeps separate runs out of each other's folders.
  const auto root = std::filesystem::temp_directory_path() /
                    ("korv-tile-bench-" + std::to_string(Clock::now().time_since_epoch().count()));
  auto state = new_app_state(root / "app");
  auto store = ProjectStore::open(root / "project");
  if (!store) return std::fprintf(stderr, "open: %s\n", store.error().display().c_str()), 1;
  const LayerId layer = *store->create_layer("survey", LayerKind::Sensor);
  {
    // The inner block ends the write before the store is moved into the app state.
    auto write = SourceFileWrite::begin(*store, NewSourceFile{"s.csv", "s.csv", layer, {}, {}}, LayerKind::Sensor);
    for (std::size_t i = 0; i < count; ++i) (void)write->sink().write_sensor_row(survey_point(i, count));
    (void)std::move(*write).commit();
  }
  (void)set_active_project(*state, ActiveProject{root / "project", std::move(*store)});
  // A handle of its own, so that the reference queries bypass the store.
  sqlite3* bare = nullptr;
  sqlite3_open_v2((root / "project" / "project.db").c_str(), &bare, SQLITE_OPEN_READONLY, nullptr);
  std::printf("survey: %zu points\n", count);

  // One-time cost: the load and the index against a bare ordered read.
  const Samples load = sample(3, [&] {
    (void)load_layer_info(*state, layer);
    (void)layer_info_get(*state, layer)->index();
  });
  const Samples bare_read = sample(3, [&] { bench::bare_ordered_read(bare, layer); });
  report("load_layer_info + index", load, bare_read, "<= 1.5");
  // Held until the end of run(): columns refers into it, and it is put back into the state after
  // the removal below.
  const auto record = layer_info_get(*state, layer);
  const SensorColumns& columns = record->columns();
  // Set against the same bare read as the whole load, so the two ratios can be compared directly.
  const Samples build = sample(3, [&] { (void)PointIndex::build(columns); });
  report("of which the index build", build, bare_read, "part of the above");
  std::printf("index bytes per point: %.2f (target <= 8)\n",
              static_cast<double>(record->index().memory_bytes()) / static_cast<double>(count));

  bench::BareTileSql sql(bare, layer);
  const TileAddress z14 = fullest_tile(columns, 14);
  const TileAddress z10 = tile_at(kSiteLat + kSiteLatSpan / 2, kSiteLon + kSiteLonSpan / 2, 10);
  std::printf("z14 tile %u/%u: %zu points; z10 tile: %zu points\n", z14.x, z14.y, points_in(columns, tile_bbox(z14)),
              points_in(columns, tile_bbox(z10)));
  const int runs = 15;
  const double z10_cell = 0.001 * 16;
  const Samples sql14 = sample(runs, [&] { sql.raw_tile(tile_bbox(z14)); });
  const Samples sql10 = sample(runs, [&] { sql.grid_tile(tile_bbox(z10), z10_cell); });
  // These two need the loaded layer record and so come before its removal.
  const Samples mem14 = sample(runs, [&] { render_or_die(*state, layer, z14); });
  const Samples mem10 = sample(runs, [&] { render_or_die(*state, layer, z10); });
  // Without the record, the same two renders now read from the store.
  layer_info_remove(*state, layer);
  const Samples store14 = sample(runs, [&] { render_or_die(*state, layer, z14); });
  const Samples store10 = sample(runs, [&] { render_or_die(*state, layer, z10); });
  report("z14 raw, store source", store14, sql14, "<= 2");
  report("z14 raw, memory source", mem14, sql14, "<= 0.5");
  report("z10 aggregated, store source", store10, sql10, "<= 2");
  report("z10 aggregated, memory source", mem10, sql10, "<= 0.5");

  // What the index saves: a tile of about 1,000 points against one bare pass.
  layer_info_put(*state, layer, record);
  TileAddress small = fullest_tile(columns, 17);
  // Takes the fullest tile of each zoom and stops at the first with at most 1,500 points; if none
  // is that small, the z20 tile is used.
  for (std::uint8_t z = 15; z <= 20; ++z) {
    small = fullest_tile(columns, z);
    if (points_in(columns, tile_bbox(small)) <= 1500) break;
  }
  const LayerBbox small_box = tile_bbox(small);
  std::printf("small tile z%u: %zu points\n", small.z, points_in(columns, small_box));
  const Samples indexed = sample(50, [&] { render_or_die(*state, layer, small); });
  const Samples pass = sample(50, [&] {
    // The volatile store keeps the compiler from dropping a scan whose count nobody uses.
    volatile std::size_t n = points_in(columns, small_box);
    (void)n;
  });
  // The selection alone shows what the index saves; the whole render above adds the rest of the
  // tile's work to it.
  const Samples selected = sample(50, [&] { (void)select_raw_points(*record, ColorAttribute::Value, small_box); });
  report("~1,000-point selection (index)", selected, pass, "<= 0.1");
  report("~1,000-point tile, whole render", indexed, pass, "selection only");

  // The cached path against one copy of the same bytes.
  const TileKey key{"value", layer, z14.z, z14.x, z14.y};
  auto rendered = render_tile(*state, layer, ColorAttribute::Value, z14.z, z14.x, z14.y);
  // Fills the cache for both the direct lookups and the serve_tile calls further down.
  tile_cache_put(*state, key, rendered->bytes);
  std::vector<std::uint8_t> copy(rendered->bytes.size());
  const Samples hit = sample(200, [&] { (void)tile_cache_get(*state, key); });
  // The target buffer is allocated beforehand, so the reference is the copy alone.
  const Samples memcpy_ref = sample(200, [&] { std::memcpy(copy.data(), rendered->bytes.data(), copy.size()); });
  std::printf("cached z14 tile: %zu bytes\n", rendered->bytes.size());
  report("tile_cache_get", hit, memcpy_ref, "p50 <= 3");

  // serve_tile on a hit with the handle: the event is built and emitted.
  FakeShell events;
  const Samples served = sample(200, [&] {
    (void)serve_tile(&events, *state, layer, ColorAttribute::Value, z14.z, z14.x, z14.y);
  });
  std::printf("serve_tile hit with event: p50 %.1f us, p95 %.1f us (target p50 < 1000 us)\n", served.at(0.5),
              served.at(0.95));

  sqlite3_close(bare);
  (void)take_active_project(*state);
  // Takes the error instead of an exception, so a folder that cannot be removed does not fail a
  // finished run.
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
  return 0;
}

}  // namespace
}  // namespace korv

int main() { return korv::run(); }
