// Track segmentation of a survey of 4 flights, each 40 lines of 500 m with
// half-circle turns and transits, 10 Hz at 2 m/s with 1 cm of GNSS noise
// (500,000 points), against the plain form of the same algorithm (the
// pattern list sorted in full before every segment, linear run searches).
// Both must give identical labels. KORV_BENCH_POINTS sets the survey's size.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "algorithms/tests/track_segmentation_reference.hpp"
#include "algorithms/track_segmentation/segment_tracks.hpp"
#include "bench/ratio_reporter.hpp"
#include "testsupport/flight.hpp"

namespace {

using namespace korv;

// Times segment_tracks against a reference form of the same segmentation on a generated survey.
// survey() builds the flights once, and the benchmarks, the label check and the per-flight figures
// all share them. main() first compares the labels of the two forms and stops if they differ,
// since a speed-up would then mean nothing; after that it runs the benchmarks, looks their times
// up by name in the reporter and prints the ratio.
constexpr std::size_t kFlights = 4;

std::size_t point_count() {
  const char* text = std::getenv("KORV_BENCH_POINTS");
  return text != nullptr ? std::strtoull(text, nullptr, 10) : 500'000;
}

const std::vector<std::vector<SensorPointRecord>>& survey() {
  // Built on the first call and kept. main() makes that call before the benchmarks start, which
  // keeps the generation out of the timings.
  static const std::vector<std::vector<SensorPointRecord>> flights = [] {
    std::vector<std::vector<SensorPointRecord>> out;
    const std::size_t per_flight = point_count() / kFlights;
    for (std::size_t f = 0; f < kFlights; ++f) {
      // Origin, seed and start differ from flight to flight, so the four are not copies of one
      // another.
      testing::Flight flight({.origin_lat = 51.0 + 0.01 * static_cast<double>(f),
                              .speed_ms = 2.0,
                              .rate_hz = 10.0,
                              .jitter_m = 0.01,
                              .seed = 100 + f});
      flight.start_at(0, 0, 15.0 + 20.0 * static_cast<double>(f))
          .transit(1500.0)
          .corner(90.0)
          .lawnmower({.lines = 40, .line_length_m = 500.0, .spacing_m = 25.0})
          .corner(90.0)
          .transit(3000.0);
      std::vector<SensorPointRecord> points = flight.points();
      // Only shortens. At 0.2 m a point the lines give 100,000 points, the transits 22,500 and the
      // turns about 7,700, so the default share of 125,000 cuts into the last transit.
      if (points.size() > per_flight) points.resize(per_flight);
      out.push_back(std::move(points));
    }
    return out;
  }();
  return flights;
}

void BM_SegmentTracks(benchmark::State& state) {
  for (auto _ : state) {
    for (const auto& flight : survey()) benchmark::DoNotOptimize(segment_tracks(flight, {}));
  }
}

void BM_SegmentTracksPlain(benchmark::State& state) {
  for (auto _ : state) {
    for (const auto& flight : survey())
      benchmark::DoNotOptimize(reference::segment_tracks(flight, {}));
  }
}

// The iteration count and the real-time setting become part of the benchmark's name, which main()
// uses to find the time: a change here needs the same change there.
BENCHMARK(BM_SegmentTracks)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_SegmentTracksPlain)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// Kept segments, candidate patterns and the time per kept segment of each
// flight; a segment no pattern takes is tried on every candidate.
void print_flights() {
  for (std::size_t f = 0; f < kFlights; ++f) {
    const auto& points = survey()[f];
    // Repeats the preparation with default parameters, outside the timing, just to count the kept
    // segments and candidate patterns.
    const std::vector<PlanePoint> plane = project_to_plane(points);
    TrackDetectionState detection;
    for (const std::size_t index : decimate(plane, TrackSegmentationParams{}.decimation_step_m)) {
      detection.points.push_back(plane[index]);
    }
    detect_scan_lines(detection, {});
    // Kept points bound one segment fewer; at least one point must be left, or this wraps.
    const std::size_t segments = detection.points.size() - 1;
    const auto start = std::chrono::steady_clock::now();
    // The timing covers the whole call, projection and decimation included, so the time per
    // segment is an overall average.
    const TrackSegmentationOutcome outcome = segment_tracks(points, {});
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf(
        "flight %zu: %zu points, S = %zu kept segments, P = %zu candidate patterns, %u patterns, "
        "%u "
        "lines, %u unclassified, %.3f s, %.2f us per kept segment\n",
        f, points.size(), segments, detection.patterns.size(), outcome.pattern_count,
        outcome.scan_line_count, outcome.unclassified_count, seconds, seconds / segments * 1e6);
  }
}

bool same_labels() {
  for (const auto& flight : survey()) {
    if (segment_tracks(flight, {}) != reference::segment_tracks(flight, {})) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  survey();
  if (!same_labels()) {
    std::fprintf(stderr, "track_bench: the two forms label the survey differently\n");
    return 1;
  }
  std::printf("labels identical to the plain form on %zu points\n", point_count());
  bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  const double ours = reporter.time("BM_SegmentTracks/iterations:3/real_time");
  const double plain = reporter.time("BM_SegmentTracksPlain/iterations:1/real_time");
  // Both times must be positive, which also rules out a division by zero.
  if (ours > 0 && plain > 0) {
    std::printf("segment_tracks: %.0f ms; plain form %.0f ms; %.1fx faster (target >= 5)\n", ours,
                plain, plain / ours);
  }
  print_flights();
  return 0;
}
