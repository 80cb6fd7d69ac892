/*
 * Turns the columns of one sensor layer into a QcResult: header texts, key figures and a list of
 * checks that are good, warn or are skipped. assess_sensor_records drives the run. Private helpers
 * first reduce the rows to figures such as percentages, a logging rate and a wind estimate, and
 * the check functions then compare those figures with fixed limits and word the verdict. The
 * survey-start check runs as a parallel task on its own copy of the positions, so its result may
 * be read only after the wait. A figure that can't be computed travels as an empty optional, which
 * leads to a skipped check or to none at all.
 */
#include "app/commands/analysis/qc_checks.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <iterator>
#include <limits>
#include <map>
#include <string_view>
#include <utility>

#include "algorithms/wind.hpp"
#include "core/huge_pages.hpp"
#include "core/json_write.hpp"
#include "core/layer_style.hpp"
#include "core/parallel.hpp"

namespace korv {
namespace {

using json::fixed_decimal;

// Spans and shifted times of any two i64 milliseconds.
using WideMs = __int128;

// The gap between 1.0 and the next double. The altitude checks divide by a mean and use this as
// the limit below which the mean counts as zero.
constexpr double kMachineEpsilon = 2.220446049250313e-16;

const char* const kPositioning = "Positioning";
const char* const kReadings = "Readings";
const char* const kAltitude = "Altitude";
const char* const kWind = "Wind";

QcCheck make_check(QcStatus status, std::string_view group, std::string_view name, std::string observation,
                   std::string reference, std::string_view explanation) {
  return QcCheck{status, std::string(group), std::string(name), std::move(observation), std::move(reference),
                 std::string(explanation)};
}

// A check that either warns or is good, explained for the one it is.
QcCheck warn_or_good(bool warn, std::string_view group, std::string_view name,
                     std::string observation, std::string reference, std::string_view if_warning,
                     std::string_view if_good) {
  return make_check(warn ? QcStatus::Warning : QcStatus::Good, group, name, std::move(observation),
                    std::move(reference), warn ? if_warning : if_good);
}

// ---- time texts -------------------------------------------------------------

std::int64_t floor_div(WideMs value, std::int64_t divisor) {
  // Integer division truncates toward zero, so a negative value with a remainder needs one step
  // down: -1 ms over 1000 gives quotient 0 and remainder -1, hence -1. Without the step, times
  // just before 1970 would land in the second after them. The divisor must be positive.
  WideMs quotient = value / divisor;
  if (value % divisor != 0 && value < 0) --quotient;
  return static_cast<std::int64_t>(quotient);
}

struct CivilDate {
  std::int64_t year = 1970;
  unsigned month = 1;
  unsigned day = 1;
};

// Proleptic Gregorian date of a day count from 1970-01-01.
CivilDate civil_from_days(std::int64_t days) {
  // Counts days from 1 March of year 0 instead, which puts the leap day at the end of each shifted
  // year. Day 0 becomes 719468: era 4, day of era 135080, year of era 369, day of year 306,
  // shifted month 10, and so 1 January 1970.
  days += 719468;
  // An era is the 400-year cycle of 146097 days. Subtracting 146096 first makes the division round
  // down for negative days, which keeps day_of_era within 0 to 146096 and its unsigned cast valid.
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto day_of_era = static_cast<unsigned>(days - era * 146097);
  const unsigned year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const unsigned day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const unsigned shifted_month = (5 * day_of_year + 2) / 153;
  const unsigned day = day_of_year - (153 * shifted_month + 2) / 5 + 1;
  const unsigned month = shifted_month < 10 ? shifted_month + 3 : shifted_month - 9;
  // Shifted years start in March, so January and February belong to the next calendar year.
  const std::int64_t year = static_cast<std::int64_t>(year_of_era) + era * 400 + (month <= 2 ? 1 : 0);
  return {year, month, day};
}

struct StampTexts {
  std::string date;
  std::string time;
};

StampTexts stamp_texts(WideMs ms) {
  // Both divisions round down, so of_day stays within 0 to 86399 before 1970 too: -1 ms gives
  // second -1, day -1 and of_day 86399, written as 1969-12-31 23:59:59. Milliseconds are dropped,
  // not rounded.
  const std::int64_t seconds = floor_div(ms, 1000);
  const std::int64_t days = floor_div(seconds, 86400);
  const std::int64_t of_day = seconds - days * 86400;
  const CivilDate date = civil_from_days(days);
  return {fmt::format("{:04}-{:02}-{:02}", date.year, date.month, date.day),
          fmt::format("{:02}:{:02}:{:02}", of_day / 3600, of_day / 60 % 60, of_day % 60)};
}

std::string format_time_range(WideMs first, WideMs last) {
  const StampTexts a = stamp_texts(first);
  const StampTexts b = stamp_texts(last);
  // A range within one day names its date once; one that crosses midnight names both dates.
  if (a.date == b.date) return fmt::format("{} {} – {}", a.date, a.time, b.time);
  return fmt::format("{} {} – {} {}", a.date, a.time, b.date, b.time);
}

// ---- figures over the records ---------------------------------------------

// Locations compared bit for bit (0.0 and -0.0 differ), each with whether
// some record there has a reading that counts: sorted keys rather than a
// hash map, a third of the memory and no node per location.
double locations_without_reading_pct(const SensorLayerColumns& rows) {
  struct Location {
    std::uint64_t lat = 0;
    std::uint64_t lon = 0;
    bool has_reading = false;
  };
  std::vector<Location> locations;
  locations.reserve(rows.size());
  // The call sits between reserve and resize, when the storage exists but its elements have not
  // been written. The resize stays within the reserved capacity, so the storage doesn't move
  // afterwards.
  prefer_huge_pages(locations);
  locations.resize(rows.size());
  for (std::size_t k = 0; k < rows.size(); ++k) {
    // Comparing bits also gives NaN coordinates a proper order and lets equal NaN patterns match.
    // Compared as doubles they would break the sort's ordering rule and would not equal themselves
    // in the grouping below.
    locations[k] = {std::bit_cast<std::uint64_t>(rows.lat[k]), std::bit_cast<std::uint64_t>(rows.lon[k]),
                    std::isfinite(rows.value[k])};
  }
  std::ranges::sort(locations, [](const Location& a, const Location& b) {
    return a.lat != b.lat ? a.lat < b.lat : a.lon < b.lon;
  });
  std::uint64_t distinct = 0;
  std::uint64_t missing = 0;
  // Each pass takes one run of equal keys, which the sort has made adjacent. With readings NaN and
  // 3.1 at one location and NaN at another, distinct is 2 and missing is 1, so the result is 50%.
  for (std::size_t begin = 0; begin < locations.size();) {
    bool has_reading = false;
    std::size_t end = begin;
    for (; end < locations.size() && locations[end].lat == locations[begin].lat &&
           locations[end].lon == locations[begin].lon;
         ++end) {
      has_reading = has_reading || locations[end].has_reading;
    }
    ++distinct;
    if (!has_reading) ++missing;
    begin = end;
  }
  // Needs at least one row; with none this would be 0 / 0.
  return 100.0 * static_cast<double>(missing) / static_cast<double>(distinct);
}

// decimals stays empty when no record has both coordinates, and the run then leaves out the
// precision check.
struct PositionFigures {
  double missing_pct = 0.0;
  std::optional<std::uint32_t> decimals;  // over the records placed on both axes
};

PositionFigures position_figures(const SensorLayerColumns& rows) {
  std::uint64_t missing = 0;
  std::optional<std::uint32_t> lat_decimals;
  std::optional<std::uint32_t> lon_decimals;
  for (std::size_t k = 0; k < rows.size(); ++k) {
    const double lat = rows.lat[k];
    const double lon = rows.lon[k];
    if (!std::isfinite(lat) || !std::isfinite(lon)) {
      ++missing;
      continue;
    }
    // Takes the most decimals seen on an axis, because a single value may end in zeros by chance:
    // 50.5 needs one decimal even in data recorded to seven.
    lat_decimals = std::max(lat_decimals.value_or(0), coordinate_decimal_places(lat));
    lon_decimals = std::max(lon_decimals.value_or(0), coordinate_decimal_places(lon));
  }
  PositionFigures figures;
  figures.missing_pct = 100.0 * static_cast<double>(missing) / static_cast<double>(rows.size());
  // The coarser axis limits how well a point is placed, so 7 decimals of latitude with 5 of
  // longitude count as 5. Both optionals are set in the same pass of the loop, so testing one
  // covers the other.
  if (lat_decimals) figures.decimals = std::min(*lat_decimals, *lon_decimals);
  return figures;
}

// Rows without a time are passed over and the rows need no order. A single timed row gives a range
// whose ends are equal.
std::optional<std::pair<std::int64_t, std::int64_t>> time_range(std::span<const std::optional<std::int64_t>> times) {
  std::optional<std::pair<std::int64_t, std::int64_t>> range;
  for (const std::optional<std::int64_t>& ts_ms : times) {
    if (!ts_ms) continue;
    if (!range) {
      range.emplace(*ts_ms, *ts_ms);
    } else {
      range->first = std::min(range->first, *ts_ms);
      range->second = std::max(range->second, *ts_ms);
    }
  }
  return range;
}

std::optional<double> mean_longitude(std::span<const double> longitudes) {
  double sum = 0.0;
  std::uint64_t placed = 0;
  for (const double lon : longitudes) {
    if (!std::isfinite(lon)) continue;
    sum += lon;
    ++placed;
  }
  if (placed == 0) return std::nullopt;
  return sum / static_cast<double>(placed);
}

// The values of a measurement column that count.
std::vector<double> counted(std::span<const double> column) {
  // Drops NaN and infinities, since one of them would spoil the sums and means the altitude checks
  // build on these values.
  std::vector<double> values;
  for (const double value : column) {
    if (std::isfinite(value)) values.push_back(value);
  }
  return values;
}

std::optional<double> logging_rate(const SensorLayerColumns& rows) {
  struct FileTimes {
    std::uint64_t readings = 0;
    std::int64_t first = 0;
    std::int64_t last = 0;
  };
  // Times are kept per source file so that the pause between two files doesn't count as logging
  // time. A file of 600 readings over 300 s and one of 300 over 300 s pool to 900 / 600 = 1.5 Hz,
  // which weights each file by its length.
  std::map<std::uint32_t, FileTimes> files;
  for (std::size_t k = 0; k < rows.size(); ++k) {
    const std::optional<std::int64_t>& ts_ms = rows.ts_ms[k];
    if (!ts_ms || !std::isfinite(rows.value[k])) continue;
    FileTimes& file = files[rows.file_idx[k]];
    // A count of zero marks a new entry whose first and last are not real times yet, so the count
    // must be raised after these two lines.
    file.first = file.readings == 0 ? *ts_ms : std::min(file.first, *ts_ms);
    file.last = file.readings == 0 ? *ts_ms : std::max(file.last, *ts_ms);
    ++file.readings;
  }
  std::uint64_t readings = 0;
  double seconds = 0.0;
  for (const auto& [idx, file] : files) {
    // Widened before subtracting, because the distance between two i64 times can exceed an i64.
    const WideMs span = static_cast<WideMs>(file.last) - file.first;
    if (file.readings < 2 || span <= 0) continue;
    readings += file.readings;
    seconds += static_cast<double>(span) / 1000.0;
  }
  // Each file that contributes adds a span above zero, so a sum of exactly zero means that none
  // did.
  if (seconds == 0.0) return std::nullopt;
  return static_cast<double>(readings) / seconds;
}

// One flight per source file in ascending file_idx, each in time order as
// sort_records_by_time leaves records (rows without a time first, equal
// times in idx order): the positions survey-line detection reads and the
// earliest timed row, or the first, as its start.
std::vector<SurveyFlight> flights_by_file(const SensorLayerColumns& rows) {
  // Groups the rows with a counting sort: count the rows per file, turn the counts into start
  // places, then drop each row index into its file's stretch of `order`. The map's key order gives
  // the flights their ascending file_idx.
  std::map<std::uint32_t, std::uint32_t> slot_of;  // first the row count of each file
  for (const std::uint32_t file : rows.file_idx) ++slot_of[file];
  std::vector<std::uint32_t> begin_of;  // each flight's first place in `order`
  begin_of.reserve(slot_of.size() + 1);
  std::uint32_t placed = 0;
  for (auto& [file, slot] : slot_of) {
    begin_of.push_back(placed);
    // The exchange hands back the row count and stores the flight number in its place, so one map
    // serves both uses. Files 3 and 7 with 2 and 4 rows get flights 0 and 1, and begin_of ends as
    // 0, 2, 6.
    placed += std::exchange(slot, static_cast<std::uint32_t>(begin_of.size() - 1));
  }
  begin_of.push_back(placed);
  std::vector<std::uint32_t> order(rows.size());
  {
    // A copy serves as the write positions, because begin_of is still needed for the flight
    // bounds. Rows are placed in ascending k, which leaves each flight in idx order before the
    // time sort.
    std::vector<std::uint32_t> fill(begin_of.begin(), begin_of.end() - 1);
    for (std::size_t k = 0; k < rows.size(); ++k) order[fill[slot_of[rows.file_idx[k]]]++] = static_cast<std::uint32_t>(k);
  }
  const auto time_key = [&rows](std::uint32_t row) {
    return rows.ts_ms[row].value_or(std::numeric_limits<std::int64_t>::min());
  };
  const auto earlier = [&](std::uint32_t a, std::uint32_t b) { return time_key(a) < time_key(b); };
  std::vector<SurveyFlight> flights(slot_of.size());
  for (std::size_t f = 0; f < flights.size(); ++f) {
    const auto first = order.begin() + begin_of[f];
    const auto last = order.begin() + begin_of[f + 1];
    // The sort must be stable to keep rows of equal time, and those without a time, in idx order.
    // Flights already in order skip it.
    if (!std::is_sorted(first, last, earlier)) std::stable_sort(first, last, earlier);
    SurveyFlight& flight = flights[f];
    flight.points.reserve(static_cast<std::size_t>(last - first));
    prefer_huge_pages(flight.points);
    for (auto at = first; at != last; ++at) flight.points.push_back({rows.lat[*at], rows.lon[*at]});
    const auto timed = std::find_if(first, last, [&rows](std::uint32_t row) { return rows.ts_ms[row].has_value(); });
    // Rows without a time sort to the front, so the first timed row is the earliest. Each flight
    // has at least one row, since its map entry came from one, so the fallback to *first is valid.
    const std::uint32_t start = timed != last ? *timed : *first;
    flight.start = {rows.lat[start], rows.lon[start]};
  }
  return flights;
}

bool names_falcon(std::string_view model) {
  // ASCII folding is enough: no character outside A-Z lower-cases to a
  // letter of "falcon".
  std::string folded(model);
  std::transform(folded.begin(), folded.end(), folded.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return folded.find("falcon") != std::string::npos;
}

std::string grid_text(std::uint32_t decimals) {
  // Converts one step of the last decimal from degrees to metres, at about 111320 m per degree of
  // latitude. Five decimals give 1.11 m, shown as "~1 m"; six give 0.11 m, shown as "~0.1 m";
  // seven fall under 0.1 m.
  const double grid = std::pow(10.0, -static_cast<double>(decimals)) * 111320.0;
  if (grid >= 1.0) return "~" + fixed_decimal(grid, 0) + " m";
  if (grid >= 0.1) return "~" + fixed_decimal(grid, 1) + " m";
  return "under 0.1 m";
}

}  // namespace

// ---- header texts -----------------------------------------------------------

std::string sensor_type_label(const std::optional<std::string>& style_json) {
  const LayerStyle style =
      LayerStyle::deserialize(style_json ? std::optional<std::string_view>(*style_json) : std::nullopt);
  if (!style.sensor_type) return "Unknown";
  if (*style.sensor_type == "tdlas") return "Column (TDLAS)";
  if (*style.sensor_type == "sniffer") return "Point source (sniffer)";
  return *style.sensor_type;
}

int local_offset_hours(double mean_lon) {
  // Clamped while still a double, so that the cast to int stays in range even for a longitude far
  // outside the usual bounds. A mean of -74 gives -4.93 and so -5.
  return static_cast<int>(std::clamp(std::round(mean_lon / 15.0), -12.0, 14.0));
}

QcTimeTexts qc_time_texts(std::optional<std::pair<std::int64_t, std::int64_t>> range_ms,
                          std::optional<double> mean_lon) {
  QcTimeTexts texts;
  if (!range_ms) return texts;
  const WideMs first = range_ms->first;
  const WideMs last = range_ms->second;
  texts.utc = format_time_range(first, last) + " UTC";
  if (mean_lon) {
    const int offset = local_offset_hours(*mean_lon);
    // The shift is added before the date is split off, so the local date can differ: 02:00 UTC at
    // offset -5 becomes 21:00 the day before. The wide type keeps the sum from overflowing near
    // the ends of i64.
    const WideMs shift = static_cast<WideMs>(offset) * 3'600'000;
    texts.local = fmt::format("{} (UTC{:+})", format_time_range(first + shift, last + shift), offset);
  }
  return texts;
}

// ---- figures ----------------------------------------------------------------

std::uint32_t coordinate_decimal_places(double x) {
  static constexpr double kScales[] = {1.0, 10.0, 100.0, 1e3, 1e4, 1e5, 1e6, 1e7};
  const double magnitude = std::fabs(x);
  for (std::uint32_t k = 0; k < 8; ++k) {
    const double scale = kScales[k];
    // Rounds to k decimals and checks what was lost. For 50.45, k = 0 is off by 0.45, k = 1 by
    // about 0.05 and k = 2 by nearly nothing, so the answer is 2. The tolerance absorbs the binary
    // error of decimal fractions. NaN and infinity fail each comparison and end at 8.
    const double held = k == 0 ? std::round(magnitude) : std::round(magnitude * scale) / scale;
    if (std::fabs(held - magnitude) <= 1e-10) return k;
  }
  return 8;
}

std::optional<double> logging_rate_hz(std::span<const SensorPointRecord> rows,
                                      std::span<const std::uint32_t> file_idx) {
  return logging_rate(SensorLayerColumns::from_records(rows, file_idx));
}

// ---- the checks ---------------------------------------------------------------

QcCheck coordinates_check(double missing_pct) {
  // The limit itself is still good: exactly 30% passes. The verdict uses the unrounded figure,
  // while the text shows one decimal.
  const bool warn = missing_pct > 30.0;
  return warn_or_good(warn, kPositioning, "Coordinates",
                      fixed_decimal(missing_pct, 1) + "% of records have no latitude/longitude.",
                      "Normal: at most 30% of records missing.",
                      "Too many points can't be placed on the map — survey coverage and any leak "
                      "locations derived from it are unreliable.",
                      "Positioning is essentially complete; points map to real ground locations.");
}

QcCheck coordinate_precision_check(std::uint32_t decimals) {
  // The limit lies where the grid drops below a metre: five decimals are about 1.1 m apart, six
  // about 0.11 m.
  const bool warn = decimals < 6;
  return warn_or_good(
      warn, kPositioning, "Coordinate precision",
      fmt::format("Coordinates are recorded to {} decimal places ({} grid).", decimals,
                  grid_text(decimals)),
      "Normal: at least 6 decimal places (sub-metre, ~0.1 m).",
      "Positions are quantized to a grid coarser than a metre — points can't be placed "
      "to sub-metre precision, which blurs survey coverage and any leak locations "
      "derived from it.",
      "Coordinates carry enough decimal places to place points to sub-metre precision.");
}

QcCheck start_position_check(const std::optional<SurveyStartCounts>& counts) {
  constexpr std::string_view kReference = "Normal: every flight starts outside the surveyed area.";
  // Missing counts mean that no survey lines were found, which is reported as skipped and doesn't
  // affect overall_ok.
  if (!counts) {
    return make_check(QcStatus::Skipped, kPositioning, "Start position", "No survey lines detected.",
                      std::string(kReference),
                      "Survey lines could not be identified, so the start position can't be assessed.");
  }
  const bool warn = counts->starts_inside > 0;
  return warn_or_good(
      warn, kPositioning, "Start position",
      fmt::format("{} of {} flight(s) start inside the surveyed area.", counts->starts_inside,
                  counts->flight_count),
      std::string(kReference),
      "A sensor may have been zeroed in methane-laden air, biasing that whole flight's "
      "readings low.",
      "Sensors were initialized in clean air outside the surveyed area.");
}

QcCheck value_check(double missing_pct) {
  // Judged per location rather than per record, so repeated empty records at a spot with one
  // finite reading don't count as a gap.
  const bool warn = missing_pct > 10.0;
  return warn_or_good(
      warn, kReadings, "Value",
      fixed_decimal(missing_pct, 1) + "% of locations have no reading in any record.",
      "Normal: at most 10% of locations missing.",
      "Large gaps in the methane readings — leak detection and flux estimates may miss "
      "real emissions.",
      "Nearly every surveyed location has a reading to analyze.");
}

QcCheck sampling_frequency_check(std::optional<double> rate_hz) {
  const std::string reference = "Normal: at least " + fixed_decimal(1.0, 0) + " Hz.";
  if (!rate_hz) {
    return make_check(QcStatus::Skipped, kReadings, "Sampling frequency", "Logging rate could not be measured.",
                      reference, "Records lack timestamps, so the logging rate can't be assessed.");
  }
  const bool warn = *rate_hz < 1.0;
  return warn_or_good(
      warn, kReadings, "Sampling frequency",
      "Average logging rate is " + fixed_decimal(*rate_hz, 2) + " Hz.", reference,
      "An unusually low logging rate can indicate an unhealthy sensor and leaves sparse "
      "coverage that may miss short plumes.",
      "The sensor is logging at a healthy rate.");
}

QcCheck ttf_stability_check(std::span<const double> ttf) {
  double sum = 0.0;
  for (const double value : ttf) sum += value;
  const double count = static_cast<double>(ttf.size());
  const double mean = sum / count;
  double deviate_pct = 0.0;
  // With a mean of practically zero the relative deviation has no meaning, so the share stays 0
  // and the check is good. Otherwise heights 10, 10, 10 and 20 have mean 12.5 and deviations of
  // 20%, 20%, 20% and 60%: one in four is off, 25%, which is still good.
  if (!(std::fabs(mean) < kMachineEpsilon)) {
    const auto off = std::count_if(ttf.begin(), ttf.end(),
                                   [&](double value) { return std::fabs((value - mean) / mean) > 0.3; });
    deviate_pct = 100.0 * static_cast<double>(off) / count;
  }
  const bool warn = deviate_pct > 30.0;
  return warn_or_good(
      warn, kAltitude, "Altitude (TTF) stability",
      fixed_decimal(deviate_pct, 1) + "% of TTF readings deviate over 30% from the mean.",
      "Normal: at most 30% of readings deviate over 30%.",
      "Unstable flight height — ground-distance corrections and derived concentrations "
      "may be off.",
      "Flight height was consistent; height-dependent corrections are trustworthy.");
}

std::optional<QcCheck> barometric_check(std::span<const double> altitudes) {
  // A single value can't show whether the altitude was held constant.
  if (altitudes.size() < 2) return std::nullopt;
  double sum = 0.0;
  for (const double value : altitudes) sum += value;
  const double mean = sum / static_cast<double>(altitudes.size());
  if (std::fabs(mean) <= kMachineEpsilon) return std::nullopt;
  double max_dev = 0.0;
  for (const double value : altitudes) max_dev = std::max(max_dev, std::fabs((value - mean) / mean));
  // An altitude that varies is the expected case and gets no entry, not a good one. Altitudes 100,
  // 102 and 104 deviate by at most 2 / 102, about 2%, and are flagged; 100 and 120 deviate by 9.1%
  // and are not.
  if (!(max_dev <= 0.05)) return std::nullopt;
  return make_check(QcStatus::Warning, kAltitude, "Altitude (barometric)",
                    "No TTF channel; barometric altitude stays within " + fixed_decimal(100.0 * max_dev, 1) +
                        "% of its mean.",
                    "Flagged when altitude varies by less than " + fixed_decimal(5.0, 0) + "%.",
                    "The sensor travels at a constant barometric altitude. Over diverse terrain this can mean "
                    "a varying distance between the ground and the sensor, which is not good for data "
                    "interpretation — worth checking against the terrain profile.");
}

std::optional<QcCheck> sensor_range_check(std::span<const double> ttf,
                                          const std::optional<std::string>& sensor_model) {
  // The test for empty input must come before the median is dereferenced on the next line.
  if (ttf.empty() || !sensor_model || !names_falcon(*sensor_model)) return std::nullopt;
  const double median = *median_reading(std::vector<double>(ttf.begin(), ttf.end()));
  QcStatus status = QcStatus::Good;
  std::string explanation = "Flight height is within the Pergam Falcon's reliable operating range.";
  // The higher limit is tested first, since a median above 80 m is also above 30 m and would
  // otherwise get the milder text. A median of 30 m is good, 45 m gets the weaker-signal text and
  // 85 m the out-of-range one.
  if (median > 80.0) {
    status = QcStatus::Warning;
    explanation = "Above " + fixed_decimal(80.0, 0) +
                  " m the Pergam Falcon is beyond its practical range, so readings are unreliable. This is "
                  "a serious issue — the survey should be re-flown lower.";
  } else if (median > 30.0) {
    status = QcStatus::Warning;
    explanation = "Above " + fixed_decimal(30.0, 0) +
                  " m the Pergam Falcon's reflected signal weakens, which can add noise to the readings; "
                  "flying lower would improve data quality.";
  }
  return make_check(status, kAltitude, "Altitude vs sensor range",
                    "Typical flight height (median TTF) is " + fixed_decimal(median, 1) + " m above ground.",
                    "Normal: below " + fixed_decimal(30.0, 0) + " m; above " + fixed_decimal(80.0, 0) +
                        " m the Falcon is beyond range.",
                    explanation);
}

QcCheck wind_direction_check(const std::optional<QcWind>& wind) {
  const std::string reference = "Normal: one sector above " + fixed_decimal(50.0, 0) + "% (a prevailing wind).";
  if (!wind) {
    return make_check(QcStatus::Skipped, kWind, "Wind direction dominance", "Wind could not be estimated.",
                      reference, "Too few valid windows to estimate the wind.");
  }
  // Starts at zero, so a rose without a usable sector reports 0.0% and warns.
  double max_pct = 0.0;
  for (const double pct : wind->rose.sector_pct) {
    if (!std::isnan(pct) && pct > max_pct) max_pct = pct;
  }
  // Above half means that one sector outweighs all the others together; an even split between two
  // sectors doesn't pass.
  const bool good = max_pct > 50.0;
  return warn_or_good(
      !good, kWind, "Wind direction dominance",
      "Strongest wind sector holds " + fixed_decimal(max_pct, 1) + "% of the windows.", reference,
      "No prevailing wind direction — leak location and flux-plane estimates may suffer "
      "from wind instability.",
      "A steady prevailing wind — leak location and flux-plane estimates are "
      "well-constrained.");
}

QcCheck wind_speed_check(const std::optional<QcWind>& wind) {
  const std::string reference = "Normal: at least " + fixed_decimal(1.5, 1) + " m/s.";
  if (!wind) {
    return make_check(QcStatus::Skipped, kWind, "Wind speed", "Wind could not be estimated.", reference,
                      "Too few valid windows to estimate the wind.");
  }
  // Exactly 1.5 m/s is still good. This check and the direction check get the same estimate in a
  // run, so without one both are skipped.
  const bool warn = wind->mean_speed_ms < 1.5;
  return warn_or_good(
      warn, kWind, "Wind speed",
      "Estimated mean wind speed is " + fixed_decimal(wind->mean_speed_ms, 2) + " m/s.", reference,
      "In light wind the methane plume may not disperse enough for detection — methane is "
      "lighter than air and can rise in a thin column rather than scattering into a "
      "broad, measurable plume.",
      "Wind is strong enough to disperse methane into a detectable plume.");
}

// ---- the run --------------------------------------------------------------------

namespace {

// TTF stability, or the barometric check without TTF values, then the
// sensor range: the altitude group in the order it is reported.
std::vector<QcCheck> altitude_checks(const SensorLayerColumns& rows, const std::optional<std::string>& sensor_model) {
  // A TTF column with no finite value counts as no TTF at all, which brings in the barometric
  // check. The sensor range check gets the same list and returns none when it is empty.
  const std::vector<double> ttf = counted(rows.alt_ttf);
  std::vector<QcCheck> checks;
  if (!ttf.empty()) {
    checks.push_back(ttf_stability_check(ttf));
  } else if (auto barometric = barometric_check(counted(rows.altitude))) {
    checks.push_back(std::move(*barometric));
  }
  if (auto range = sensor_range_check(ttf, sensor_model)) checks.push_back(std::move(*range));
  return checks;
}

}  // namespace

QcResult assess_sensor_records(QcInput input) {
  // The survey-start check, by far the longest, reads only the flights and
  // runs beside the other checks.
  std::optional<SurveyStartCounts> starts;
  // Declared after `starts`, which the task writes to, so the variable outlives the group.
  parallel::TaskGroup survey_start;
  // The capture builds the flights on this thread before the task is handed over, and the task
  // then owns them. It shares no column with the code below, which is what allows the rows to be
  // dropped while it may still be running.
  survey_start.run([&starts, flights = flights_by_file(input.rows)] { starts = check_survey_start(flights); });
  const SensorLayerColumns& rows = input.rows;
  QcResult result;
  result.layer_name = std::move(input.layer_name);
  result.sensor_model = std::move(input.sensor_model);
  result.sensor_type_label = std::move(input.sensor_type_label);
  QcTimeTexts times = qc_time_texts(time_range(rows.ts_ms), mean_longitude(rows.lon));
  result.data_time_utc = std::move(times.utc);
  result.data_time_local = std::move(times.local);
  result.total_records = static_cast<std::uint32_t>(rows.size());
  const std::optional<double> rate = logging_rate(rows);
  result.value_frequency_hz = rate;
  for (const double value : rows.value) {
    if (!std::isfinite(value)) continue;
    // The first finite value seeds both ends; a layer without one leaves them empty.
    result.value_min = std::min(result.value_min.value_or(value), value);
    result.value_max = std::max(result.value_max.value_or(value), value);
  }

  const PositionFigures position = position_figures(rows);
  const double locations_missing_pct = locations_without_reading_pct(rows);
  // Reads the model from the result, because the input's copy was moved there above.
  std::vector<QcCheck> altitude = altitude_checks(rows, result.sensor_model);
  std::optional<QcWind> wind;
  if (auto estimate = estimate_wind_with_rose(rows, input.wind_solver)) {
    wind = QcWind{std::move(estimate->first), estimate->second};
  }
  // The columns are no longer needed once the figures are taken, so they are given up before the
  // wait. `rows` refers to this same object, so code below must not read through it.
  input.rows = {};
  // Must come before `starts` is read, as the task may still be writing it.
  survey_start.wait();

  std::vector<QcCheck>& checks = result.checks;
  // Nine is the most a run adds: seven single checks and up to two for altitude.
  checks.reserve(9);
  checks.push_back(coordinates_check(position.missing_pct));
  if (position.decimals) checks.push_back(coordinate_precision_check(*position.decimals));
  checks.push_back(value_check(locations_missing_pct));
  checks.push_back(sampling_frequency_check(rate));
  // Belongs to the Positioning group but is added after the readings checks; the group sort below
  // settles where it is listed.
  checks.push_back(start_position_check(starts));
  std::ranges::move(altitude, std::back_inserter(checks));
  checks.push_back(wind_direction_check(wind));
  checks.push_back(wind_speed_check(wind));
  sort_checks_by_group(checks);
  // Only warnings count against the layer, so one with skipped checks can still be OK.
  result.overall_ok = std::none_of(checks.begin(), checks.end(),
                                   [](const QcCheck& check) { return check.status == QcStatus::Warning; });
  return result;
}

}  // namespace korv
