// The library's detection and selection against their plain form over
// generated flights: the same labels, counts and detection state.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "algorithms/tests/track_segmentation_reference.hpp"
#include "algorithms/track_segmentation/segment_tracks.hpp"
#include "algorithms/track_segmentation/track_segments.hpp"
#include "testsupport/flight.hpp"

namespace korv {
namespace {

struct GeneratedFlight {
  std::vector<SensorPointRecord> points;
  TrackSegmentationParams params;
};

// Up to 5,000 points of lawnmower patterns at random spacings, lengths and
// headings, crossing one another, with transits, unlogged gaps, noise up
// to 0.5 m, repeated rows and non-finite positions.
GeneratedFlight generated_flight(std::uint64_t seed) {
  std::mt19937_64 random(seed);
  auto uniform = [&](double low, double high) {
    return std::uniform_real_distribution<double>(low, high)(random);
  };
  auto integer = [&](int low, int high) {
    return std::uniform_int_distribution<int>(low, high)(random);
  };
  auto chance = [&](double p) { return uniform(0.0, 1.0) < p; };

  const double jitters[] = {0.0, 0.01, 0.01, 0.05, 0.2, 0.5};
  testing::Flight flight({.speed_ms = uniform(2.0, 8.0),
                          .rate_hz = chance(0.5) ? 10.0 : 5.0,
                          .jitter_m = jitters[integer(0, 5)],
                          .seed = seed});
  flight.start_at(uniform(-50, 50), uniform(-50, 50), uniform(0, 360));
  const std::size_t wanted = static_cast<std::size_t>(integer(100, 5000));
  while (flight.points().size() < wanted) {
    if (chance(0.6)) flight.transit(uniform(5, 150));
    // A sharp corner makes the next pattern cross the last one.
    flight.corner(uniform(-180, 180));
    const int lines = integer(1, 8);
    const double length = uniform(15, 250);
    const double spacing = uniform(2, 40);
    const double side = chance(0.5) ? 180.0 : -180.0;
    for (int line = 0; line < lines; ++line) {
      if (chance(0.3)) {
        const double before = uniform(0.1, 0.9) * length;
        flight.line(before).gap(uniform(0.5, 20)).line(length - before);
      } else {
        flight.line(length);
      }
      if (line + 1 < lines) flight.turn(spacing / 2.0, line % 2 == 0 ? side : -side);
    }
  }

  GeneratedFlight out;
  out.points = flight.points();
  if (out.points.size() > wanted) out.points.resize(wanted);
  for (int k = integer(0, 6); k > 0; --k) {
    const auto at = static_cast<std::size_t>(integer(0, static_cast<int>(out.points.size()) - 1));
    out.points.insert(out.points.begin() + static_cast<std::ptrdiff_t>(at), out.points[at]);
  }
  const double strays[] = {std::numeric_limits<double>::infinity(),
                           -std::numeric_limits<double>::infinity(),
                           std::numeric_limits<double>::quiet_NaN()};
  for (int k = integer(0, 3); k > 0; --k) {
    auto& point =
        out.points[static_cast<std::size_t>(integer(0, static_cast<int>(out.points.size()) - 1))];
    (chance(0.5) ? point.lat : point.lon) = strays[integer(0, 2)];
  }

  const double steps[] = {1.0, 1.0, 0.0, 0.5, 2.0, std::numeric_limits<double>::quiet_NaN()};
  out.params.decimation_step_m = steps[integer(0, 5)];
  out.params.min_pattern_scan_lines = static_cast<std::uint32_t>(integer(1, 5));
  if (chance(0.3)) {
    out.params.heading_min_deviation_deg = uniform(0.5, 4);
    out.params.heading_max_deviation_deg = out.params.heading_min_deviation_deg + uniform(0, 6);
    out.params.phase_min_deviation_m = uniform(0.2, 3);
    out.params.phase_max_deviation_m = out.params.phase_min_deviation_m + uniform(0, 4);
    out.params.offset_max_overlap_m = uniform(0, 10);
    out.params.scan_line_gap_fill_tolerance = uniform(1.0, 3.0);
  }
  return out;
}

struct Coverage {
  std::size_t absorbed = 0;
  std::size_t claimed = 0;
  std::size_t reported = 0;
};

void compare(std::uint64_t seed, Coverage& coverage) {
  SCOPED_TRACE(seed);
  const GeneratedFlight flight = generated_flight(seed);
  const std::vector<PlanePoint> plane = project_to_plane(flight.points);
  const std::vector<std::size_t> kept = decimate(plane, flight.params.decimation_step_m);
  TrackDetectionState fast;
  fast.params = flight.params;
  for (const std::size_t index : kept) fast.points.push_back(plane[index]);
  TrackDetectionState plain = fast;

  detect_scan_lines(fast, {});
  reference::detect_scan_lines(plain);
  ASSERT_EQ(fast.patterns, plain.patterns);
  ASSERT_EQ(fast.next_pattern_id, plain.next_pattern_id);

  const KeptPointLabels fast_labels = build_track_segments(fast, kept.size());
  const KeptPointLabels plain_labels = reference::build_track_segments(plain, kept.size());
  ASSERT_EQ(fast_labels, plain_labels);
  ASSERT_EQ(fast.patterns, plain.patterns);
  ASSERT_EQ(fast.free_runs, plain.free_runs);

  ASSERT_EQ(segment_tracks(flight.points, flight.params),
            reference::spread_labels(flight.points.size(), kept, plain_labels));

  for (const TrackPattern& pattern : fast.patterns) coverage.absorbed += pattern.merged ? 1 : 0;
  for (const FreeRun& run : fast.free_runs) coverage.claimed += run.claimed ? 1 : 0;
  coverage.reported += fast_labels.pattern_count;
}

class TrackReference : public ::testing::TestWithParam<int> {};

// 200 flights in four shares, so they run side by side.
TEST_P(TrackReference, LibraryFormEqualsPlainForm) {
  Coverage coverage;
  for (int k = 0; k < 50; ++k)
    compare(static_cast<std::uint64_t>(GetParam() * 50 + k + 1), coverage);
  // The flights must reach gap filling, not only detection.
  EXPECT_GT(coverage.absorbed, 0u);
  EXPECT_GT(coverage.claimed, 0u);
  EXPECT_GT(coverage.reported, 10u);
}

INSTANTIATE_TEST_SUITE_P(Flights, TrackReference, ::testing::Range(0, 4));

}  // namespace
}  // namespace korv
