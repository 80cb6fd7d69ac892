// The figures, texts and verdicts of sensor quality control, fed directly.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "app/commands/analysis/qc.hpp"
#include "core/qc_result.hpp"
#include "testsupport/flight.hpp"

namespace korv {
namespace {

// The two non-finite values stand in for figures that are present in a record but must not be
// counted.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr std::int64_t kMay15 = 1'715'731'200'000;  // 2024-05-15 00:00:00 UTC
constexpr std::int64_t kMinute = 60'000;

// The return after the switch covers a value outside the three enumerators, which would otherwise
// run off the end of the function.
const char* status_word(QcStatus status) {
  switch (status) {
    case QcStatus::Good: return "good";
    case QcStatus::Warning: return "warning";
    case QcStatus::Skipped: return "skipped";
  }
  return "?";
}

// "status: observation"
std::string verdict(const QcCheck& check) { return std::string(status_word(check.status)) + ": " + check.observation; }
// "none" means the check was not made at all. That differs from "skipped", where the check is in
// the result but could not be judged.
std::string verdict(const std::optional<QcCheck>& check) { return check ? verdict(*check) : "none"; }

TEST(QcHeader, TimeTexts) {
  using Range = std::optional<std::pair<std::int64_t, std::int64_t>>;
  constexpr std::int64_t kLowest = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kHighest = std::numeric_limits<std::int64_t>::max();
  struct Case {
    std::string name;
    // The first and last time in milliseconds since 1970, empty when no record has a time.
    Range range;
    std::optional<double> mean_lon;
    std::optional<std::string> utc;
    std::optional<std::string> local;
  };
  // A date is repeated after the dash only when it changes. Longitude -75 gives five hours back,
  // so 23:50 and 00:20 UTC become 18:50 and 19:20 on the same day. Times are rounded down to whole
  // seconds: -1 ms falls in the last second of 1969, and 999 ms still reads 00:00:00. Without a
  // mean longitude there is no local text, and without times there is neither.
  const std::vector<Case> cases = {
      {"across midnight, local on one date", Range{{kMay15 - 10 * kMinute, kMay15 + 20 * kMinute}}, -75.0,
       "2024-05-14 23:50:00 – 2024-05-15 00:20:00 UTC", "2024-05-14 18:50:00 – 19:20:00 (UTC-5)"},
      {"one record before 1970", Range{{-1, -1}}, 0.0, "1969-12-31 23:59:59 – 23:59:59 UTC",
       "1969-12-31 23:59:59 – 23:59:59 (UTC+0)"},
      {"no finite longitude", Range{{kMay15, kMay15 + 999}}, std::nullopt, "2024-05-15 00:00:00 – 00:00:00 UTC",
       std::nullopt},
      {"no times", std::nullopt, 7.0, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QcTimeTexts texts = qc_time_texts(c.range, c.mean_lon);
    EXPECT_EQ(texts.utc, c.utc);
    EXPECT_EQ(texts.local, c.local);
  }
  // Adding eleven hours to the highest 64-bit time does not fit in 64 bits, so the local end must
  // be reached without overflow. Longitude 170 over 15 is 11.33, hence UTC+11, and 07:12:55
  // becomes 18:12:55. Only the ends of the texts are compared.
  const QcTimeTexts extreme = qc_time_texts(Range{{kLowest, kHighest}}, 170.0);
  ASSERT_TRUE(extreme.local);
  EXPECT_TRUE(extreme.local->ends_with("292278994-08-17 18:12:55 (UTC+11)")) << *extreme.local;
  EXPECT_TRUE(extreme.utc->ends_with("292278994-08-17 07:12:55 UTC")) << *extreme.utc;
}

TEST(QcHeader, LocalOffsetFromTheMeanLongitude) {
  // The offset is the longitude over 15, with halves rounded away from zero: 7.4 gives 0.49 and so
  // 0, while 7.5 gives 0.5 and so 1. Results are held between -12 and 14: 225 would give 15, and
  // -190 would give -13.
  const std::vector<std::pair<double, int>> cases = {{7.4, 0},   {7.5, 1},    {-7.5, -1},  {172.0, 11},
                                                     {-179.0, -12}, {225.0, 14}, {-190.0, -12}};
  for (const auto& [lon, offset] : cases) EXPECT_EQ(local_offset_hours(lon), offset) << lon;
}

TEST(QcHeader, SensorTypeLabel) {
  // No style, text that is not JSON and a style without the key all read as Unknown. A type that
  // is not in the table is shown as it stands, even when empty, and the match is case-sensitive,
  // so "TDLAS" is not translated.
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {std::nullopt, "Unknown"},
      {"not a style", "Unknown"},
      {R"({"color":"red"})", "Unknown"},
      {R"({"sensorType":"tdlas"})", "Column (TDLAS)"},
      {R"({"sensorType":"sniffer"})", "Point source (sniffer)"},
      {R"({"sensorType":"TDLAS"})", "TDLAS"},
      {R"({"sensorType":""})", ""},
  };
  for (const auto& [style, label] : cases) EXPECT_EQ(sensor_type_label(style), label) << style.value_or("-");
}

TEST(QcPositioning, CoordinatesThreshold) {
  // The limit of 30% is inclusive and applied before rounding: 30.04 prints as 30.0% and is a
  // warning all the same.
  const std::vector<std::pair<double, std::string>> cases = {
      {0.0, "good: 0.0% of records have no latitude/longitude."},
      {30.0, "good: 30.0% of records have no latitude/longitude."},
      {30.04, "warning: 30.0% of records have no latitude/longitude."},
      {30.1, "warning: 30.1% of records have no latitude/longitude."},
      {100.0, "warning: 100.0% of records have no latitude/longitude."},
  };
  for (const auto& [pct, expected] : cases) EXPECT_EQ(verdict(coordinates_check(pct)), expected);
  EXPECT_EQ(coordinates_check(0.0).reference, "Normal: at most 30% of records missing.");
}

TEST(QcPositioning, DecimalPlacesAndGrid) {
  // The count stops at 8, which is what one third gives. The sign does not matter, and whole
  // numbers have no decimals.
  const std::vector<std::pair<double, std::uint32_t>> places = {
      {51.123456, 6}, {4.5678901, 7}, {51.0, 0}, {-4.25, 2}, {0.0, 0}, {1.0 / 3.0, 8}, {-0.1234567, 7}};
  for (const auto& [x, k] : places) EXPECT_EQ(coordinate_decimal_places(x), k) << x;

  // The index is the number of decimals. The grid is 111320 m divided by ten for each decimal: two
  // decimals give 1113.2 m, shown as 1113, and six give 0.11 m, shown as 0.1. From seven on the
  // figure would round to zero, so the text changes.
  const std::vector<std::string> grids = {"~111320 m", "~11132 m", "~1113 m", "~111 m",     "~11 m",
                                          "~1 m",      "~0.1 m",   "under 0.1 m", "under 0.1 m"};
  for (std::uint32_t d = 0; d <= 8; ++d) {
    const QcCheck check = coordinate_precision_check(d);
    EXPECT_EQ(check.observation, "Coordinates are recorded to " + std::to_string(d) + " decimal places (" +
                                     grids[d] + " grid).");
    // Six decimals is the first precision that passes.
    EXPECT_EQ(check.status, d < 6 ? QcStatus::Warning : QcStatus::Good) << d;
  }
}

// The counts are flights and starts inside. One start inside is enough for a warning, whatever the
// number of flights; without counts the check is skipped and explains why.
TEST(QcPositioning, StartPosition) {
  EXPECT_EQ(verdict(start_position_check(std::nullopt)), "skipped: No survey lines detected.");
  EXPECT_EQ(start_position_check(std::nullopt).explanation,
            "Survey lines could not be identified, so the start position can't be assessed.");
  EXPECT_EQ(verdict(start_position_check(SurveyStartCounts{3, 1})),
            "warning: 1 of 3 flight(s) start inside the surveyed area.");
  EXPECT_EQ(verdict(start_position_check(SurveyStartCounts{3, 0})),
            "good: 0 of 3 flight(s) start inside the surveyed area.");
}

TEST(QcReadings, ValueAndSamplingThresholds) {
  EXPECT_EQ(verdict(value_check(10.0)), "good: 10.0% of locations have no reading in any record.");
  // 2 of 19 is 10.53%, just over the inclusive limit of 10%.
  EXPECT_EQ(verdict(value_check(100.0 * 2 / 19)), "warning: 10.5% of locations have no reading in any record.");
  // The limit of 1 Hz is inclusive and applied to the unrounded rate, so 0.999 prints as 1.00 Hz
  // and still warns.
  const std::vector<std::pair<std::optional<double>, std::string>> rates = {
      {10.0, "good: Average logging rate is 10.00 Hz."},
      {121.0 / 60.0, "good: Average logging rate is 2.02 Hz."},
      {1.0, "good: Average logging rate is 1.00 Hz."},
      {0.999, "warning: Average logging rate is 1.00 Hz."},
      {0.5, "warning: Average logging rate is 0.50 Hz."},
      {std::nullopt, "skipped: Logging rate could not be measured."},
  };
  for (const auto& [rate, expected] : rates) {
    const QcCheck check = sampling_frequency_check(rate);
    EXPECT_EQ(verdict(check), expected);
    // The reference is given even when the rate could not be measured.
    EXPECT_EQ(check.reference, "Normal: at least 1 Hz.");
  }
}

// Rows of one file at the given times, each with a reading.
void add_file(std::vector<SensorPointRecord>& rows, std::vector<std::uint32_t>& files, std::uint32_t file,
              const std::vector<std::int64_t>& times, std::optional<double> value = 1.0) {
  for (const std::int64_t t : times) {
    SensorPointRecord row;
    row.ts_ms = t;
    row.value = value;
    rows.push_back(row);
    // Rows and files run in parallel: entry k of one belongs to entry k of the other, so both must
    // grow together.
    files.push_back(file);
  }
}

// `count` times from `first` to `last`, evenly spaced but for the last.
std::vector<std::int64_t> times(std::size_t count, std::int64_t first, std::int64_t step, std::int64_t last) {
  std::vector<std::int64_t> out;
  // Written as k + 1 < count so that a count of zero does not wrap around. `last` is added in any
  // case, so the result is never empty. With 600 times from 0 in steps of 100, the loop ends at
  // 59'800 and the final one is 60'000.
  for (std::size_t k = 0; k + 1 < count; ++k) out.push_back(first + static_cast<std::int64_t>(k) * step);
  out.push_back(last);
  return out;
}

TEST(QcReadings, LoggingRatePooledOverFiles) {
  struct Case {
    std::string name;
    std::vector<SensorPointRecord> rows;
    std::vector<std::uint32_t> files;
    std::optional<double> rate;
  };
  // The rates start out empty; the cases that set none expect no rate at all.
  std::vector<Case> cases(6);
  cases[0].name = "two files of 600 over 60 s, an hour apart";
  add_file(cases[0].rows, cases[0].files, 1, times(600, 0, 100, 60'000));
  add_file(cases[0].rows, cases[0].files, 2, times(600, 3'600'000, 100, 3'660'000));
  // 1200 readings over twice 60 s give 10 Hz. The hour between the files is not part of the time,
  // which it would be if the span were taken over the whole layer.
  cases[0].rate = 10.0;
  cases[1].name = "121 readings 0.5 s apart";
  add_file(cases[1].rows, cases[1].files, 1, times(121, 0, 500, 60'000));
  // Readings are counted, not the intervals between them: 121 over 60 s, not 120.
  cases[1].rate = 121.0 / 60.0;
  cases[2].name = "equal times add nothing";
  add_file(cases[2].rows, cases[2].files, 1, {5000, 5000, 5000});
  add_file(cases[2].rows, cases[2].files, 2, times(61, 0, 1000, 61'000));
  // 61 readings over 61 s. The first file spans no time, so its three readings are left out too;
  // counting them would give 64 over 61.
  cases[2].rate = 1.0;
  cases[3].name = "times without counting values";
  // A time counts only together with a finite reading, so neither missing nor NaN values yield a
  // rate.
  add_file(cases[3].rows, cases[3].files, 1, times(10, 0, 1000, 9000), std::nullopt);
  add_file(cases[3].rows, cases[3].files, 2, times(10, 0, 1000, 9000), kNaN);
  // One reading in a file spans no time. The second between the two files must not be used
  // instead.
  cases[4].name = "a single timed reading per file";
  add_file(cases[4].rows, cases[4].files, 1, {0});
  add_file(cases[4].rows, cases[4].files, 2, {1000});
  cases[5].name = "the widest span";
  add_file(cases[5].rows, cases[5].files, 1,
           {std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()});
  // The span is 2^64 - 1 ms, more than a signed 64-bit difference can hold. The expected value is
  // written as the same division, since the rates are compared exactly.
  cases[5].rate = 2.0 / (18446744073709551615.0 / 1000.0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(logging_rate_hz(c.rows, c.files), c.rate);
  }
  EXPECT_EQ(verdict(sampling_frequency_check(logging_rate_hz(cases[5].rows, cases[5].files))),
            "warning: Average logging rate is 0.00 Hz.");
}

TEST(QcAltitude, TtfStability) {
  // A reading counts when it lies more than 30% of the mean away from it. For 20, 21, 19, 40 the
  // mean is 25 and the limit 7.5, so one of four deviates. For 7, 13, 10, 10 the limit is 3 and a
  // distance of exactly 3 does not count. In the ten-value row the mean is 13 and the three 20s
  // deviate, giving 30%, which is still good. A mean of zero yields 0.0%.
  const std::vector<std::pair<std::vector<double>, std::string>> cases = {
      {{20, 21, 19, 40}, "good: 25.0% of TTF readings deviate over 30% from the mean."},
      {{10, 10, 30, 30}, "warning: 100.0% of TTF readings deviate over 30% from the mean."},
      {{7, 13, 10, 10}, "good: 0.0% of TTF readings deviate over 30% from the mean."},
      {{10, 10, 10, 10, 10, 10, 10, 20, 20, 20}, "good: 30.0% of TTF readings deviate over 30% from the mean."},
      {{-5, 5}, "good: 0.0% of TTF readings deviate over 30% from the mean."},
  };
  for (const auto& [ttf, expected] : cases) EXPECT_EQ(verdict(ttf_stability_check(ttf)), expected);
  EXPECT_EQ(ttf_stability_check(std::vector<double>{1.0}).reference,
            "Normal: at most 30% of readings deviate over 30%.");
}

TEST(QcAltitude, SensorRange) {
  const std::string falcon = "Pergam Falcon Plus (position CSV)";
  const std::string weak =
      "Above 30 m the Pergam Falcon's reflected signal weakens, which can add noise to the readings; flying "
      "lower would improve data quality.";
  const std::string beyond =
      "Above 80 m the Pergam Falcon is beyond its practical range, so readings are unreliable. This is a "
      "serious issue — the survey should be re-flown lower.";
  const std::string within = "Flight height is within the Pergam Falcon's reliable operating range.";
  // The explanation is compared only where a check is returned, so it is left empty in the cases
  // that expect none.
  struct Case {
    std::vector<double> ttf;
    std::optional<std::string> model;
    std::string verdict;
    std::string explanation;
  };
  // With an even count the median is the upper of the two middle values: 10, 20, 50, 90 gives 50,
  // not 35. Exactly 30 m is still good, and exactly 80 m is weak but not beyond range. The model
  // matches when it contains "falcon" in any case; another model, no model or no heights give no
  // check.
  const std::vector<Case> cases = {
      {{10, 20, 50, 90}, falcon, "warning: Typical flight height (median TTF) is 50.0 m above ground.", weak},
      {{81}, falcon, "warning: Typical flight height (median TTF) is 81.0 m above ground.", beyond},
      {{80}, falcon, "warning: Typical flight height (median TTF) is 80.0 m above ground.", weak},
      {{30}, falcon, "good: Typical flight height (median TTF) is 30.0 m above ground.", within},
      {{12, 30, 35}, "FALCON", "good: Typical flight height (median TTF) is 30.0 m above ground.", within},
      {{50}, "Pergam Eagle", "none", ""},
      {{50}, std::nullopt, "none", ""},
      {{}, falcon, "none", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model.value_or("-"));
    const std::optional<QcCheck> check = sensor_range_check(c.ttf, c.model);
    EXPECT_EQ(verdict(check), c.verdict);
    if (check) {
      EXPECT_EQ(check->explanation, c.explanation);
      EXPECT_EQ(check->reference, "Normal: below 30 m; above 80 m the Falcon is beyond range.");
    }
  }
}

TEST(QcAltitude, Barometric) {
  // The figure is the largest distance from the mean: 100, 102, 98 has a mean of 100 and reaches
  // 2%. For 100 and 120 the mean is 110 and the distance 9.1%, too much variation to be flagged.
  // Fewer than two altitudes, or a mean of zero, give no check. Where the check is present it is a
  // warning.
  const std::vector<std::pair<std::vector<double>, std::string>> cases = {
      {{100, 102, 98}, "warning: No TTF channel; barometric altitude stays within 2.0% of its mean."},
      {{95, 105}, "warning: No TTF channel; barometric altitude stays within 5.0% of its mean."},
      {{50, 50}, "warning: No TTF channel; barometric altitude stays within 0.0% of its mean."},
      {{100, 120}, "none"},
      {{100}, "none"},
      {{}, "none"},
      {{-5, 5}, "none"},
  };
  for (const auto& [altitudes, expected] : cases) EXPECT_EQ(verdict(barometric_check(altitudes)), expected);
  EXPECT_EQ(barometric_check(std::vector<double>{1, 1})->reference, "Flagged when altitude varies by less than 5%.");
}

QcWind wind_of(std::vector<double> sector_pct, double speed = 3.0) {
  QcWind wind;
  // The size has to be read before the vector is moved from in the next line.
  wind.rose.sectors = static_cast<std::uint32_t>(sector_pct.size());
  wind.rose.sector_pct = std::move(sector_pct);
  wind.mean_speed_ms = speed;
  return wind;
}

TEST(QcWindChecks, DominanceAndSpeed) {
  // A sector must hold more than 50% to count as prevailing, so exactly 50.0 warns. NaN shares are
  // passed over when the strongest sector is sought, and when nothing else is left the strongest
  // is 0.0%.
  const std::vector<std::pair<std::optional<QcWind>, std::string>> dominance = {
      {std::nullopt, "skipped: Wind could not be estimated."},
      {wind_of({50, 25, 25, 0, 0, 0, 0, 0}), "warning: Strongest wind sector holds 50.0% of the windows."},
      {wind_of({50.1, 49.9, 0, 0, 0, 0, 0, 0}), "good: Strongest wind sector holds 50.1% of the windows."},
      {wind_of({kNaN, 20, kNaN}), "warning: Strongest wind sector holds 20.0% of the windows."},
      {wind_of({kNaN, kNaN}), "warning: Strongest wind sector holds 0.0% of the windows."},
  };
  for (const auto& [wind, expected] : dominance) EXPECT_EQ(verdict(wind_direction_check(wind)), expected);
  // The limit of 1.5 m/s is inclusive and applied before rounding: 1.497 prints as 1.50 and warns.
  const std::vector<std::pair<std::optional<QcWind>, std::string>> speed = {
      {std::nullopt, "skipped: Wind could not be estimated."},
      {wind_of({}, 1.5), "good: Estimated mean wind speed is 1.50 m/s."},
      {wind_of({}, 1.497), "warning: Estimated mean wind speed is 1.50 m/s."},
  };
  for (const auto& [wind, expected] : speed) EXPECT_EQ(verdict(wind_speed_check(wind)), expected);
  EXPECT_EQ(wind_speed_check(std::nullopt).reference, "Normal: at least 1.5 m/s.");
  EXPECT_EQ(wind_direction_check(std::nullopt).reference, "Normal: one sector above 50% (a prevailing wind).");
  EXPECT_EQ(wind_speed_check(std::nullopt).explanation, "Too few valid windows to estimate the wind.");
}

// ---- over records -----------------------------------------------------------

SensorPointRecord at(double lat, double lon, std::optional<double> value = 1.0) {
  // No time or height is set, so checks on logging rate and altitude have nothing to work on
  // unless the test fills these in.
  SensorPointRecord row;
  row.lat = lat;
  row.lon = lon;
  row.value = value;
  return row;
}

// Runs the whole assessment instead of a single check. All rows belong to file 1, so they form one
// flight.
QcResult assess(const std::vector<SensorPointRecord>& rows, std::optional<std::string> model = std::nullopt) {
  QcInput input;
  input.layer_name = "S";
  input.sensor_model = std::move(model);
  input.sensor_type_label = "Unknown";
  input.rows = SensorLayerColumns::from_records(rows, std::vector<std::uint32_t>(rows.size(), 1));
  return assess_sensor_records(std::move(input));
}

// The pointer leads into `result` and is good only as long as that lives. With a temporary result
// it may be compared with null but not followed.
const QcCheck* find(const QcResult& result, std::string_view name) {
  for (const QcCheck& check : result.checks) {
    if (check.name == name) return &check;
  }
  return nullptr;
}

// Returns a text of its own, so unlike find it can be used on a temporary result.
std::string verdict_of(const QcResult& result, std::string_view name) {
  const QcCheck* check = find(result, name);
  return check ? verdict(*check) : "none";
}

TEST(QcRecords, PositionsAndLocations) {
  struct Case {
    std::string name;
    std::vector<SensorPointRecord> rows;
    std::string coordinates;
    std::string precision;
    std::string value;
  };
  std::vector<SensorPointRecord> ten;
  // Steps of a millionth of a degree make ten separate locations, of which the first has no
  // reading.
  for (int k = 0; k < 10; ++k) ten.push_back(at(51.0 + k * 1e-6, 4.123456, k == 0 ? std::nullopt : std::optional(1.0)));
  std::vector<SensorPointRecord> nineteen;
  // An infinite value is present but does not count as a reading, so two of the nineteen locations
  // are without one.
  for (int k = 0; k < 19; ++k) nineteen.push_back(at(51.0 + k * 1e-6, 4.123456, k < 2 ? std::optional(kInf) : 1.0));
  // A record needs both axes finite to have a position; when none has, the precision check is left
  // out and the value check reports 0.0%. Precision follows the coarser axis, so 7 and 5 decimals
  // give 5, yet the one row at exactly 51.0 among the ten does not pull the figure down from 6.
  // Records at the same place form one location, and a single finite reading among them suffices.
  // 0.0 and -0.0 compare equal as numbers but are kept apart here, which makes one of two
  // locations empty.
  const std::vector<Case> cases = {
      {"fine coordinates",
       {at(51.123456, 4.5678901)},
       "good: 0.0% of records have no latitude/longitude.",
       "good: Coordinates are recorded to 6 decimal places (~0.1 m grid).",
       "good: 0.0% of locations have no reading in any record."},
      {"7 and 5 decimals",
       {at(51.1234567, 4.12345)},
       "good: 0.0% of records have no latitude/longitude.",
       "warning: Coordinates are recorded to 5 decimal places (~1 m grid).",
       "good: 0.0% of locations have no reading in any record."},
      {"whole degrees",
       {at(51.0, 4.0)},
       "good: 0.0% of records have no latitude/longitude.",
       "warning: Coordinates are recorded to 0 decimal places (~111320 m grid).",
       "good: 0.0% of locations have no reading in any record."},
      {"no position finite on both axes",
       {at(kNaN, 4.0), at(51.0, kInf)},
       "warning: 100.0% of records have no latitude/longitude.",
       "none",
       "good: 0.0% of locations have no reading in any record."},
      {"three records at one place, one with a reading",
       {at(51.5, 4.5, std::nullopt), at(51.5, 4.5, 2.0), at(51.5, 4.5, kNaN)},
       "good: 0.0% of records have no latitude/longitude.",
       "warning: Coordinates are recorded to 1 decimal places (~11132 m grid).",
       "good: 0.0% of locations have no reading in any record."},
      {"0.0 and -0.0 are two locations",
       {at(0.0, 4.5, 2.0), at(-0.0, 4.5, std::nullopt)},
       "good: 0.0% of records have no latitude/longitude.",
       "warning: Coordinates are recorded to 0 decimal places (~111320 m grid).",
       "warning: 50.0% of locations have no reading in any record."},
      {"a NaN reading does not count",
       {at(1.5, 4.5, kNaN)},
       "good: 0.0% of records have no latitude/longitude.",
       "warning: Coordinates are recorded to 1 decimal places (~11132 m grid).",
       "warning: 100.0% of locations have no reading in any record."},
      {"1 of 10 locations without a reading",
       ten,
       "good: 0.0% of records have no latitude/longitude.",
       "good: Coordinates are recorded to 6 decimal places (~0.1 m grid).",
       "good: 10.0% of locations have no reading in any record."},
      {"2 of 19 locations without a reading",
       nineteen,
       "good: 0.0% of records have no latitude/longitude.",
       "good: Coordinates are recorded to 6 decimal places (~0.1 m grid).",
       "warning: 10.5% of locations have no reading in any record."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QcResult result = assess(c.rows);
    EXPECT_EQ(verdict_of(result, "Coordinates"), c.coordinates);
    EXPECT_EQ(verdict_of(result, "Coordinate precision"), c.precision);
    EXPECT_EQ(verdict_of(result, "Value"), c.value);
  }
  // 3 of 10 records without coordinates is still good.
  std::vector<SensorPointRecord> thirty = ten;
  // Losing one axis is enough for the record to count as having no coordinates.
  for (int k = 0; k < 3; ++k) thirty[k].lon = kNaN;
  EXPECT_EQ(verdict_of(assess(thirty), "Coordinates"), "good: 30.0% of records have no latitude/longitude.");
}

TEST(QcRecords, SummaryFigures) {
  std::vector<SensorPointRecord> rows = {at(51.5, 4.5, 3.0), at(51.5, 4.5, -2.0), at(51.5, 4.5, kInf),
                                         at(51.5, 4.5, std::nullopt)};
  const QcResult with_values = assess(rows);
  EXPECT_EQ(with_values.total_records, 4u);
  // The infinite and the missing value are in the total of four but not in the range.
  EXPECT_EQ(with_values.value_min, -2.0);
  EXPECT_EQ(with_values.value_max, 3.0);
  // Without any times the rate and both time texts stay empty, and the sampling check is skipped
  // rather than failed.
  EXPECT_EQ(with_values.value_frequency_hz, std::nullopt);
  EXPECT_EQ(with_values.data_time_utc, std::nullopt);
  EXPECT_EQ(with_values.data_time_local, std::nullopt);
  EXPECT_EQ(verdict_of(with_values, "Sampling frequency"), "skipped: Logging rate could not be measured.");

  // The widest time range there is, in one file.
  std::vector<SensorPointRecord> extremes = {at(0.5, 170.0, 1.0), at(0.5, 170.0, 2.0)};
  // Checks through the whole assessment that neither the time texts nor the rate overflow; the
  // mean longitude of 170 gives the offset of 11 hours.
  extremes[0].ts_ms = std::numeric_limits<std::int64_t>::min();
  extremes[1].ts_ms = std::numeric_limits<std::int64_t>::max();
  const QcResult widest = assess(extremes);
  ASSERT_TRUE(widest.data_time_local);
  EXPECT_TRUE(widest.data_time_local->ends_with("292278994-08-17 18:12:55 (UTC+11)")) << *widest.data_time_local;
  EXPECT_EQ(verdict_of(widest, "Sampling frequency"), "warning: Average logging rate is 0.00 Hz.");

  // With no finite reading there is no range, so both ends are empty, not zero.
  const QcResult without = assess({at(51.5, 4.5, std::nullopt)});
  EXPECT_EQ(without.value_min, std::nullopt);
  EXPECT_EQ(without.value_max, std::nullopt);
}

// Keeps the order of the checks, which is part of what the tests compare.
std::vector<std::string> names(const QcResult& result) {
  std::vector<std::string> out;
  for (const QcCheck& check : result.checks) out.push_back(check.name);
  return out;
}

TEST(QcRecords, OrderCountAndVerdict) {
  // Every conditional check present: finite coordinates, TTF and a Falcon.
  std::vector<SensorPointRecord> full;
  for (int k = 0; k < 4; ++k) {
    SensorPointRecord row = at(51.1234567, 4.1234567, 1.0);
    row.alt_ttf = 20.0;
    // Four readings over 0.3 s are about 13 Hz, well above the limit, so the sampling check is
    // good and cannot spoil the verdict.
    row.ts_ms = kMay15 + k * 100;
    full.push_back(row);
  }
  const QcResult nine = assess(full, "Falcon");
  EXPECT_EQ(names(nine), (std::vector<std::string>{"Coordinates", "Coordinate precision", "Start position", "Value",
                                                   "Sampling frequency", "Altitude (TTF) stability",
                                                   "Altitude vs sensor range", "Wind direction dominance",
                                                   "Wind speed"}));
  // Skipped checks (start, wind) do not count against the verdict.
  EXPECT_TRUE(nine.overall_ok);

  // Nothing conditional: no finite position, no TTF, one altitude.
  SensorPointRecord lost = at(kNaN, kNaN, 1.0);
  // A single altitude is too few for the barometric check, so the list must not contain it.
  lost.altitude = 100.0;
  const QcResult six = assess({lost});
  EXPECT_EQ(names(six), (std::vector<std::string>{"Coordinates", "Start position", "Value", "Sampling frequency",
                                                  "Wind direction dominance", "Wind speed"}));
  // The one record has no position, so the coordinates check warns at 100%, and a warning turns
  // the verdict.
  EXPECT_FALSE(six.overall_ok);

  // Barometric altitude only without TTF.
  std::vector<SensorPointRecord> level = {at(51.1234567, 4.1234567), at(51.1234567, 4.1234567)};
  // 100 and 101 lie 0.5% from their mean, steady enough for the barometric check to appear.
  level[0].altitude = 100.0;
  level[1].altitude = 101.0;
  const QcResult barometric = assess(level);
  EXPECT_NE(find(barometric, "Altitude (barometric)"), nullptr);
  // A height above ground in one of the two rows is enough to drop the barometric check.
  level[0].alt_ttf = 20.0;
  EXPECT_EQ(find(assess(level), "Altitude (barometric)"), nullptr);
  // The coordinates, at seven decimals, pass; the barometric warning is among those that turn the
  // verdict.
  EXPECT_FALSE(barometric.overall_ok);
}


// The survey-start check takes one flight per file in ascending file_idx,
// each in time order, starting at its earliest timed row, whatever order
// the layer holds the rows in: here two flights interleaved row by row, the
// higher file first, one stored backwards in time and both with an untimed
// row up front. The counts are those of the records grouped and sorted.
TEST(QcRecords, StartPositionOverFilesStoredOutOfTimeOrder) {
  testing::FlightOptions options;
  options.jitter_m = 0.0;
  testing::Flight outside_flight(options);
  outside_flight.start_at(0.0, -100.0, 0.0).transit(100.0).lawnmower(testing::Lawnmower{});
  testing::Flight inside_flight(options);
  inside_flight.start_at(75.0, 150.0, 180.0).transit(250.0).corner(90.0).transit(75.0).corner(90.0).transit(100.0);
  std::vector<SensorPointRecord> outside = outside_flight.points();
  std::vector<SensorPointRecord> inside = inside_flight.points();
  // From here on the first row of this file is its latest one, so taking rows in stored order
  // would start the flight at its end.
  std::reverse(outside.begin(), outside.end());
  // Untimed rows come first in time order but never start a flight: this
  // one lies in the middle of the surveyed area.
  SensorPointRecord untimed = outside[outside.size() / 2];
  untimed.ts_ms.reset();
  // Placed second, so that the file does not even begin with its untimed row. If that row were
  // taken as a start, this flight would count as inside as well and the result would be 2 of 2.
  outside.insert(outside.begin() + 1, untimed);
  inside.insert(inside.begin() + 1, untimed);

  std::vector<SensorPointRecord> rows;
  std::vector<std::uint32_t> files;
  // Runs to the end of the longer flight; once the shorter is used up, the rest of the other
  // follows without a break.
  for (std::size_t k = 0; k < std::max(outside.size(), inside.size()); ++k) {
    if (k < outside.size()) {
      rows.push_back(outside[k]);
      files.push_back(7);
    }
    if (k < inside.size()) {
      rows.push_back(inside[k]);
      files.push_back(3);
    }
  }
  // The expected counts come from the records grouped by hand: file 3 before file 7, each sorted
  // by time.
  std::vector<std::vector<SensorPointRecord>> flights = {inside, outside};
  for (std::vector<SensorPointRecord>& flight : flights) sort_records_by_time(flight);
  const std::optional<SurveyStartCounts> expected = check_survey_start(flights);
  ASSERT_TRUE(expected);
  // Pins the expected counts themselves, so the comparison below cannot pass with both sides wrong
  // in the same way.
  EXPECT_EQ(expected->starts_inside, 1u);

  QcInput input;
  input.layer_name = "S";
  input.sensor_type_label = "Unknown";
  // The layer is built from the interleaved rows, with no sorting beforehand.
  input.rows = SensorLayerColumns::from_records(rows, files);
  const QcResult result = assess_sensor_records(std::move(input));
  EXPECT_EQ(verdict_of(result, "Start position"), verdict(start_position_check(expected)));
  EXPECT_EQ(verdict_of(result, "Start position"), "warning: 1 of 2 flight(s) start inside the surveyed area.");
}

}  // namespace
}  // namespace korv
