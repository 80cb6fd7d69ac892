/*
 * Feeds synthetic drone rows to the wind solver and checks the result against a wind known
 * beforehand, a least-squares sum worked out again here, or figures done by hand. The tests follow
 * the data: rows are averaged into one-second samples, positions are smoothed and differentiated
 * into ground velocity, windows counted in samples yield a wind, and the windows are sorted into a
 * rose. Small builders supply the configuration, rows and windows, so a case changes just the
 * field it is about. The tests share no mutable state and can run in any order.
 */
#include "algorithms/wind.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "algorithms/tests/wind_flight.hpp"

namespace korv::testing {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The fields are filled by position, so reordering WindSolverConfig would change the meaning of
// these numbers without a compile error. Among them are the 30 s step, the 0.4 heading gate, the
// 15 m altitude floor and, last, a speed correction of 1, which leaves the wind as solved.
WindSolverConfig solver(double window_length_s = 180.0) {
  return WindSolverConfig{window_length_s, 30.0, 0.4, 15.0, 0.5, 3.0, 1.0};
}

// Nose down by 5° with no roll, so the row has a tilt, and at 40 m it clears the altitude floor
// that solver() sets. Tests then reset or overwrite the one field they need.
SensorPointRecord row_at(std::int64_t ts_ms, double heading = 0.0) {
  SensorPointRecord row;
  row.lat = 51.0;
  row.lon = 7.0;
  row.ts_ms = ts_ms;
  row.pitch = -5.0;
  row.roll = 0.0;
  row.heading = heading;
  row.altitude = 40.0;
  return row;
}

TEST(WindSolver, RecoversTheWindOfADroneFlight) {
  const std::vector<SensorPointRecord> rows = wind_flight({});
  const std::vector<WindWindow> windows = solve_wind_windows(rows, solver());
  // Stops here on too few windows, since the loop below would pass without checking anything if
  // the list were empty.
  ASSERT_GE(windows.size(), 30u);
  for (const WindWindow& window : windows) {
    EXPECT_NEAR(window.speed_ms, 4.0, 0.1) << window.ts_ms;
    EXPECT_LT(angle_between(window.direction_deg, 250.0), 1.0) << window.ts_ms;
    EXPECT_GE(window.heading_diversity, 0.4);
    EXPECT_EQ(window.samples, 180u);
  }
  // Every window is tried: with a diverse flight none is refused.
  EXPECT_EQ(windows.size(), (1200u - 180u) / 30u + 1u);
}

// The drone moves over the ground at 5 m/s due east, exactly as a 5 m/s wind from 270° would carry
// it. Ground velocity and wind are then equal, so they agree across any tilt axis and the fit
// leaves no residual. The correction scales the speed alone: 1.1 gives 5.5 m/s, still from 270°.
TEST(WindSolver, AStraightFlightInItsOwnWindGivesThatWindExactly) {
  const std::vector<SensorPointRecord> rows = straight_east_flight(390);
  for (const double correction : {1.0, 1.1}) {
    WindSolverConfig config = solver();
    config.wind_speed_correction = correction;
    const std::vector<WindWindow> windows = solve_wind_windows(rows, config);
    ASSERT_EQ(windows.size(), (390u - 180u) / 30u + 1u);
    for (const WindWindow& window : windows) {
      EXPECT_NEAR(window.speed_ms, 5.0 * correction, 1e-6);
      EXPECT_NEAR(window.direction_deg, 270.0, 1e-6);
      EXPECT_LE(window.samples, 180u);
    }
    // The low seconds also hide an edge effect. Smoothing has fewer neighbours at the ends of the
    // flight, so the speeds there come out as 2.5, 2.5 and 3.75 m/s instead of 5. If those seconds
    // counted, the 1e-6 tolerance above would not hold.
    EXPECT_EQ(windows.front().samples, 177u) << "the first three seconds fly too low";
    EXPECT_EQ(windows.back().samples, 177u) << "and the last three";
  }
}

// Rebuilds the fit independently from random attitudes and positions. The ground velocity and the
// wind differ only along the tilt direction, so their components across it must be equal; each
// second gives one such equation in two unknowns, and the sums below solve them by least squares.
TEST(WindSolver, TheWindSolvesTheNormalEquationsOfTheTiltConstraints) {
  std::mt19937_64 random(37);
  std::uniform_real_distribution<double> attitude(-15.0, 15.0);
  std::uniform_real_distribution<double> heading(0.0, 360.0);
  std::uniform_real_distribution<double> step(-6.0, 6.0);
  for (int trial = 0; trial < 20; ++trial) {
    const int n = 20 + trial;
    std::vector<SensorPointRecord> rows;
    double east = 0.0, north = 0.0;
    for (int s = 0; s < n; ++s) {
      SensorPointRecord row = at_offset(47.0, 8.0, east, north);
      row.pitch = attitude(random);
      row.roll = attitude(random);
      row.heading = heading(random);
      row.altitude = 50.0;
      row.ts_ms = s * 1000 + 500;
      rows.push_back(row);
      east += 3.0 + step(random);
      north += step(random);
    }
    // Every second with a tilt counts, and one window takes them all.
    const WindSolverConfig config{static_cast<double>(n), 30.0, 0.0, -1e9, -1.0, -1.0, 1.0};
    const std::vector<WindWindow> windows = solve_wind_windows(rows, config);
    ASSERT_EQ(windows.size(), 1u);

    // The constraint of each second: (w_e, w_n) · (d_n, -d_e) = v_e d_n - v_n d_e.
    std::vector<double> e(n), no(n), t(n);
    double lat_sum = 0.0;
    for (const auto& row : rows) lat_sum += row.lat;
    for (int s = 0; s < n; ++s) {
      // One cosine, taken at the mean latitude, scales every longitude. Using each row's own
      // latitude, or the 47° the rows were made with, would shift the result by far more than the
      // 1e-9 relative tolerance allows.
      e[s] = radians(rows[s].lon - rows[0].lon) * kEarthRadiusM * std::cos(radians(lat_sum / n));
      no[s] = radians(rows[s].lat - rows[0].lat) * kEarthRadiusM;
      t[s] = s + 0.5;
    }
    // These two helpers are the solver's own, so this test cannot catch a mistake in them;
    // SmoothingAndDerivativeByHand does that. Smoothing has to come before the derivative, over
    // the whole flight.
    const auto ve = time_derivative(moving_average5(e), t);
    const auto vn = time_derivative(moving_average5(no), t);
    long double a11 = 0, a12 = 0, a22 = 0, b1 = 0, b2 = 0;
    for (int s = 0; s < n; ++s) {
      const double p = radians(*rows[s].pitch), r = radians(*rows[s].roll), h = radians(*rows[s].heading);
      // North and east parts of the tilt, still pointing backwards; the signs are turned when
      // dividing by the length. At heading 0, pitch -5° and roll 0 give tn < 0 and te = 0, so the
      // unit direction becomes dn = 1, de = 0: nose down leans north.
      const double tn = std::sin(p) * std::cos(h) + std::sin(r) * std::sin(h);
      const double te = std::sin(p) * std::sin(h) - std::sin(r) * std::cos(h);
      const double len = std::hypot(tn, te);
      const long double de = -te / len, dn = -tn / len;
      const long double z = ve[s] * dn - vn[s] * de;
      const long double c1 = dn, c2 = -de;  // coefficients of w_e and w_n
      a11 += c1 * c1, a12 += c1 * c2, a22 += c2 * c2, b1 += c1 * z, b2 += c2 * z;
    }
    // Cramer's rule on the 2 by 2 system. The determinant is zero when all tilt axes are parallel,
    // which the random headings and attitudes avoid here; the sums are kept in long double to
    // leave rounding well below the tolerance.
    const long double det = a11 * a22 - a12 * a12;
    const double we = static_cast<double>((b1 * a22 - a12 * b2) / det);
    const double wn = static_cast<double>((a11 * b2 - a12 * b1) / det);

    // A wind direction names where the wind comes from, hence the minus signs: 270° has a sine of
    // -1, so the east component is plus the speed.
    const double dir = radians(windows[0].direction_deg);
    const double got_e = -windows[0].speed_ms * std::sin(dir);
    const double got_n = -windows[0].speed_ms * std::cos(dir);
    const double scale = std::hypot(we, wn);
    EXPECT_NEAR(got_e, we, 1e-9 * scale) << trial;
    EXPECT_NEAR(got_n, wn, 1e-9 * scale) << trial;
  }
}

TEST(WindSolver, OneSecondSamples) {
  SensorPointRecord no_altitude = row_at(2'000);
  no_altitude.altitude.reset();
  SensorPointRecord infinite_lat = row_at(3'000);
  infinite_lat.lat = std::numeric_limits<double>::infinity();
  SensorPointRecord no_pitch = row_at(3'000);
  no_pitch.pitch.reset();
  SensorPointRecord no_time = row_at(0);
  no_time.ts_ms.reset();
  SensorPointRecord low = row_at(999, 10.0);
  low.altitude = 20.0;
  low.lat = 52.0;

  // Deliberately out of time order, yet the samples must come out sorted by second. Three rows
  // drop out: the one with an infinite latitude, the one without a pitch and the one without a
  // time. A missing altitude does not drop a row.
  const std::vector<SensorPointRecord> rows = {row_at(-1, 350.0), row_at(5'500), row_at(0, 350.0), low,
                                               no_altitude,       infinite_lat,  no_pitch,          no_time,
                                               row_at(-1'000)};
  EXPECT_EQ(extract_wind_samples(rows), 4u) << "seconds -1, 0, 2 and 5";
  const std::vector<WindSecond> seconds = aggregate_wind_seconds(rows);
  ASSERT_EQ(seconds.size(), 4u);
  // Seconds are found by rounding down, not toward zero: truncating -1 / 1000 would put that row
  // in second 0. The sample is stamped mid-second, -1 * 1000 + 500 = -500.
  EXPECT_EQ(seconds[0].ts_ms, -500) << "ts -1 and -1000 are second -1";
  EXPECT_EQ(seconds[1].ts_ms, 500);
  EXPECT_EQ(seconds[2].ts_ms, 2'500);
  EXPECT_EQ(seconds[3].ts_ms, 5'500);
  // Headings are averaged as directions. A plain mean of 350 and 0 would be 175, pointing the
  // opposite way; the result may be negative, as it is not wrapped to [0, 360).
  EXPECT_NEAR(seconds[0].heading_deg, -5.0, 1e-9) << "350 and 0";
  EXPECT_NEAR(seconds[1].heading_deg, 0.0, 1e-9) << "350 and 10";
  EXPECT_DOUBLE_EQ(seconds[1].lat, 51.5);
  EXPECT_DOUBLE_EQ(seconds[1].altitude_m, 30.0);
  EXPECT_TRUE(std::isnan(seconds[2].altitude_m)) << "a second without an altitude";

  // Extreme times keep their seconds and saturate nowhere in range.
  const std::int64_t lowest = std::numeric_limits<std::int64_t>::min();
  const std::int64_t highest = std::numeric_limits<std::int64_t>::max();
  const auto extremes = aggregate_wind_seconds(std::vector{row_at(lowest), row_at(highest)});
  ASSERT_EQ(extremes.size(), 2u);
  // The lowest time falls in second -9'223'372'036'854'776, whose start times 1000 is already
  // below the int64 range; only the middle of that second fits. Multiplying first and adding 500
  // afterwards would overflow.
  EXPECT_EQ(extremes[0].ts_ms, -9'223'372'036'854'775'500);
  EXPECT_EQ(extremes[1].ts_ms, 9'223'372'036'854'775'500);
}

TEST(WindSolver, WindowsAndTheirTests) {
  const std::vector<SensorPointRecord> straight = straight_east_flight(60);
  // About 5.83° for pitch -5° and roll 3°. The constants are spelled out because the equality
  // cases need the very double the solver computes; a last-bit difference would flip them.
  const auto tilt_of = [](const SensorPointRecord& row) {
    return std::acos(std::cos(*row.pitch * 0.017453292519943295) * std::cos(*row.roll * 0.017453292519943295)) *
           57.29577951308232;
  };
  std::vector<SensorPointRecord> one_heading = straight;
  for (std::size_t s = 0; s < one_heading.size(); ++s) {
    one_heading[s].heading = 0.0;
    // The heading stays fixed while the roll alternates, so the tilt axes still cross and a wind
    // can be solved. That separates the heading gate from the solvability check; with the roll at
    // zero, as in `parallel`, the axes coincide and even an open gate gives no window.
    one_heading[s].roll = s % 2 == 0 ? 3.0 : -3.0;
  }
  std::vector<SensorPointRecord> parallel = one_heading;
  for (auto& row : parallel) row.roll = 0.0;
  std::vector<SensorPointRecord> no_altitude = straight;
  for (auto& row : no_altitude) row.altitude.reset();

  struct Case {
    const char* name;
    std::vector<SensorPointRecord> rows;
    WindSolverConfig config;
    std::size_t windows;
  };
  WindSolverConfig at_tilt = solver(20.0);
  at_tilt.min_tilt_deg = tilt_of(straight[10]);
  WindSolverConfig below_tilt = at_tilt;
  // The next double below the tilt. Together with at_tilt it pins the comparison as strict: a tilt
  // equal to the minimum is refused, one a single step above it counts.
  below_tilt.min_tilt_deg = std::nextafter(at_tilt.min_tilt_deg, 0.0);
  WindSolverConfig at_altitude = solver(20.0);
  at_altitude.min_altitude_m = 40.0;
  WindSolverConfig below_altitude = at_altitude;
  below_altitude.min_altitude_m = std::nextafter(40.0, 0.0);
  WindSolverConfig open_gate = solver(20.0);
  open_gate.heading_diversity_gate = 0.0;
  WindSolverConfig nan_step = solver(20.0);
  nan_step.window_step_s = kNaN;  // one sample
  WindSolverConfig huge_step = solver(20.0);
  huge_step.window_step_s = 1e300;
  WindSolverConfig half_step = solver(20.0);
  half_step.window_step_s = 19.5;  // 20
  // The flight has 60 samples, so a 20-sample window gives (60 - 20) / step + 1 windows, rounded
  // down: 2 for a step of 30, 41 for a step of 1 and 3 for a step of 20.
  const Case cases[] = {
      {"steps of 30", straight, solver(20.0), 2},
      {"a step of NaN is one sample", straight, nan_step, 41},
      {"a step past the end", straight, huge_step, 1},
      {"19.5 rounds to 20", straight, half_step, 3},
      {"a window as long as the flight", straight, solver(60.0), 1},
      {"60.5 rounds to 61: longer than the flight", straight, solver(60.5), 0},
      {"one usable second", {row_at(1'000), row_at(1'999)}, open_gate, 0},
      {"tilt equal to the minimum", straight, at_tilt, 0},
      {"tilt just above the minimum", straight, below_tilt, 2},
      {"altitude equal to the minimum", straight, at_altitude, 0},
      {"altitude just above the minimum", straight, below_altitude, 2},
      {"no altitude anywhere", no_altitude, solver(20.0), 0},
      {"one heading", one_heading, solver(20.0), 0},
      {"one heading, open gate", one_heading, open_gate, 2},
      {"parallel tilt axes", parallel, open_gate, 0},
  };
  for (const Case& c : cases) {
    const auto windows = solve_wind_windows(c.rows, c.config);
    EXPECT_EQ(windows.size(), c.windows) << c.name;
    // Leaves out the case whose two rows share one second and so make a single sample; the other
    // flights have one row per second.
    if (c.rows.size() > 2) {
      EXPECT_EQ(extract_wind_samples(c.rows), c.rows.size()) << c.name;
    }
  }
  const auto open = solve_wind_windows(one_heading, open_gate);
  ASSERT_FALSE(open.empty());
  EXPECT_EQ(open[0].heading_diversity, 0.0) << "cos 0 sums to exactly the count";
}

TEST(WindSolver, AWindowOfSamplesSpansItsGaps) {
  // Seconds 0 … 19, then 100 … 119: the second window of 20 samples runs
  // from second 10 to second 109.
  std::vector<SensorPointRecord> rows;
  for (const SensorPointRecord& row : straight_east_flight(60, 5.0, 0)) {
    const std::int64_t second = *row.ts_ms / 1000;
    if (second < 20 || second >= 40) rows.push_back(row);
  }
  for (auto& row : rows) {
    // Moves seconds 40 to 59 to 100 to 119, leaving an 80 s hole in time while the positions stay
    // as they were.
    if (*row.ts_ms >= 40'000) *row.ts_ms += 60'000;
  }
  WindSolverConfig config = solver(20.0);
  config.window_step_s = 10.0;
  // Across the hole the drone covers 105 m in 81 s, about 1.3 m/s instead of 5. A minimum of zero
  // keeps the samples beside it from being refused as too slow.
  config.min_ground_speed_ms = 0.0;
  const auto windows = solve_wind_windows(rows, config);
  ASSERT_GE(windows.size(), 2u);
  // The time is halfway between the window's first and last samples, including those refused by
  // the altitude test: seconds 0 to 2 fly at 5 m, yet the span starts at 500. The second window's
  // time, 60'000, lies inside the hole.
  EXPECT_EQ(windows[0].ts_ms, (500 + 19'500) / 2);
  EXPECT_EQ(windows[1].ts_ms, (10'500 + 109'500) / 2);
}

TEST(WindSolver, SmoothingAndDerivativeByHand) {
  struct Case {
    std::vector<double> values, times, smoothed, derivative;
  };
  // Smoothing averages up to two neighbours on each side by count, ignoring the times; the
  // derivative spans both neighbours, or one at an end. In the last case the third value smooths
  // to (0 + 6 + 3 + 9 + 12) / 5 = 6, and its slope is (9 - 6) / (4 - 1) = 1. The results are exact
  // in binary, so EXPECT_EQ is fitting.
  const Case cases[] = {
      {{1, 3}, {0, 2}, {2, 2}, {1, 1}},
      {{1, 4, 10}, {0, 1, 4}, {5, 5, 5}, {3, 2.25, 2}},
      {{0, 6, 3, 9, 12, 0}, {0, 1, 3, 4, 7, 8}, {3, 4.5, 6, 6, 6, 7}, {6, 1, 1, 2.25, -2.25, -12}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(moving_average5(c.values), c.smoothed);
    EXPECT_EQ(time_derivative(c.values, c.times), c.derivative);
  }
}

WindWindow window_at(double direction_deg, double speed_ms) {
  WindWindow window;
  window.direction_deg = direction_deg;
  window.speed_ms = speed_ms;
  return window;
}

TEST(WindRoseTest, SectorsAndSpeedBins) {
  constexpr double kEdges[] = {2.0, 4.0, 6.0};
  struct Case {
    double direction_deg, speed_ms;
    std::uint32_t sector;
    std::size_t bin;
  };
  // Eight sectors of 45° are centred on their bearings, so sector 0 runs from 337.5 up to but not
  // including 22.5, after wrapping: -10 becomes 350 and 765 becomes 45. A speed equal to an edge
  // goes to the higher bin, so 2.0 is in bin 1, and the last bin has no upper limit. NaN lands in
  // sector 0 and the last bin.
  const Case cases[] = {
      {337.5, 1.0, 0, 0}, {-10.0, 1.0, 0, 0}, {22.5, 1.0, 1, 0}, {22.4, 1.0, 0, 0},
      {0.0, 2.0, 0, 1},   {90.0, 6.0, 2, 3},  {180.0, 5.9, 4, 2}, {359.9, 100.0, 0, 3},
      {720.0 + 45.0, 0.0, 1, 0}, {kNaN, kNaN, 0, 3},
  };
  for (const Case& c : cases) {
    const auto rose = build_wind_rose(std::vector{window_at(c.direction_deg, c.speed_ms)}, 8, kEdges);
    ASSERT_TRUE(rose);
    std::vector<std::vector<std::uint32_t>> counts(8, std::vector<std::uint32_t>(4, 0));
    counts[c.sector][c.bin] = 1;
    EXPECT_EQ(rose->counts, counts) << c.direction_deg << " at " << c.speed_ms;
  }

  // With no windows, or with zero sectors, there is nothing to divide by, and the result is empty
  // rather than a rose of zeros.
  EXPECT_FALSE(build_wind_rose({}, 8, kEdges));
  EXPECT_FALSE(build_wind_rose(std::vector{window_at(0, 1)}, 0, kEdges));

  // Directions 0, 10 and 355 share sector 0, giving 3 of 4 windows or 75 percent, with speeds 1, 3
  // and 7 in bins 0, 1 and 3. The window at 90° and 5 m/s is alone in sector 2, bin 2.
  const std::vector<WindWindow> four = {window_at(0, 1), window_at(10, 3), window_at(90, 5), window_at(355, 7)};
  const auto rose = build_wind_rose(four, 8, kEdges);
  ASSERT_TRUE(rose);
  EXPECT_EQ(*rose, (WindRose{8,
                             {2.0, 4.0, 6.0},
                             {{1, 1, 0, 1}, {0, 0, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 0},
                              {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}},
                             {75.0, 0.0, 25.0, 0.0, 0.0, 0.0, 0.0, 0.0},
                             4}));
}

TEST(WindRoseTest, EstimateWithRoseNeedsFourWindows) {
  const std::vector<SensorPointRecord> rows = straight_east_flight(400);
  struct Case {
    double window_length_s;
    std::size_t windows;  // (400 - len) / 30 + 1
  };
  // The window counts fall on either side of the limit: 80 / 30 rounds down to 2, plus 1 is 3, and
  // 100 / 30 gives 3, plus 1 is 4.
  for (const Case c : {Case{320.0, 3}, Case{300.0, 4}}) {
    ASSERT_EQ(solve_wind_windows(rows, solver(c.window_length_s)).size(), c.windows);
    const auto estimate = estimate_wind_with_rose(rows, solver(c.window_length_s));
    if (c.windows < 4) {
      EXPECT_FALSE(estimate) << c.windows;
      continue;
    }
    ASSERT_TRUE(estimate);
    EXPECT_NEAR(estimate->second, 5.0, 1e-6);
    EXPECT_EQ(estimate->first.total, 4u);
    // 270 / 45 = 6, the middle of the sector, so a tiny error in the solved direction cannot move
    // a window to a neighbour.
    EXPECT_EQ(estimate->first.counts[6][2], 4u) << "from the west, 4 to 6 m/s";
    EXPECT_EQ(estimate->first.sector_pct[6], 100.0);
  }
}

}  // namespace
}  // namespace korv::testing
