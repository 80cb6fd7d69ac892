// The routes of a batch of R*Tree entries, timed against each other:
// KORV_BENCH_ROWS new survey points (default 1000000) into trees already
// holding 0, 1 and 5 times as many, each route from the same starting tree
// and rolled back after. The figures behind choose_rtree_write.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/bench_folder.hpp"
#include "storage/project_store.hpp"
#include "storage/rtree_pack.hpp"

namespace korv {
namespace {

std::size_t row_count() {
  const char* text = std::getenv("KORV_BENCH_ROWS");
  return text ? std::strtoull(text, nullptr, 10) : 1'000'000;
}

// Survey lines back and forth, as the ingest benchmarks write them.
std::vector<RtreeEntry> survey_entries(std::int64_t layer, std::size_t count) {
  std::vector<RtreeEntry> entries;
  entries.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const double lat = 51.0 + static_cast<double>(i / 2000) * 2e-4;
    const double lon = 7.0 + static_cast<double>(i % 2000) * 1e-5;
    entries.push_back(rtree_entry(rtree_entry_id(LayerId{layer}, i), lat, lat, lon, lon));
  }
  return entries;
}

double seconds_of(sqlite::Connection& connection, std::size_t rows, RtreeWrite route) {
  (void)connection.execute("BEGIN");
  const auto start = std::chrono::steady_clock::now();
  auto added = add_rtree_entries(connection, RowTable::SensorPoint, survey_entries(2, rows), route);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  (void)connection.execute("ROLLBACK");
  if (!added) {
    std::fprintf(stderr, "rtree_bench: %s\n", added.error().display().c_str());
    std::exit(1);
  }
  return seconds;
}

}  // namespace
}  // namespace korv

int main() {
  using namespace korv;
  const std::size_t rows = row_count();
  for (const std::size_t times : {0u, 1u, 5u}) {
    bench::BenchFolder folder("rtree-bench");
    auto store = ProjectStore::open(folder.path());
    if (!store) return 1;
    auto locked = store->lock_connection();
    sqlite::Connection& connection = locked->connection();
    // The page cache an ingest sets.
    (void)connection.execute("PRAGMA cache_size = -65536");
    if (times > 0) {
      (void)connection.execute("BEGIN");
      auto base = add_rtree_entries(connection, RowTable::SensorPoint,
                                    survey_entries(1, rows * times), RtreeWrite::Packed);
      (void)connection.execute("COMMIT");
      if (!base) return 1;
    }
    const double per_row = seconds_of(connection, rows, RtreeWrite::PerRow);
    const double packed = seconds_of(connection, rows, RtreeWrite::Packed);
    // Into an empty tree there is no root to join under: it packs.
    const double joined = seconds_of(connection, rows, RtreeWrite::Joined);
    const char* chosen[] = {"per_row", "packed", "joined"};
    std::printf(
        "BENCH rtree_%zu_into_%zu per_row=%.2fs (%.2f us/new) packed=%.2fs (%.2f us/entry of the "
        "tree) joined=%.2fs (%.2f us/new) ratio=%.2f chosen=%s\n",
        rows, rows * times, per_row, per_row * 1e6 / static_cast<double>(rows), packed,
        packed * 1e6 / static_cast<double>(rows * (times + 1)), joined,
        joined * 1e6 / static_cast<double>(rows), per_row / packed,
        chosen[static_cast<int>(choose_rtree_write(rows * times, rows))]);
    std::fflush(stdout);
  }
  return 0;
}
