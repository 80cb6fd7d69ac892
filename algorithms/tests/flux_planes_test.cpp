/*
 * Checks the plume rate computed through planes across the wind, first against closed-form answers
 * and Boost geometry, then against a plain scan of the readings. Test geometry is written in
 * metres around one origin and turned into degrees by at(), and settings start from defaults()
 * with single fields overridden. The table tests run one call per case; the seeded random tests
 * build the same planes twice, with the grid and with ScanNearest, and compare the nearest index
 * or the full-precision dump.
 */
#include "algorithms/plume/flux_planes.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/geometry.hpp>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "algorithms/tests/flux_scan.hpp"

namespace korv::testing {
namespace {

constexpr double kLat0 = 47.0;
constexpr double kLon0 = 8.0;
// Turns ppm·m of column times metres of transect times m/s of wind into kg per second; the tests
// multiply by 3600 for the hourly rate.
constexpr double kKgFactor = 6.784260515603799e-7;
// The literal is π/180. A degree of longitude shrinks with the cosine of latitude, so at() divides
// by this and east_of() multiplies by it.
const double kCos0 = std::cos(kLat0 * 0.017453292519943295);

// Metres east and north of (kLon0, kLat0) as degrees.
RingPoint at(double x, double y) { return {kLon0 + x * kDegreesPerMetre / kCos0, kLat0 + y * kDegreesPerMetre}; }

// An empty value makes a row without a reading; the fields not set here keep their defaults.
SensorPointRecord reading(double x, double y, std::optional<double> value) {
  const RingPoint p = at(x, y);
  SensorPointRecord row;
  row.lon = p.x;
  row.lat = p.y;
  row.value = value;
  return row;
}

// The square of side `side` centred on the origin, closed.
std::vector<RingPoint> square(double side) {
  const double h = side / 2;
  return {at(-h, -h), at(h, -h), at(h, h), at(-h, h), at(-h, -h)};
}

// Filled by position, so the values must follow the declaration order of the struct. The tests
// rely on the ten planes and on the 0.5 m/s wind threshold.
FluxPlaneSettings defaults() { return {10, 15.0, 1.0, 0.05, 0.5, 5, 10.0}; }

// Readings every `step` m over a `side` m square centred on the origin.
template <class Value>
std::vector<SensorPointRecord> field(double side, double step, Value value) {
  std::vector<SensorPointRecord> rows;
  // Intervals, not readings: both edges are sampled, so 120 m at 0.5 m gives 240 intervals and 241
  // × 241 rows. Rounding keeps a quotient just under a whole number from losing the last row.
  const int n = static_cast<int>(std::lround(side / step));
  for (int i = 0; i <= n; ++i) {
    for (int j = 0; j <= n; ++j) {
      const double x = -side / 2 + i * step;
      const double y = -side / 2 + j * step;
      rows.push_back(reading(x, y, value(x, y)));
    }
  }
  return rows;
}

// East of the origin, in metres, of a position.
double east_of(const RingPoint& p) { return (p.x - kLon0) / kDegreesPerMetre * kCos0; }

TEST(FluxPlanes, AGaussianPlumeAcrossTheSquareGivesItsAnalyticRate) {
  // Wind from the west carries the plume east along y = 0.
  const auto rows = field(120.0, 0.5, [](double, double y) { return 2.0 + 1000.0 * std::exp(-y * y / 200.0); });
  // The readings reach 10 m past the square on every side, so sampling at its edges still has
  // readings all round.
  auto result = build_flux_planes(rows, square(100.0), 270.0, 3.0, defaults());
  ASSERT_TRUE(result) << result.error().display();
  // The integral of a Gaussian is peak · σ · √(2π); 2σ² = 200 makes σ 10 m. The 100 m chord covers
  // five σ each way, so the tails it cuts off are far below the 1 % tolerance.
  const double expected = 1000.0 * 10.0 * std::sqrt(2.0 * M_PI) * kKgFactor * 3.0 * 3600.0;
  // Pins the expectation itself to a number, so a slip in the constants above fails here and not
  // as a wrong rate.
  EXPECT_NEAR(expected, 183.66, 0.01);
  EXPECT_EQ(result->n_planes_total, 10u);
  EXPECT_EQ(result->n_planes_with_signal, 10u);
  EXPECT_NEAR(result->q_kg_per_hour, expected, expected * 0.01);
  EXPECT_NEAR(result->mean_q_kg_per_hour, expected, expected * 0.01);
  // Away from the axis the plume fades into the base of 2: at y = 60 it adds only about 1.5e-5, so
  // a low quantile of the column lands on the base.
  EXPECT_NEAR(result->background_ppm_m, 2.0, 1e-3);
  EXPECT_NEAR(result->polygon_downwind_extent_m, 100.0, 1e-6);
  for (const FluxPlane& plane : result->planes) {
    ASSERT_EQ(plane.chords.size(), 1u);
    EXPECT_NEAR(plane.length_m, 100.0, 1e-6);
    // The angle is measured between chord and wind: the chords run north and the wind blows east.
    EXPECT_NEAR(plane.mean_angle_deg, 90.0, 1e-6);
    EXPECT_TRUE(plane.with_signal);
    // Lower crosswind coordinate first: crosswind is north here.
    EXPECT_LT(plane.chords[0][0].y, plane.chords[0][1].y);
  }
}

TEST(FluxPlanes, PlanesSitAtEvenFractionsOfTheExtent) {
  const auto rows = field(120.0, 4.0, [](double, double) { return 1.0; });
  struct Case {
    std::uint32_t n_planes;
    std::vector<double> fractions;
  };
  // Plane k of n sits at (k + 0.5) / n of the extent, so k = 3 of 10 is at 0.35. A count of zero
  // is treated as one plane through the middle.
  const Case cases[] = {{0, {0.5}}, {1, {0.5}}, {10, {0.05, 0.15, 0.25, 0.35, 0.45, 0.55, 0.65, 0.75, 0.85, 0.95}}};
  for (const Case& c : cases) {
    FluxPlaneSettings settings = defaults();
    settings.n_planes = c.n_planes;
    auto result = build_flux_planes(rows, square(100.0), 270.0, 3.0, settings);
    ASSERT_TRUE(result);
    ASSERT_EQ(result->planes.size(), c.fractions.size()) << c.n_planes;
    EXPECT_EQ(result->n_planes_total, c.fractions.size());
    for (std::size_t k = 0; k < c.fractions.size(); ++k) {
      const FluxChord& chord = result->planes[k].chords.at(0);
      // The wind blows east and the square's upwind side is at x = -50, so this is the fraction of
      // the extent. The first of ten planes lies at x = -45, which gives 0.05.
      EXPECT_NEAR((east_of(chord[0]) + 50.0) / 100.0, c.fractions[k], 1e-9) << c.n_planes << " plane " << k;
    }
  }
}

TEST(FluxPlanes, AConcavePolygonCrossedFourTimesGivesTwoChordsWhereTheLineCutsIt) {
  namespace bg = boost::geometry;
  using Point = bg::model::d2::point_xy<double>;
  // A U lying on its side, open to the north-east; planes across a wind
  // from 250° cut both arms.
  const std::vector<RingPoint> ring = {at(-40, -40), at(40, -40), at(40, -15), at(-10, -15),
                                       at(-10, 15),  at(40, 15),  at(40, 40),  at(-40, 40)};
  const auto rows = field(120.0, 4.0, [](double, double) { return 1.0; });
  FluxPlaneSettings settings = defaults();
  settings.n_planes = 7;
  auto result = build_flux_planes(rows, ring, 250.0, 3.0, settings);
  ASSERT_TRUE(result);
  bg::model::polygon<Point, false, false> polygon;  // counter-clockwise, open
  for (const RingPoint& p : ring) bg::append(polygon.outer(), Point(p.x, p.y));
  bg::correct(polygon);
  int two_chord_planes = 0;
  for (const FluxPlane& plane : result->planes) {
    // Planes that miss one of the arms are passed over; the count checked after the loop keeps the
    // test from succeeding with nothing compared.
    if (plane.chords.size() != 2) continue;
    ++two_chord_planes;
    // The plane's line, well past the polygon both ways.
    const RingPoint a = plane.chords.front()[0];
    const RingPoint b = plane.chords.back()[1];
    const double dx = b.x - a.x, dy = b.y - a.y;
    // Three more spans at each end carry the line clear of the polygon, so Boost finds the cuts
    // without help from the chord ends under test.
    bg::model::linestring<Point> line{{a.x - 3 * dx, a.y - 3 * dy}, {b.x + 3 * dx, b.y + 3 * dy}};
    std::vector<bg::model::linestring<Point>> pieces;
    bg::intersection(line, polygon, pieces);
    ASSERT_EQ(pieces.size(), 2u);
    std::vector<std::pair<Point, Point>> expected;
    for (const auto& piece : pieces) expected.emplace_back(piece.front(), piece.back());
    // In crosswind order, each piece from its lower end.
    for (auto& [p, q] : expected) {
      // The comparisons bind before the !=, so p and q are swapped when their order differs from
      // that of a and b. Longitude decides, which works because planes across a 250° wind lean
      // away from due north.
      if (std::make_pair(p.x(), p.y()) > std::make_pair(q.x(), q.y()) != (a.x > b.x)) std::swap(p, q);
    }
    std::sort(expected.begin(), expected.end(), [&](const auto& l, const auto& r) {
      // Sorts by projection onto the direction from a to b. Degrees of longitude and latitude
      // differ in length, but all the points lie on one line, so their order along it holds.
      return (l.first.x() - a.x) * dx + (l.first.y() - a.y) * dy < (r.first.x() - a.x) * dx + (r.first.y() - a.y) * dy;
    });
    for (std::size_t c = 0; c < 2; ++c) {
      // In degrees: 1e-9 is about a tenth of a millimetre on the ground.
      EXPECT_NEAR(plane.chords[c][0].x, expected[c].first.x(), 1e-9);
      EXPECT_NEAR(plane.chords[c][0].y, expected[c].first.y(), 1e-9);
      EXPECT_NEAR(plane.chords[c][1].x, expected[c].second.x(), 1e-9);
      EXPECT_NEAR(plane.chords[c][1].y, expected[c].second.y(), 1e-9);
    }
  }
  EXPECT_GE(two_chord_planes, 3);
}

TEST(FluxPlanes, TheClosingVertexChangesNothing) {
  const auto rows = field(120.0, 2.0, [](double x, double y) { return 2.0 + 50.0 * std::exp(-(x * x + y * y) / 800.0); });
  std::vector<RingPoint> closed = {at(-45, -30), at(40, -50), at(35, 45), at(-20, 30), at(-45, -30)};
  // Drops the last vertex, which repeats the first.
  std::vector<RingPoint> open(closed.begin(), closed.end() - 1);
  auto with = build_flux_planes(rows, closed, 200.0, 2.0, defaults());
  auto without = build_flux_planes(rows, open, 200.0, 2.0, defaults());
  ASSERT_TRUE(with && without);
  // The dumps hold hexadecimal floats, so equal strings mean equal bits, not merely close figures.
  EXPECT_EQ(flux_dump(*with), flux_dump(*without));
}

TEST(FluxPlanes, RefusalsComeBeforeAnyPlane) {
  const auto rows = field(20.0, 2.0, [](double, double) { return 1.0; });
  FluxPlaneSettings settings = defaults();
  struct Case {
    std::vector<SensorPointRecord> rows;
    std::vector<RingPoint> ring;
    double wind_speed;
    std::string error;  // empty: accepted
  };
  // The closing vertex is dropped before counting, so a ring of A, B, A is reported as 2 vertices.
  // The wind threshold is inclusive: 0.49 m/s is refused and 0.5 m/s accepted. Extents of 0.9 m
  // and 0.99 m are both reported as zero.
  const Case cases[] = {
      {{}, square(10), 3.0, "no sensor points provided"},
      {rows, {at(0, 0), at(5, 0), at(0, 0)}, 3.0, "plume polygon needs at least 3 vertices (got 2)"},
      {rows, {at(0, 0), at(5, 0)}, 3.0, "plume polygon needs at least 3 vertices (got 2)"},
      {rows, square(10), 0.49,
       "wind speed 0.49 m/s is below the 0.50 m/s threshold; mass balance requires advective transport"},
      {rows, square(10), 0.5, ""},
      // 0.9 m along the wind (east), 10 m across it.
      {rows, {at(0, -5), at(0.9, -5), at(0.9, 5), at(0, 5)}, 3.0,
       "polygon downwind extent is zero — polygon collapsed onto the perp axis"},
      {rows, {at(0, -5), at(0.99, -5), at(0.99, 5), at(0, 5)}, 3.0,
       "polygon downwind extent is zero — polygon collapsed onto the perp axis"},
  };
  for (const Case& c : cases) {
    auto result = build_flux_planes(c.rows, c.ring, 270.0, c.wind_speed, settings);
    if (c.error.empty()) {
      // The message is evaluated only when the check fails, so error() is not called on a result
      // that holds a value.
      EXPECT_TRUE(result) << result.error().display();
    } else {
      ASSERT_FALSE(result) << c.error;
      EXPECT_EQ(result.error().display(), c.error);
    }
  }
}

TEST(FluxPlanes, TransectIntegration) {
  // A transect north from the origin; wind from the west, so w = 1.
  const auto k = kKgFactor * 3.0 * 3600.0;
  struct Case {
    const char* name;
    std::vector<SensorPointRecord> rows;
    double length_m;
    double bin_width_m, buffer_m, quantile;
    double q;  // over k
    std::uint32_t samples;
    double background;
  };
  // The readings 500 m and more away are out of reach of the transect and serve to set the
  // background, which is taken over all readings, near or far. In the gap case each filled end
  // shares a one-metre trapezoid with an empty neighbour, 10 · 0.5 twice, which makes 10. A
  // reading below the background counts as a sample but adds nothing to q.
  const Case cases[] = {
      // One bin sampled at the far end: the reading there, not the one at the start.
      {"short chord", {reading(0, 1, 10.0), reading(0, 0, 5.0), reading(500, 0, 0.0)}, 1.0, 4.0, 0.5, 0.0,
       1.0 * 10.0, 1, 0.0},
      // Background 5 (the middle of three); the only reading near is 1.
      {"below background", {reading(0, 0.5, 1.0), reading(500, 0, 5.0), reading(600, 0, 9.0)}, 2.5, 1.0, 15.0,
       0.5, 0.0, 3, 5.0},
      // Ten bins: 0 and 9 find a reading; the eight between are 0 but stay under the sum.
      {"gap", {reading(0, 0.5, 10.0), reading(0, 9.5, 10.0), reading(500, 0, 0.0)}, 9.9, 1.0, 0.6, 0.0,
       (10.0 + 0.0) * 0.5 + (0.0 + 10.0) * 0.5, 2, 0.0},
      // (6 − 1) · 0.5 = 2.5 rounds to index 3.
      {"background rank",
       {reading(900, 0, 5.0), reading(901, 0, 0.0), reading(902, 0, 4.0), reading(903, 0, 1.0),
        reading(904, 0, 3.0), reading(905, 0, 2.0)},
       2.0, 1.0, 1.0, 0.5, 0.0, 0, 3.0},
  };
  for (const Case& c : cases) {
    FluxPlaneSettings settings = defaults();
    settings.bin_width_m = c.bin_width_m;
    settings.buffer_m = c.buffer_m;
    settings.background_quantile = c.quantile;
    const std::vector<RingPoint> transect = {at(0, 0), at(0, c.length_m)};
    const TransectFlux flux = integrate_flux_plane(c.rows, transect, 270.0, 3.0, settings);
    // The tolerance scales with k too, so it amounts to 1e-6 in the units of the table.
    EXPECT_NEAR(flux.q_kg_per_hour, c.q * k, 1e-6 * k) << c.name;
    EXPECT_EQ(flux.samples, c.samples) << c.name;
    EXPECT_EQ(flux.background_ppm_m, c.background) << c.name;
    EXPECT_NEAR(flux.length_m, c.length_m, 1e-6) << c.name;
    EXPECT_NEAR(flux.mean_angle_deg, 90.0, 1e-6) << c.name;
  }
}

TEST(FluxPlanes, FiguresOverThePlanesWithSignal) {
  // The column grows downwind (east), so each plane carries more than the last.
  const auto rows = field(120.0, 1.0, [](double x, double) { return 100.0 + x; });
  struct Case {
    std::uint32_t n_planes;
    std::uint32_t min_samples;
    std::uint32_t with_signal;
  };
  // The last case asks for more samples than a 100 m chord can supply, so no plane has a signal.
  const Case cases[] = {{2, 5, 2}, {4, 5, 4}, {1, 5, 1}, {4, 100000, 0}};
  for (const Case& c : cases) {
    FluxPlaneSettings settings = defaults();
    settings.n_planes = c.n_planes;
    settings.min_samples = c.min_samples;
    settings.background_quantile = 0.0;
    auto result = build_flux_planes(rows, square(100.0), 270.0, 3.0, settings);
    ASSERT_TRUE(result);
    ASSERT_EQ(result->n_planes_with_signal, c.with_signal);
    if (c.with_signal == 0) {
      // With no plane to average, the figures must be exactly zero and not the NaN of a division
      // by zero; the background does not depend on the planes and is still reported.
      for (double figure : {result->q_kg_per_hour, result->mean_q_kg_per_hour, result->min_q_kg_per_hour,
                            result->max_q_kg_per_hour, result->spread_pct}) {
        EXPECT_EQ(figure, 0.0);
      }
      EXPECT_GT(result->background_ppm_m, 0.0);
      continue;
    }
    std::vector<double> q;
    for (const FluxPlane& plane : result->planes) q.push_back(plane.q_kg_per_hour);
    // The indexing below takes the planes' own order as sorted order, so that is asserted first.
    ASSERT_TRUE(std::is_sorted(q.begin(), q.end()));
    // An even count takes the higher of the two middle values, not their mean: index 2 of four
    // planes.
    EXPECT_EQ(result->q_kg_per_hour, q[q.size() / 2]) << "the upper middle one";
    EXPECT_EQ(result->min_q_kg_per_hour, q.front());
    EXPECT_EQ(result->max_q_kg_per_hour, q.back());
    double sum = 0;
    for (double v : q) sum += v;
    EXPECT_DOUBLE_EQ(result->mean_q_kg_per_hour, sum / q.size());
    // The spread is relative to the same middle value. For the two planes above that is about (85
    // − 35) / 85, or 59 %; a single plane has none.
    const double spread = q.size() < 2 ? 0.0 : (q.back() - q.front()) / q[q.size() / 2] * 100.0;
    EXPECT_DOUBLE_EQ(result->spread_pct, spread);
  }
}

// ---- the grid against the scan ------------------------------------------------

TEST(SampleGrid, AnswersWhatTheScanAnswersIncludingTies) {
  // Readings on a half-metre lattice with repeats, queried at lattice and
  // half-lattice points, where several readings lie at exactly one distance.
  std::mt19937 random(7);
  FluxSamples samples;
  for (int i = 0; i < 3000; ++i) {
    const int gx = static_cast<int>(random() % 80), gy = static_cast<int>(random() % 60);
    samples.x.push_back(gx * 0.5 - 20.0);
    samples.y.push_back(gy * 0.5 - 15.0);
    // The row's own index, which keeps the readings distinguishable; the scan looks only at
    // positions.
    samples.excess.push_back(i);
  }
  samples.row_count = samples.size();
  const SampleGrid grid(samples);
  const ScanNearest scan(samples);
  // The scan compares squared distance with the squared buffer, so -15 behaves as 15 and -INFINITY
  // as INFINITY, while NaN matches nothing. The grid has to give the same answers.
  const double buffers[] = {-15.0, 0.0, 0.25, 1.0, 3.0, 1e9, INFINITY, -INFINITY, NAN};
  int found = 0;
  for (const double buffer : buffers) {
    for (int q = 0; q < 2000; ++q) {
      // Quarter-metre steps from -50 to 49.75, while the readings span -20 to 19.5, so queries
      // fall both among the readings and well outside them.
      const double x = static_cast<int>(random() % 400) * 0.25 - 50.0;
      const double y = static_cast<int>(random() % 300) * 0.25 - 40.0;
      const auto expected = scan.nearest(x, y, buffer);
      // Indices are compared, not distances, so a tie settled the other way fails.
      ASSERT_EQ(grid.nearest(x, y, buffer), expected) << x << "," << y << " buffer " << buffer;
      found += expected.has_value();
    }
  }
  // Guards against agreement that consists mostly of empty answers.
  EXPECT_GT(found, 5000);
  // Two readings at one distance: the later row.
  FluxSamples pair;
  pair.x = {1.0, -1.0, 0.0};
  pair.y = {0.0, 0.0, 5.0};
  pair.excess = {1, 2, 3};
  pair.row_count = 3;
  EXPECT_EQ(SampleGrid(pair).nearest(0.0, 0.0, 2.0), 1u);
  EXPECT_EQ(SampleGrid(pair).nearest(0.0, 0.0, 0.5), std::nullopt);
  EXPECT_EQ(SampleGrid(pair).nearest(0.0, 5.0, 0.0), 2u) << "distance 0 only";
}

TEST(SampleGrid, FluxPlanesOverTheGridEqualTheScanBitForBit) {
  std::mt19937 random(11);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (int trial = 0; trial < 12; ++trial) {
    std::vector<SensorPointRecord> rows;
    const int count = 500 + static_cast<int>(random() % 1500);
    for (int i = 0; i < count; ++i) {
      // Clusters and repeats, and some rows without a value.
      const double x = std::round(unit(random) * 240.0 - 120.0);
      const double y = std::round(unit(random) * 160.0 - 80.0);
      rows.push_back(reading(x, y, i % 17 == 0 ? std::nullopt : std::optional(unit(random) * 50.0)));
      // Every fifth reading gets a twin, so a tie at any distance is certain to be possible.
      if (i % 5 == 0) rows.push_back(rows.back());
    }
    // The later row wins a tie, so shuffling varies which reading wins.
    std::shuffle(rows.begin(), rows.end(), random);
    std::vector<RingPoint> ring;
    const int vertices = 3 + static_cast<int>(random() % 9);
    for (int v = 0; v < vertices; ++v) {
      // Even angles with random radii of 20 to 90 m give a ring around the origin that does not
      // cross itself but may be concave.
      const double angle = 2 * M_PI * v / vertices;
      const double radius = 20.0 + unit(random) * 70.0;
      ring.push_back(at(radius * std::cos(angle), radius * std::sin(angle)));
    }
    const double direction = unit(random) * 360.0;
    for (const double buffer : std::vector<double>{-15.0, 0.0, 1.0, 15.0, 1e9, INFINITY, NAN}) {
      FluxPlaneSettings settings = defaults();
      settings.buffer_m = buffer;
      settings.n_planes = 1 + static_cast<std::uint32_t>(random() % 12);
      settings.bin_width_m = 0.5 + unit(random) * 3.0;
      // ScanNearest keeps a reference to these samples, so they need a name that outlives the call
      // below.
      const FluxSamples samples = FluxSamples::from_rows(rows, settings.background_quantile);
      auto by_scan = build_flux_planes(samples, ScanNearest(samples), ring, direction, 2.5, settings);
      auto by_grid = build_flux_planes(rows, ring, direction, 2.5, settings);
      ASSERT_TRUE(by_scan && by_grid);
      // Comparing text also lets NaN figures match, which == on doubles would not.
      ASSERT_EQ(flux_dump(*by_grid), flux_dump(*by_scan)) << "trial " << trial << " buffer " << buffer;
    }
  }
}

TEST(FluxPlanes, DamagedInputSortsAndStaysFinite) {
  // An infinite wind speed makes every plane's rate infinite or NaN; the
  // figures come out without undefined behaviour.
  const auto rows = field(60.0, 2.0, [](double x, double) { return 10.0 + x; });
  FluxPlaneSettings settings = defaults();
  settings.background_quantile = 0.0;
  auto result = build_flux_planes(rows, square(40.0), 270.0, INFINITY, settings);
  ASSERT_TRUE(result);
  // Having a signal depends on the number of samples, so all ten planes keep theirs even when the
  // rate is not finite.
  EXPECT_EQ(result->n_planes_with_signal, 10u);
  // A positive excess times infinity is infinite and a zero excess gives NaN, so either may come
  // out.
  EXPECT_TRUE(std::isinf(result->max_q_kg_per_hour) || std::isnan(result->max_q_kg_per_hour));
  // A NaN vertex: its edges never cross, the rest still do.
  std::vector<RingPoint> ring = square(40.0);
  ring.insert(ring.begin() + 2, RingPoint{NAN, NAN});
  settings.bin_width_m = -1.0;  // no bins at all
  auto damaged = build_flux_planes(rows, ring, 270.0, 3.0, settings);
  ASSERT_TRUE(damaged);
  // Without bins there are no samples, so no plane reaches the minimum count.
  EXPECT_EQ(damaged->n_planes_with_signal, 0u);
  for (const FluxPlane& plane : damaged->planes) EXPECT_EQ(plane.samples, 0u);
}

}  // namespace
}  // namespace korv::testing
