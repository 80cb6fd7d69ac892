// Sensor quality control on a stored survey of 4 flights from the survey
// generator (250,000 rows each with attitude and TTF, 1 cm of GNSS noise so
// that segmentation finds its survey lines), against the ordered read of
// the same layer alone. Then the concave hull of 10^5 and 10^6 classified
// survey points against Boost.Geometry's convex hull of the same points,
// and how its time per point grows between the two sizes.
// KORV_BENCH_POINTS sets the survey's size.

#include <boost/geometry.hpp>
#include <boost/geometry/geometries/multi_point.hpp>
#include <boost/geometry/geometries/point_xy.hpp>
#include <boost/geometry/geometries/polygon.hpp>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <numbers>
#include <stdexcept>
#include <vector>

#include "algorithms/geometry.hpp"
#include "algorithms/track_segmentation/segment_tracks.hpp"
#include "app/commands/ingest/ingest_csv.hpp"
#include "app/commands/analysis/qc.hpp"
#include "app/state.hpp"
#include "bench/bench_app.hpp"
#include "bench/bench_folder.hpp"
#include "bench/bench_project.hpp"
#include "bench/gen/survey_gen.hpp"
#include "bench/silent_shell.hpp"
#include "ingest/template_listing.hpp"
#include "storage/testing/record_reads.hpp"

namespace korv {
namespace {

namespace bg = boost::geometry;
using BgPoint = bg::model::d2::point_xy<double>;

// Sets how many files the points are divided into, and also the modulus that maps file numbers
// back to flights below.
constexpr std::size_t kFlights = 4;
// An odd number, so that the median is a time that was really measured.
constexpr int kRounds = 3;

// The flights' points on survey lines, in metres around their mean.
std::vector<PlanePoint> classified_points(const std::vector<std::vector<SensorPointRecord>>& flights) {
  // A first pass over all flights finds the common mean, so that the second can place every flight
  // in the same plane.
  double lat0 = 0.0, lon0 = 0.0;
  std::size_t count = 0;
  for (const auto& flight : flights) {
    for (const SensorPointRecord& row : flight) lat0 += row.lat, lon0 += row.lon, ++count;
  }
  lat0 /= static_cast<double>(count);
  lon0 /= static_cast<double>(count);
  const double cos_lat0 = std::cos(lat0 * std::numbers::pi / 180.0);
  std::vector<PlanePoint> points;
  for (const auto& flight : flights) {
    // Each flight is segmented by itself. Label k belongs to row k, so the rows must keep their
    // order between this call and the loop below.
    const TrackSegmentationOutcome outcome = segment_tracks(flight, TrackSegmentationParams{});
    for (std::size_t k = 0; k < flight.size(); ++k) {
      if (!outcome.labels[k].pattern_id) continue;
      // One degree of latitude counts as 111,320 m, so 0.001 degrees is 111.32 m; longitude is
      // shortened by the cosine of the mean latitude.
      points.push_back({(flight[k].lon - lon0) * 111320.0 * cos_lat0, (flight[k].lat - lat0) * 111320.0});
    }
  }
  return points;
}

// `n` points: the survey's, repeated side by side when it has fewer.
std::vector<PlanePoint> take(const std::vector<PlanePoint>& survey, std::size_t n) {
  // Needs at least one survey point, both for this start value and for the division by the size
  // below.
  double min_x = survey.front().x, max_x = survey.front().x;
  for (const PlanePoint& p : survey) min_x = std::min(min_x, p.x), max_x = std::max(max_x, p.x);
  // The extra 100 m keep a gap between neighbouring copies, so they do not overlap.
  const double width = max_x - min_x + 100.0;
  std::vector<PlanePoint> points;
  // The remainder picks the point and the quotient the copy. With 400,000 survey points, k =
  // 900,000 is point 100,000 of copy 2, moved by two widths. A larger survey is simply cut after
  // its first n points.
  for (std::size_t k = 0; points.size() < n; ++k) {
    const PlanePoint p = survey[k % survey.size()];
    points.push_back({p.x + width * static_cast<double>(k / survey.size()), p.y});
  }
  return points;
}

// Median seconds over the rounds, for both hulls of one point set.
struct HullTimes {
  double concave_s = 0.0;
  double convex_s = 0.0;
};

// The Boost copy of the points is made before the rounds, so neither timed part includes the
// conversion.
HullTimes time_hulls(const std::vector<PlanePoint>& points) {
  bg::model::multi_point<BgPoint> multi;
  for (const PlanePoint& p : points) multi.push_back({p.x, p.y});
  std::vector<double> concave_s, convex_s;
  for (int round = 0; round < kRounds; ++round) {
    concave_s.push_back(bench::seconds([&] {
      // A hull this small would be no real result, so it throws and its short time is not
      // reported.
      if (concave_hull(points, 5.0).size() < 4) throw std::runtime_error("degenerate hull");
    }));
    convex_s.push_back(bench::seconds([&] {
      bg::model::polygon<BgPoint> hull;
      bg::convex_hull(multi, hull);
    }));
  }
  return {bench::median(concave_s), bench::median(convex_s)};
}

int run() {
  const std::size_t points = bench::env_count("KORV_BENCH_POINTS", 1'000'000);
  const bench::BenchFolder folder("qc-bench");
  const std::filesystem::path& dir = folder.path();
  std::filesystem::create_directories(dir / "csv");
  auto state = new_app_state(dir / "app-data");
  // Declared outside the block because the layer's id is needed long after the store has been
  // moved into the app state.
  LayerId layer{0};
  {
    ProjectStore store = bench::open_or_die(dir / "project");
    layer = *store.create_layer("survey", LayerKind::Sensor);
    bench::activate_or_die(*state, dir / "project", std::move(store));
  }
  const auto shell = std::make_shared<bench::SilentShell>();
  // The files written below are read with this first built-in template, so the generator's columns
  // have to fit it.
  const std::string falcon = builtin_templates()->front().name;
  for (std::size_t f = 0; f < kFlights; ++f) {
    const auto csv = dir / "csv" / ("flight" + std::to_string(f) + ".csv");
    // Each flight gets its own seed, 11 to 14, so the flights differ from one another but repeat
    // from run to run. The default million is divided into 250,000 rows per file.
    if (!gen::write_sensor_csv(csv, {points / kFlights, 11 + f, 0.01})) throw std::runtime_error("gen");
    // Files go in one after another in flight order, which the split by file number below relies
    // on. The callback does nothing.
    auto ingested = ingest_csv_job(shell, state, {layer, csv.string(), falcon, false},
                                   [](const std::shared_ptr<Shell>&, const std::shared_ptr<AppState>&, LayerId) {});
    if (!ingested) throw std::runtime_error(ingested.error().display());
  }
  const auto with_store = [&](auto&& work) { return bench::with_open_store(*state, work); };

  std::vector<PointWithFile> rows;
  std::vector<double> read_s;
  for (int round = 0; round < kRounds; ++round) {
    // Emptied before the timer starts, so freeing the previous round's rows is not counted and two
    // full copies are never held at once.
    rows = {};
    read_s.push_back(bench::seconds([&] {
      rows = with_store([&](const ProjectStore& store) {
        const auto box = store.sensor_layer_bbox(layer);
        return *read_sensor_points_in_bbox_with_file_by_idx(store, layer, **box);
      });
    }));
  }
  std::vector<std::vector<SensorPointRecord>> flights(kFlights);
  // File numbers start at 1 in this project, so files 1 to 4 go to flights 0 to 3. The records are
  // moved out, which is why `rows` is emptied right after.
  for (auto& [row, file] : rows) flights[(file - 1) % kFlights].push_back(std::move(row));
  rows = {};

  std::vector<double> qc_s;
  std::string summary;
  for (int round = 0; round < kRounds; ++round) {
    qc_s.push_back(bench::seconds([&] {
      auto result = run_sensor_qc(*state, layer.value);
      if (!result) throw std::runtime_error(result.error().display());
      // The check is picked by its place in the list and printed as the start position, so a
      // change in the order of the checks would change what is shown.
      summary = result->checks[2].observation;
    }));
  }
  std::printf("read %.3f s, QC %.3f s; start position: %s\n", bench::median(read_s), bench::median(qc_s),
              summary.c_str());
  std::printf("ratio QC / read = %.2f (limit 3)\n", bench::median(qc_s) / bench::median(read_s));

  const std::vector<PlanePoint> survey = classified_points(flights);
  // The flights are no longer needed once the plane points exist, so their memory is given back
  // before the hulls are timed.
  flights = {};
  const HullTimes small = time_hulls(take(survey, 100'000));
  const HullTimes large = time_hulls(take(survey, 1'000'000));
  std::printf("concave hull 1e5 %.3f s, convex 1e5 %.3f s; concave 1e6 %.3f s, convex 1e6 %.3f s\n",
              small.concave_s, small.convex_s, large.concave_s, large.convex_s);
  std::printf("ratio concave / convex at 1e5 = %.2f (limit 15)\n", small.concave_s / small.convex_s);
  std::printf("ratio concave / convex at 1e6 = %.2f (limit 15)\n", large.concave_s / large.convex_s);
  // A time that grows in step with the points gives 1. For example, 0.2 s for 1e5 points and 2.4 s
  // for 1e6 give 2.4 us / 2.0 us = 1.2, within the limit.
  std::printf("ratio time per point 1e6 / 1e5 = %.2f (limit 1.5)\n",
              (large.concave_s / 1e6) / (small.concave_s / 1e5));
  (void)take_active_project(*state);
  return 0;
}

}  // namespace
}  // namespace korv

int main() { return korv::bench::run_reporting("qc_bench", korv::run); }
