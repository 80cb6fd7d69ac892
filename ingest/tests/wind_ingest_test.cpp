/*
 * Pins down the wind ingest records in three areas: decoding options from JSON, clipping and
 * moving rows, and averaging rows into one vector mean. Refusals are compared by their exact
 * message text, so rewording a decoder message fails here. The averaging tests pass rows to a
 * WindAccumulator with add and read the answer from finish, which leaves the sums as they are.
 * Cases kept in tables print their JSON text or name on failure, since the loop hides which entry
 * was running.
 */
#include "ingest/wind_ingest.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/decode.hpp"
#include "core/json.hpp"

namespace korv {
namespace {

// Folds the three outcomes into one string so a table can compare them. A syntax error gets the
// "unparsed: " prefix, which keeps it apart from a refusal by the record itself, and success gives
// "ok".
std::string options_error(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return "unparsed: " + value.error().display();
  auto options = decode::from_value<WindIngestOptions>(*value, decode::Duplicates::Refuse);
  return options ? "ok" : options.error().message;
}

TEST(WindIngestOptions, DecodingRefusals) {
  struct Case {
    const char* json;
    const char* message;
  };
  // Only averageSingle is mandatory, so the first case gets past its null bound and fails on the
  // absent key. A whole number written as 5.0 is still refused for an i64, and 9223372036854775808
  // is one above the largest i64.
  const std::vector<Case> cases = {
      {R"({"clipTsMinMs":null})", "missing field `averageSingle`"},
      {R"({"averageSingle":null})", "invalid type: null, expected a boolean"},
      {R"({"averageSingle":true,"clipTsMinMs":1.5})", "invalid type: floating point `1.5`, expected i64"},
      {R"({"averageSingle":true,"clipTsMaxMs":5.0})", "invalid type: floating point `5.0`, expected i64"},
      {R"({"averageSingle":true,"clipTsMinMs":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"([null,null,true,null])", "invalid length 4, expected struct WindIngestOptions with 5 elements"},
      {R"({"averageSingle":true,"averageSingle":false})", "duplicate field `averageSingle`"},
  };
  for (const auto& c : cases) EXPECT_EQ(options_error(c.json), c.message) << c.json;
}

TEST(WindIngestOptions, DecodedForms) {
  struct Case {
    const char* json;
    WindIngestOptions expected;
  };
  // The expected braces follow declaration order: lower bound, upper bound, averaging, latitude,
  // longitude. The integer 48 is accepted for a double, although a fraction is refused for an
  // integer field.
  const std::vector<Case> cases = {
      {R"({"averageSingle":false})", {}},
      {R"({"averageSingle":true,"future":1,"moveToLat":48,"moveToLon":11.5})",
       {std::nullopt, std::nullopt, true, 48.0, 11.5}},
      {R"([1000,-9223372036854775808,false,null,2])",
       {1000, std::numeric_limits<std::int64_t>::min(), false, std::nullopt, 2.0}},
  };
  for (const auto& c : cases) {
    auto options = decode::from_json<WindIngestOptions>(c.json);
    // ASSERT rather than EXPECT, because the next line dereferences the result.
    ASSERT_TRUE(options) << c.json << ": " << options.error().display();
    EXPECT_EQ(*options, c.expected) << c.json;
  }
  // Six elements are refused just as four are above: the array form takes no surplus values, even
  // null ones.
  EXPECT_FALSE(decode::from_json<WindIngestOptions>("[null,null,true,null,null,null]"));
}

TEST(WindIngestOptions, ClippingAndMoving) {
  struct Case {
    const char* name;
    std::optional<std::int64_t> min, max;
    int kept;  // of the rows at 999, 1000, 2000, 2001 and one without a time
  };
  const std::vector<std::optional<std::int64_t>> times = {999, 1000, 2000, 2001, std::nullopt};
  // With 1000 to 2000 the rows at exactly 1000 and 2000 stay, while 999, 2001 and the timeless row
  // go. Bounds given the wrong way round are not swapped: no time is both at least 2001 and at
  // most 999, so nothing is kept.
  const std::vector<Case> cases = {
      {"both bounds, inclusive", 1000, 2000, 2},
      {"lower bound only", 1000, std::nullopt, 3},
      {"upper bound only", std::nullopt, 2000, 3},
      {"no bounds keeps the timeless row", std::nullopt, std::nullopt, 5},
      {"lower above upper", 2001, 999, 0},
  };
  for (const auto& c : cases) {
    WindIngestOptions options{c.min, c.max, false, {}, {}};
    int kept = 0;
    for (auto ts : times) kept += options.clips_out(ts) ? 0 : 1;
    EXPECT_EQ(kept, c.kept) << c.name;
  }

  // One row serves both checks. The latitude alone must change neither coordinate, as a half move
  // would put the row at a place nobody asked for.
  WindSampleRecord row{.lat = 1.5, .lon = 2.5};
  WindIngestOptions lat_only{.move_to_lat = 48.0};
  lat_only.move(row);
  EXPECT_EQ(row.lat, 1.5);
  EXPECT_EQ(row.lon, 2.5);
  WindIngestOptions both{.move_to_lat = 48.1, .move_to_lon = 11.7};
  both.move(row);
  EXPECT_EQ(row.lat, 48.1);
  EXPECT_EQ(row.lon, 11.7);
}

// Time and height are absent unless given, so a test can leave them out and exercise the paths for
// rows that lack them.
WindSampleRecord wind_row(double speed, double direction, std::optional<std::int64_t> ts = {},
                          std::optional<double> height = {}, double lat = 0, double lon = 0) {
  return WindSampleRecord{.lat = lat, .lon = lon, .ts_ms = ts, .speed_ms = speed,
                          .direction_deg = direction, .height_m = height};
}

TEST(WindAccumulator, VectorMeans) {
  struct Case {
    const char* name;
    std::vector<WindSampleRecord> rows;
    double speed, direction;
  };
  // In the first case the sine parts are 3 and -1, so their mean is 1, pointing to 90; averaging
  // the plain speeds would give 2. In the second the mean vector is (2, 2), whose length is 2.828
  // at 45 degrees. West comes out of atan2 as -90 and needs 360 added. In the last, adding 360 to
  // -1e-15 rounds to exactly 360, which must fold back to 0.
  const std::vector<Case> cases = {
      {"opposite winds cancel by vector", {wind_row(3, 90), wind_row(1, 270)}, 1.0, 90.0},
      {"a quarter apart", {wind_row(4, 0), wind_row(4, 90)}, 2.8284271247461903, 45.0},
      {"west", {wind_row(2, 270)}, 2.0, 270.0},
      {"a hair below north is north, not 360", {wind_row(5, -1e-15)}, 5.0, 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WindAccumulator accumulator;
    for (const auto& row : c.rows) accumulator.add(row);
    auto mean = accumulator.finish();
    ASSERT_TRUE(mean);
    EXPECT_DOUBLE_EQ(mean->speed_ms, c.speed);
    EXPECT_DOUBLE_EQ(mean->direction_deg, c.direction);
    // The double comparison above allows a few units of rounding, so the half-open range is
    // checked strictly on its own.
    EXPECT_GE(mean->direction_deg, 0.0);
    EXPECT_LT(mean->direction_deg, 360.0);
    EXPECT_FALSE(mean->rose);
  }
}

TEST(WindAccumulator, PositionHeightAndTime) {
  WindAccumulator accumulator;
  EXPECT_FALSE(accumulator.finish());
  // The times arrive out of order and one row has none, so the span must come from the smallest
  // and largest time seen: 1000 to 1003, half of 3 rounded down to 1. The heights divide by 2, not
  // by 3, while latitude and longitude divide by all three rows.
  accumulator.add(wind_row(1, 0, 1003, std::nullopt, 10, 20));
  accumulator.add(wind_row(1, 0, std::nullopt, 4.0, 12, 22));
  accumulator.add(wind_row(1, 0, 1000, 6.0, 14, 24));
  auto mean = accumulator.finish();
  ASSERT_TRUE(mean);
  EXPECT_EQ(mean->lat, 12.0);
  EXPECT_EQ(mean->lon, 22.0);
  EXPECT_EQ(mean->height_m, 5.0);  // over the rows that have one
  EXPECT_EQ(mean->ts_ms, 1001);    // midpoint, rounded down
  EXPECT_EQ(accumulator.row_count(), 3u);

  WindAccumulator timeless;
  timeless.add(wind_row(1, 0));
  EXPECT_FALSE(timeless.finish()->ts_ms);
  EXPECT_FALSE(timeless.finish()->height_m);

  // The widest possible span is 2^64 - 1. Its half, 2^63 - 1, added to the minimum gives -1; a
  // signed subtraction would overflow on the way.
  WindAccumulator extremes;
  extremes.add(wind_row(1, 0, std::numeric_limits<std::int64_t>::min()));
  extremes.add(wind_row(1, 0, std::numeric_limits<std::int64_t>::max()));
  EXPECT_EQ(extremes.finish()->ts_ms, -1);
}

TEST(WindIngestRecords, ResultErrorAndNames) {
  WindIngestResult result{LayerId{3}, 1, 2, 3, false};
  // Comparing the whole text also fixes the key order and the absence of spaces.
  EXPECT_EQ(result.serialize(),
            R"({"layerId":3,"filesIngested":1,"rowsIngested":2,"rowsClippedOut":3,"averaged":false})");
  EXPECT_EQ(no_wind_rows_error().display(),
            "internal: no wind rows survived clipping; nothing to average");
  EXPECT_EQ(averaged_display_name(1, "tripod.csv"), "averaged (tripod.csv)");
  EXPECT_EQ(averaged_display_name(3, "tripod.csv"), "averaged (3 files)");
}

}  // namespace
}  // namespace korv
