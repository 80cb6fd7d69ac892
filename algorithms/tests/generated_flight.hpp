/*
 * Builds a repeatable flight and matching segmentation parameters from a seed. A Flight is flown
 * pattern by pattern until it has enough points, then cut to length, given repeated rows and
 * non-finite coordinates, and paired with random parameters. Every choice draws from one generator
 * in sequence, so adding, removing or reordering a draw changes everything that follows for every
 * seed.
 */
#pragma once

// Seeded flights for the track segmentation tests: lawnmower patterns at
// random spacings, lengths and headings, with the awkward rows real logs
// have.

#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "algorithms/track_segmentation/track_labels.hpp"
#include "core/sensor_point.hpp"
#include "testsupport/flight.hpp"

namespace korv::testing {

struct GeneratedFlight {
  std::vector<SensorPointRecord> points;
  TrackSegmentationParams params;
};

// Up to 5,000 points of lawnmower patterns at random spacings, lengths and
// headings, crossing one another, with transits, unlogged gaps, noise up
// to 0.5 m, repeated rows and non-finite positions.
inline GeneratedFlight generated_flight(std::uint64_t seed) {
  std::mt19937_64 random(seed);
  auto uniform = [&](double low, double high) {
    return std::uniform_real_distribution<double>(low, high)(random);
  };
  auto integer = [&](int low, int high) {
    return std::uniform_int_distribution<int>(low, high)(random);
  };
  auto chance = [&](double p) { return uniform(0.0, 1.0) < p; };

  // A value listed twice is drawn twice as often, here and in the decimation steps below.
  const double jitters[] = {0.0, 0.01, 0.01, 0.05, 0.2, 0.5};
  Flight flight({.speed_ms = uniform(2.0, 8.0),
                 .rate_hz = chance(0.5) ? 10.0 : 5.0,
                 .jitter_m = jitters[integer(0, 5)],
                 .seed = seed});
  flight.start_at(uniform(-50, 50), uniform(-50, 50), uniform(0, 360));
  // Checked only between patterns, so the flight usually overshoots and is cut back afterwards.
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
        // The two pieces add up to the full length; only the logging gap lies between them.
        flight.line(before).gap(uniform(0.5, 20)).line(length - before);
      } else {
        flight.line(length);
      }
      // A half turn at half the spacing puts the next line one spacing over: 20 m needs a radius
      // of 10 m. The side alternates so the lines run back and forth, and none follows the last
      // line.
      if (line + 1 < lines) flight.turn(spacing / 2.0, line % 2 == 0 ? side : -side);
    }
  }

  GeneratedFlight out;
  out.points = flight.points();
  if (out.points.size() > wanted) out.points.resize(wanted);
  for (int k = integer(0, 6); k > 0; --k) {
    const auto at = static_cast<std::size_t>(integer(0, static_cast<int>(out.points.size()) - 1));
    // The copy lands next to its original. This runs after the cut, so the result can exceed the
    // wanted count by up to six.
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
    // Built on the minimum, so the maximum is never below it; the same holds for the phase limits.
    out.params.heading_max_deviation_deg = out.params.heading_min_deviation_deg + uniform(0, 6);
    out.params.phase_min_deviation_m = uniform(0.2, 3);
    out.params.phase_max_deviation_m = out.params.phase_min_deviation_m + uniform(0, 4);
    out.params.offset_max_overlap_m = uniform(0, 10);
    out.params.scan_line_gap_fill_tolerance = uniform(1.0, 3.0);
  }
  return out;
}

}  // namespace korv::testing
