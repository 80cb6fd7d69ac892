/*
 * Turns optional times and numbers into text, appended to a caller's string or returned as a new
 * one. A time is split into whole days and milliseconds of the day; the days go through
 * civil_from_days() and the rest is divided into clock fields. The returning forms only wrap the
 * appending ones, and an absent value adds nothing.
 */
#include "core/export_text.hpp"

#include <charconv>
#include <cstdlib>

#include "core/json_write.hpp"

namespace korv {
namespace {

constexpr std::int64_t kMsPerDay = 86'400'000;
constexpr std::int64_t kMinYear = -262144;
constexpr std::int64_t kMaxYear = 262143;

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  const std::int64_t quotient = a / b;
  // Division truncates toward zero, so an inexact negative quotient is lowered by one: -1 / 146097
  // gives -1, not 0.
  return (a % b != 0 && (a < 0) != (b < 0)) ? quotient - 1 : quotient;
}

struct CivilDate {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// Days since 1970-01-01 to the proleptic Gregorian date, by 400-year eras.
CivilDate civil_from_days(std::int64_t days) {
  // Counts from 0000-03-01, so that the leap day comes last in a year. Day 0 becomes 719468: era
  // 4, year 369 of it, day 306, month index 10, which is 1 January 1970.
  const std::int64_t shifted = days + 719468;
  const std::int64_t era = floor_div(shifted, 146097);
  const std::int64_t day_of_era = shifted - era * 146097;
  const std::int64_t year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const std::int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const std::int64_t month_index = (5 * day_of_year + 2) / 153;
  const auto day = static_cast<unsigned>(day_of_year - (153 * month_index + 2) / 5 + 1);
  const auto month = static_cast<unsigned>(month_index < 10 ? month_index + 3 : month_index - 9);
  // January and February close a year that began in March, so they belong to the next calendar
  // year.
  const std::int64_t year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);
  return {year, month, day};
}

void append_digits(std::string& out, std::uint64_t value, int width) {
  char text[24];
  const auto end = std::to_chars(text, text + sizeof text, value).ptr;
  // The width is a minimum: 7 at width 3 gives 007, and longer values are written whole.
  for (auto length = end - text; length < width; ++length) out += '0';
  out.append(text, end);
}

}  // namespace

void append_export_time_text(std::string& out, std::optional<std::int64_t> ms) {
  if (!ms) return;
  // Floor division, written so that the extremes cannot overflow.
  std::int64_t days = *ms / kMsPerDay;
  std::int64_t ms_of_day = *ms % kMsPerDay;
  // For -1 ms the remainder -1 becomes 86399999 and the day -1, giving 1969-12-31T23:59:59.999Z.
  if (ms_of_day < 0) {
    ms_of_day += kMsPerDay;
    --days;
  }
  const CivilDate date = civil_from_days(days);
  // Checked before the first append, so a refused date leaves `out` unchanged.
  if (date.year < kMinYear || date.year > kMaxYear) return;
  if (date.year < 0) {
    out += '-';
  } else if (date.year > 9999) {
    out += '+';
  }
  append_digits(out, static_cast<std::uint64_t>(std::llabs(date.year)), 4);
  out += '-';
  append_digits(out, date.month, 2);
  out += '-';
  append_digits(out, date.day, 2);
  out += 'T';
  append_digits(out, static_cast<std::uint64_t>(ms_of_day / 3'600'000), 2);
  out += ':';
  append_digits(out, static_cast<std::uint64_t>(ms_of_day / 60'000 % 60), 2);
  out += ':';
  append_digits(out, static_cast<std::uint64_t>(ms_of_day / 1000 % 60), 2);
  out += '.';
  append_digits(out, static_cast<std::uint64_t>(ms_of_day % 1000), 3);
  out += 'Z';
}

std::string export_time_text(std::optional<std::int64_t> ms) {
  std::string out;
  append_export_time_text(out, ms);
  return out;
}

void append_optional_number_text(std::string& out, std::optional<double> value) {
  // Tests presence, not the number, so a zero is written.
  if (value) json::append_plain_number(out, *value);
}

std::string optional_number_text(std::optional<double> value) {
  std::string out;
  append_optional_number_text(out, value);
  return out;
}

}  // namespace korv
