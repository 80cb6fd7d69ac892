/*
 * Runs correct_lateral_positions over hand-built rows and checks the moved positions, the refusal
 * messages, the skipping of bad rows and the statistics. Attitude values become rows through
 * row_at, go in through corrected, which expects success, or refusal, which turns the outcome into
 * text, and come back in metres through offset_of. That last step needs rows that start at
 * latitude and longitude 0. Expected offsets are height times the tangent of the tilt in the
 * simple cases; for random attitudes they come from footprint_by_rotation.
 */
#include "algorithms/lateral.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <numbers>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace korv {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Offsets are checked to 1e-9 m, so this has to be the scale the correction itself uses: 111319
// would already put a 30 m offset out by about 0.3 mm.
constexpr double kMetresPerDegree = 111320.0;
constexpr double kRad = std::numbers::pi / 180.0;

// The defaults make a row that is accepted and does not move: level, facing north, 100 m up. A
// test names just the fields it changes, and designated initialisers must keep the order declared
// here. alt_ttf starts empty, so the height comes from altitude until a test sets it.
struct Attitude {
  std::optional<double> pitch = 0.0;
  std::optional<double> roll = 0.0;
  std::optional<double> heading = 0.0;
  std::optional<double> alt_ttf;
  std::optional<double> altitude = 100.0;
};

// At the equator and the prime meridian a degree is 111320 m both ways, so
// the moved position reads back as the offset in metres.
SensorPointRecord row_at(const Attitude& a, double lat = 0.0, double lon = 0.0) {
  SensorPointRecord row;
  row.lat = lat;
  row.lon = lon;
  row.pitch = a.pitch;
  row.roll = a.roll;
  row.heading = a.heading;
  row.alt_ttf = a.alt_ttf;
  row.altitude = a.altitude;
  return row;
}

struct Metres {
  double north = 0.0;
  double east = 0.0;
};

Metres offset_of(const SensorPointRecord& moved) {
  return {moved.lat * kMetresPerDegree, moved.lon * kMetresPerDegree};
}

LateralCorrection corrected(std::vector<SensorPointRecord> rows, bool skip_invalid = false) {
  auto result = correct_lateral_positions(std::move(rows), skip_invalid);
  // The message is built when the check fails, so error() is not asked of a success. A failure
  // does not stop the test: the caller goes on with an empty correction.
  EXPECT_TRUE(result) << result.error().display();
  return result ? std::move(*result) : LateralCorrection{};
}

std::string refusal(std::vector<SensorPointRecord> rows) {
  auto result = correct_lateral_positions(std::move(rows), false);
  return result ? "accepted" : result.error().display();
}

TEST(LateralCorrection, OffsetsFollowTheAttitude) {
  // 100 m straight down, pitched 10° nose up while flying east.
  const auto east = corrected({row_at({.pitch = 10.0, .heading = 90.0, .alt_ttf = 100.0})});
  const Metres moved = offset_of(east.rows[0]);
  EXPECT_NEAR(moved.east, 100.0 * std::tan(10.0 * kRad), 1e-4);
  EXPECT_NEAR(moved.east, 17.6327, 1e-4);
  EXPECT_NEAR(moved.north, 0.0, 1e-9);
  EXPECT_NEAR(east.mean_bearing_deg, 90.0, 1e-9);

  // Away from the equator a metre east is more of a degree.
  const auto north_of = corrected({row_at({.pitch = 10.0, .heading = 90.0, .alt_ttf = 100.0}, 47.0, 8.0)});
  // cos 47° is 0.682, so a degree of longitude is about 75920 m there and the 17.63 m become
  // 0.000232°, against 0.000158° at the equator.
  EXPECT_NEAR(north_of.rows[0].lon, 8.0 + moved.east / (kMetresPerDegree * std::cos(47.0 * kRad)), 1e-12);
  EXPECT_NEAR(north_of.rows[0].lat, 47.0, 1e-12);

  // Level flight: nothing moves, and a zero sum points north.
  const auto level = corrected({row_at({.heading = 123.0}, 47.5, 8.25), row_at({.heading = 300.0}, 47.5, 8.25)});
  for (const auto& row : level.rows) {
    EXPECT_EQ(row.lat, 47.5);
    EXPECT_EQ(row.lon, 8.25);
  }
  EXPECT_EQ(level.mean_offset_m, 0.0);
  EXPECT_EQ(level.max_offset_m, 0.0);
  EXPECT_EQ(level.mean_bearing_deg, 0.0);
}

TEST(LateralCorrection, RefusalsNameTheFirstProblemOfTheRow) {
  struct Case {
    const char* name;
    Attitude attitude;
    const char* expected;
  };
  // A tilt of 84° passes and 85° does not, and both axes count: acos(cos 60° · cos 80°) is 85.02°,
  // though neither angle reaches 85°. A finite alt_ttf is used even when it is -0, as the message
  // shows, while a NaN or missing one gives way to altitude.
  const Case cases[] = {
      {"84° is inside the envelope", {.pitch = 84.0}, "accepted"},
      {"85° is not", {.pitch = 85.0},
       "row 0: combined tilt of 85.0° is outside the flight envelope (pitch=85.0°, roll=0.0°)"},
      {"past vertical", {.pitch = 120.0},
       "row 0: combined tilt of 120.0° is outside the flight envelope (pitch=120.0°, roll=0.0°)"},
      {"both axes", {.pitch = 60.0, .roll = -80.0},
       "row 0: combined tilt of 85.0° is outside the flight envelope (pitch=60.0°, roll=-80.0°)"},
      {"alt_ttf NaN falls back to altitude", {.alt_ttf = kNaN, .altitude = 50.0}, "accepted"},
      {"no height at all", {.alt_ttf = std::nullopt, .altitude = std::nullopt},
       "row 0: altitude is missing or non-finite"},
      {"ground level", {.altitude = 0.0}, "row 0: altitude must be > 0 m AGL (got 0)"},
      {"below ground", {.altitude = -2.5}, "row 0: altitude must be > 0 m AGL (got -2.5)"},
      {"alt_ttf wins even when not positive", {.alt_ttf = -0.0, .altitude = 50.0},
       "row 0: altitude must be > 0 m AGL (got -0)"},
      {"pitch is tested first", {.pitch = std::nullopt, .heading = std::nullopt},
       "row 0: pitch is missing or non-finite"},
      {"a NaN roll", {.roll = kNaN}, "row 0: roll is missing or non-finite"},
      {"an infinite heading", {.heading = std::numeric_limits<double>::infinity()},
       "row 0: heading is missing or non-finite"},
  };
  for (const Case& c : cases) EXPECT_EQ(refusal({row_at(c.attitude)}), c.expected) << c.name;

  // A position that is not finite is refused after the attitude's own
  // refusals, and a skipped one leaves the others as they are.
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const Attitude rolled{.roll = 10.0};
  const struct {
    const char* name;
    SensorPointRecord row;
    const char* expected;
  } placed[] = {
      {"latitude at infinity", row_at(rolled, kInf, 8.0), "row 0: corrected position is not finite"},
      {"longitude at minus infinity", row_at(rolled, 47.0, -kInf), "row 0: corrected position is not finite"},
      {"a NaN latitude", row_at({}, kNaN, 8.0), "row 0: corrected position is not finite"},
      {"the attitude is refused first", row_at({.pitch = std::nullopt}, kInf, 8.0),
       "row 0: pitch is missing or non-finite"},
  };
  for (const auto& c : placed) EXPECT_EQ(refusal({c.row}), c.expected) << c.name;
  std::vector<SensorPointRecord> rows_with_one(3, row_at(rolled, 47.0, 8.0));
  rows_with_one[1].lat = kInf;
  const LateralCorrection skipped = corrected(rows_with_one, true);
  ASSERT_EQ(skipped.rows.size(), 2u);
  for (const SensorPointRecord& row : skipped.rows) EXPECT_TRUE(std::isfinite(row.lat) && std::isfinite(row.lon));

  std::vector<SensorPointRecord> rows(5, row_at({}));
  // Row 3 lacks its heading and row 4 its pitch. Pitch is tested before heading within a row, but
  // rows are taken in order, so row 3 is the one reported.
  rows[3].heading.reset();
  rows[4].pitch.reset();
  EXPECT_EQ(refusal(rows), "row 3: heading is missing or non-finite");
}

TEST(LateralCorrection, HeightPrefersAltTtf) {
  // Pitch 45° looking north: the offset equals the height used.
  const auto rows = corrected({row_at({.pitch = 45.0, .alt_ttf = 30.0, .altitude = 80.0}),
                               row_at({.pitch = 45.0, .alt_ttf = kNaN, .altitude = 50.0})});
  EXPECT_NEAR(offset_of(rows.rows[0]).north, 30.0, 1e-9);
  EXPECT_NEAR(offset_of(rows.rows[1]).north, 50.0, 1e-9);
}

TEST(LateralCorrection, SkippingKeepsTheGoodRowsInOrderWithTheirFields) {
  std::vector<SensorPointRecord> rows;
  for (int i = 0; i < 6; ++i) {
    SensorPointRecord row = row_at({.pitch = 45.0, .altitude = 10.0}, 47.0, 8.0);
    row.value = i;
    row.ts_ms = 1000 + i;
    row.extras = R"({"n":")" + std::string(40, static_cast<char>('a' + i)) + R"("})";
    rows.push_back(row);
  }
  rows[1].pitch.reset();
  rows[3].altitude = 0.0;
  // Pitch is already 45°, so the combined tilt is acos(cos 45° · cos 89°), about 89.3°. The three
  // bad rows thus fail for different reasons: a missing angle, no height and too much tilt.
  rows[4].roll = 89.0;
  const auto kept = corrected(rows, true);
  ASSERT_EQ(kept.rows.size(), 3u);
  const int expected[] = {0, 2, 5};
  for (std::size_t i = 0; i < 3; ++i) {
    SensorPointRecord original = rows[static_cast<std::size_t>(expected[i])];
    original.lat = kept.rows[i].lat;
    original.lon = kept.rows[i].lon;
    EXPECT_EQ(kept.rows[i], original) << "only the position changes";
    EXPECT_NE(kept.rows[i].lat, 47.0);
  }
  EXPECT_EQ(refusal(rows), "row 1: pitch is missing or non-finite");

  std::vector<SensorPointRecord> all_bad(3, row_at({.pitch = std::nullopt}));
  const auto none = corrected(all_bad, true);
  EXPECT_TRUE(none.rows.empty());
  // With no row left there is no count to divide by: the mean has to be 0 and not the NaN of 0 /
  // 0.
  EXPECT_EQ(none.mean_offset_m, 0.0);
  EXPECT_EQ(none.mean_bearing_deg, 0.0);
}

TEST(LateralCorrection, StatisticsSumTheOffsetVectors) {
  // 10 m north (pitch 45° heading north, 10 m up) and 30 m east.
  const SensorPointRecord north = row_at({.pitch = 45.0, .heading = 0.0, .altitude = 10.0});
  const SensorPointRecord east = row_at({.pitch = 45.0, .heading = 90.0, .altitude = 30.0});
  const SensorPointRecord west = row_at({.pitch = 45.0, .heading = 270.0, .altitude = 30.0});
  struct Case {
    std::vector<SensorPointRecord> rows;
    // The mean is the average length, (10 + 30) / 2 = 20 m; half the length of the summed vectors
    // would be 15.8 m. The bearing does come from that sum. West gives atan2(-30, 0) = -90°, to be
    // reported as 270°.
    double mean, max, bearing;
  };
  const Case cases[] = {
      {{north, east}, 20.0, 30.0, std::atan2(30.0, 10.0) / kRad},  // 71.565°, not 45°
      {{west}, 30.0, 30.0, 270.0},
  };
  for (const Case& c : cases) {
    const auto result = corrected(c.rows);
    EXPECT_NEAR(result.mean_offset_m, c.mean, 1e-9);
    EXPECT_NEAR(result.max_offset_m, c.max, 1e-9);
    EXPECT_NEAR(result.mean_bearing_deg, c.bearing, 1e-6);
    EXPECT_GE(result.mean_bearing_deg, 0.0);
    EXPECT_LT(result.mean_bearing_deg, 360.0);
  }
}

// An independent road to the footprint: the rotation heading (z), then
// pitch (y), then roll (x) as matrices, the body's down axis through it, and
// that ray cut with the ground plane h below.
Metres footprint_by_rotation(double pitch_deg, double roll_deg, double heading_deg, double h) {
  using Matrix = std::array<std::array<double, 3>, 3>;
  const auto multiply = [](const Matrix& a, const Matrix& b) {
    Matrix product{};
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j)
        for (int k = 0; k < 3; ++k) product[i][j] += a[i][k] * b[k][j];
    return product;
  };
  const double t = pitch_deg * kRad, f = roll_deg * kRad, p = heading_deg * kRad;
  const Matrix yaw{{{std::cos(p), -std::sin(p), 0}, {std::sin(p), std::cos(p), 0}, {0, 0, 1}}};
  const Matrix pitch{{{std::cos(t), 0, std::sin(t)}, {0, 1, 0}, {-std::sin(t), 0, std::cos(t)}}};
  const Matrix roll{{{1, 0, 0}, {0, std::cos(f), -std::sin(f)}, {0, std::sin(f), std::cos(f)}}};
  // The rightmost factor acts first on a body vector, so roll is applied first and heading last.
  // Matrix products do not commute, so another order would give other footprints.
  const Matrix body_to_ned = multiply(multiply(yaw, pitch), roll);
  // The third column is where the body's down axis (0, 0, 1) ends up. With pitch 10° and heading
  // 90° it is (0, sin 10°, cos 10°), and h · east / down gives h · tan 10°.
  const double north = body_to_ned[0][2], east = body_to_ned[1][2], down = body_to_ned[2][2];
  // Needs down, which equals cos(pitch) · cos(roll), to be above zero, or the ray does not meet
  // the ground below. The caller leaves out tilts near that point.
  return {h * north / down, h * east / down};
}

TEST(LateralCorrection, AgreesWithARotatedBeamOverRandomAttitudes) {
  std::mt19937_64 random(20240305);
  std::uniform_real_distribution<double> tilt(-80.0, 80.0), heading(0.0, 360.0), height(0.5, 150.0);
  int checked = 0;
  while (checked < 2000) {
    const double pitch = tilt(random), roll = tilt(random);
    // 0.11 is a combined tilt of about 83.7°, short of the 85° that is refused; two tilts of 80°
    // would reach 88.3° and fail in corrected. Draws passed over are not counted, so 2000
    // attitudes really are compared.
    if (std::cos(pitch * kRad) * std::cos(roll * kRad) < 0.11) continue;
    const double psi = heading(random), h = height(random);
    const Metres expected = footprint_by_rotation(pitch, roll, psi, h);
    const auto result = corrected({row_at({.pitch = pitch, .roll = roll, .heading = psi, .alt_ttf = h})});
    const Metres moved = offset_of(result.rows[0]);
    ASSERT_NEAR(moved.north, expected.north, 1e-9) << pitch << " " << roll << " " << psi << " " << h;
    ASSERT_NEAR(moved.east, expected.east, 1e-9) << pitch << " " << roll << " " << psi << " " << h;
    ++checked;
  }
}

}  // namespace
}  // namespace korv
