// Wind estimation over a day of flights: 10 Hz logs with attitude, back to
// back with short gaps (1 M rows by default), so the first window, as long as
// the whole span, has fewer samples than its length and the second (half of
// it) gives over a thousand windows. Prints BENCH lines against references
// measured in the same run:
//   - the run end to end against the ordered read of the same layer alone;
//   - the one-second aggregation against a stable sort of the (second, row)
//     pairs of the same rows.
//   wind_bench [--rows N]

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "algorithms/tests/wind_flight.hpp"
#include "algorithms/wind.hpp"
#include "app/commands/analysis/wind_estimation.hpp"
#include "app/state.hpp"
#include "bench/suite_report.hpp"
#include "storage/ingest_sink.hpp"
#include "storage/project_store.hpp"
#include "storage/testing/record_reads.hpp"

namespace korv::bench {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "wind_bench: %s\n", what.c_str());
  std::exit(1);
}

double median_seconds(int runs, const std::function<void()>& work) {
  std::vector<double> seconds;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    work();
    seconds.push_back(std::chrono::duration<double>(Clock::now() - start).count());
  }
  std::sort(seconds.begin(), seconds.end());
  return seconds[seconds.size() / 2];
}

// Ten flights, each followed by 300 s on the ground without a log.
std::vector<SensorPointRecord> day_of_flights(std::uint64_t rows) {
  constexpr int kFlights = 10;
  std::vector<SensorPointRecord> out;
  out.reserve(rows);
  std::int64_t start_ms = 1'709'640'000'000;
  for (int flight = 0; flight < kFlights; ++flight) {
    testing::WindFlightSpec spec;
    spec.duration_s = static_cast<double>(rows / kFlights) / spec.rate_hz;
    spec.start_ms = start_ms;
    spec.lon0 = 7.0 + 0.05 * flight;
    for (SensorPointRecord& row : testing::wind_flight(spec)) out.push_back(row);
    start_ms = *out.back().ts_ms + 300'000;
  }
  return out;
}

int run(std::uint64_t row_count) {
  const fs::path dir = fs::temp_directory_path() / ("korv-wind-bench-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  const std::vector<SensorPointRecord> rows = day_of_flights(row_count);
  LayerId layer{0};
  {
    auto store = ProjectStore::open(dir);
    if (!store) die("open project: " + store.error().display());
    auto created = store->create_layer("flights", LayerKind::Sensor);
    if (!created) die("create layer: " + created.error().display());
    layer = *created;
    const NewSourceFile file{"/data/flights.csv", "flights.csv", layer, std::nullopt, std::nullopt};
    auto write = SourceFileWrite::begin(*store, file, LayerKind::Sensor);
    if (!write) die("begin: " + write.error().display());
    for (const SensorPointRecord& row : rows) {
      if (!write->sink().write_sensor_row(row)) die("write_sensor_row");
    }
    if (!std::move(*write).commit()) die("commit");
  }

  auto state = new_app_state(dir / "app-data");
  auto store = ProjectStore::open(dir);
  if (!store || !set_active_project(*state, ActiveProject{dir, std::move(*store)})) die("activate project");

  std::vector<Metric> metrics;
  const double read_s = median_seconds(3, [&] {
    auto project = lock_open_project(*state);
    if (!project) die("lock");
    auto box = project->store().sensor_layer_bbox(layer);
    auto read = read_sensor_points_in_bbox_by_idx(project->store(), layer, **box);
    if (!read || read->size() != rows.size()) die("ordered read");
  });
  std::uint32_t attempts = 0, windows = 0;
  int name = 0;
  const double run_s = median_seconds(3, [&] {
    auto result = run_wind_estimation(*state, layer, "wind " + std::to_string(name++), {});
    if (!result) die("run: " + result.error().display());
    attempts = result->attempts;
    windows = result->window_count;
  });
  std::printf("run: %u attempts, %u windows of the last\n", attempts, windows);
  metrics.push_back({"wind_run_vs_ordered_read", run_s, "s", read_s / run_s, Basis::Time,
                     "ordered read (<=1.5x)", "0.67", read_s / run_s >= 1.0 / 1.5});

  const double aggregate_s = median_seconds(5, [&] {
    if (aggregate_wind_seconds(rows).empty()) die("aggregate");
  });
  const double sort_s = median_seconds(5, [&] {
    std::vector<std::pair<std::int64_t, std::size_t>> pairs;
    pairs.reserve(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const std::int64_t ts = *rows[i].ts_ms;
      pairs.emplace_back(ts / 1000 - (ts % 1000 < 0 ? 1 : 0), i);
    }
    std::stable_sort(pairs.begin(), pairs.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    if (pairs.empty()) die("sort");
  });
  metrics.push_back({"wind_seconds_vs_stable_sort", aggregate_s, "s", sort_s / aggregate_s, Basis::Time,
                     "stable sort of pairs (<=2x)", "0.5", sort_s / aggregate_s >= 0.5});

  (void)take_active_project(*state);
  fs::remove_all(dir);
  print_table(metrics);
  print_lines(metrics);
  return 0;
}

}  // namespace
}  // namespace korv::bench

int main(int argc, char** argv) {
  std::uint64_t rows = 1'000'000;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--rows") == 0) rows = std::strtoull(argv[i + 1], nullptr, 10);
  }
  return korv::bench::run(rows);
}
