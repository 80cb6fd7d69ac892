// The plume flow rate over a large survey: build_flux_planes with the grid
// against a sort of the layer's values (the background needs an order
// statistic anyway), the plain scan beside it (results must be identical),
// and the whole run with five shapes against the ordered read of the layer.
// KORV_BENCH_POINTS sets the survey's size (1 000 000).

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <random>
#include <vector>

#include "algorithms/plume/flux_planes.hpp"
#include "algorithms/tests/flux_scan.hpp"
#include "app/commands/analysis/plume_run.hpp"
#include "app/commands/layers/plumes.hpp"
#include "bench/bench_project.hpp"
#include "bench/suite_report.hpp"
#include "storage/ingest_sink.hpp"
#include "storage/project_store.hpp"
#include "storage/wind_samples.hpp"
#include "storage/testing/record_reads.hpp"
#include "testsupport/testsupport.hpp"

namespace korv::bench {
namespace {

// Origin of the local metre grid that `at` converts from; the wind sample is stored at this same
// position.
constexpr double kLat0 = 47.0;
constexpr double kLon0 = 8.0;
// The factor turns degrees into radians. At 47 degrees the cosine is about 0.682.
const double kCos0 = std::cos(kLat0 * 0.017453292519943295);

// Metres east and north of the origin become longitude (x) and latitude (y). Dividing by the
// cosine makes up for the shorter degree of longitude: 100 m east spans about 1.47 times as many
// degrees as 100 m north.
RingPoint at(double x, double y) { return {kLon0 + x * kDegreesPerMetre / kCos0, kLat0 + y * kDegreesPerMetre}; }

std::vector<SensorPointRecord> survey(std::size_t count) {
  // The fixed seed gives the same rows on each run of one build, so timings can be compared
  // between runs.
  std::mt19937 random(5);
  std::uniform_real_distribution<double> spread(-300.0, 300.0);
  std::vector<SensorPointRecord> rows(count);
  for (SensorPointRecord& row : rows) {
    const double x = spread(random), y = spread(random);
    const RingPoint p = at(x, y);
    row.lon = p.x;
    row.lat = p.y;
    // The values form a ridge along y = 0 over a background of 2, whatever x is: 1002 on the axis,
    // about 137 at 20 m from it, and practically 2 at 100 m.
    row.value = 2.0 + 1000.0 * std::exp(-y * y / 200.0);
  }
  return rows;
}

// A closed, counterclockwise ring centred on the axis y = 0, with the first corner repeated at the
// end. square(0, 200) runs from -100 to 100 m both ways.
std::vector<RingPoint> square(double cx, double side) {
  const double h = side / 2;
  return {at(cx - h, -h), at(cx + h, -h), at(cx + h, h), at(cx - h, h), at(cx - h, -h)};
}

// Whatever the work returns is ignored, so a caller that needs the result stores it through a
// capture.
template <class Work>
double seconds(Work&& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The work is called once per round, so it must leave its inputs fit for another call. With 3
// rounds the result is the middle time; at least one round is needed for an element to exist.
template <class Work>
double median_seconds(int rounds, Work&& work) {
  std::vector<double> times;
  for (int round = 0; round < rounds; ++round) times.push_back(seconds(work));
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

Metric ratio_metric(std::string name, double ours, double reference, std::string reference_name, double limit) {
  Metric m{std::move(name), ours * 1000.0, "ms", ours / reference, Basis::None, std::move(reference_name), "", true};
  char target[32];
  std::snprintf(target, sizeof target, "<=%.1fx", limit);
  m.target = target;
  m.met = m.ratio <= limit;
  return m;
}

}  // namespace
}  // namespace korv::bench

int main() {
  using namespace korv;
  using namespace korv::bench;
  const std::size_t count = env_count("KORV_BENCH_POINTS", 1'000'000);
  const std::vector<SensorPointRecord> rows = survey(count);
  // The values are given by position, so they depend on the field order of FluxPlaneSettings. The
  // grid and the scan share them, as their outputs must match.
  const FluxPlaneSettings settings{10, 15.0, 1.0, 0.05, 0.5, 5, 10.0};
  const std::vector<RingPoint> ring = square(0.0, 200.0);
  std::vector<Metric> metrics;

  // The values are copied afresh in each round, because a second sort of the same vector would
  // meet sorted input. The reference therefore includes the allocation and the copy.
  const double sort_time = median_seconds(3, [&] {
    std::vector<double> values;
    values.reserve(rows.size());
    for (const auto& row : rows) values.push_back(*row.value);
    std::sort(values.begin(), values.end());
  });
  std::expected<FluxPlanesResult, FluxPlaneError> by_grid;
  const double grid_time = median_seconds(3, [&] { by_grid = build_flux_planes(rows, ring, 270.0, 3.0, settings); });
  std::expected<FluxPlanesResult, FluxPlaneError> by_scan;
  // The scan runs once, as its time is only printed and no limit depends on it. Preparing the
  // samples is inside the timed part.
  const double scan_time = seconds([&] {
    const FluxSamples samples = FluxSamples::from_rows(rows, settings.background_quantile);
    by_scan = build_flux_planes(samples, testing::ScanNearest(samples), ring, 270.0, 3.0, settings);
  });
  // Both results must hold a value before they can be dumped, so the order of these tests matters.
  // A mismatch ends the program before any metric is printed, since a fast but different result is
  // worth nothing.
  if (!by_grid || !by_scan || testing::flux_dump(*by_grid) != testing::flux_dump(*by_scan)) {
    std::fprintf(stderr, "plume_bench: the grid and the scan disagree\n");
    return 1;
  }
  std::printf("flux planes identical to the scan on %zu rows; scan %.0f ms\n", count, scan_time * 1000.0);
  metrics.push_back(ratio_metric("build_flux_planes", grid_time, sort_time, "std::sort of the values", 3.0));

  // The whole run over a stored layer.
  testing::TempDir app_data, folder;
  {
    // This store lives only inside the block, so it is closed before the same folder is opened
    // again for the app state.
    ProjectStore store = open_or_die(folder.path());
    // The code below names the sensor, wind and plume layers as 1, 2 and 3, so it relies on their
    // being created in this order in a new store.
    const LayerId sensor = *store.create_layer("S", LayerKind::Sensor);
    const LayerId wind = *store.create_layer("W", LayerKind::Wind);
    const LayerId plumes = *store.create_layer("P", LayerKind::Plumes);
    auto write = SourceFileWrite::begin(store, {"/s.csv", "s.csv", sensor, {}, {}}, LayerKind::Sensor);
    for (const auto& row : rows) (void)write->sink().write_sensor_row(row);
    (void)std::move(*write).commit();
    WindSampleRecord sample;
    sample.lat = kLat0;
    sample.lon = kLon0;
    // Speed and direction repeat the 3.0 and 270.0 passed to the direct builds above.
    sample.speed_ms = 3.0;
    sample.direction_deg = 270.0;
    (void)store.insert_single_row_file({"/w.csv", "w.csv", wind, {}, {}}, sample);
    // The centres are -100, -50, 0, 50 and 100 m, so the 200 m squares overlap and together span
    // -200 to 200 m, inside the survey's 300 m.
    for (int shape = 0; shape < 5; ++shape) {
      std::vector<Vertex> vertices;
      for (const RingPoint& p : square(-100.0 + shape * 50.0, 200.0)) vertices.push_back({p.x, p.y});
      // The ring from `square` repeats its first corner; dropping the last point leaves four
      // distinct vertices.
      vertices.pop_back();
      (void)store.add_drawn_plume(plumes, *plume_vertices_to_wkb("shape", vertices));
    }
    (void)sensor, (void)wind;
  }
  auto state = new_app_state(app_data.path());
  if (!set_active_project(*state, ActiveProject{folder.path(), open_or_die(folder.path())})) return 1;
  // The lock is taken inside the timed work and released at the end of each round, so this thread
  // no longer holds it when run_plume_q starts.
  const double read_time = median_seconds(3, [&] {
    auto open = lock_open_project(*state);
    const auto box = open->store().sensor_layer_bbox(LayerId{1});
    (void)read_sensor_points_in_bbox_by_idx(open->store(), LayerId{1}, **box);
  });
  const double run_time = median_seconds(3, [&] {
    auto result = run_plume_q(*state, {LayerId{1}, LayerId{2}, LayerId{3}, std::nullopt});
    if (!result) std::fprintf(stderr, "plume_bench: %s\n", result.error().display().c_str());
  });
  // The run has to read the layer too, so the limit leaves half a read's time for the rest: with a
  // read of 2 s, the run may take 3 s.
  metrics.push_back(ratio_metric("run_plume_q 5 shapes", run_time, read_time, "ordered read of the layer", 1.5));
  print_table(metrics);
  print_lines(metrics);
  return 0;
}
