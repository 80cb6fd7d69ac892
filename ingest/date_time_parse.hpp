#pragma once

// Dates and times of CSV cells, read as UTC. Patterns are strftime-style
// (%Y %m %d %H %M %S, "%.3f" an optional dot and three digits, "%3f" three
// digits, "%%"); templates write them as yyyy-MM-dd HH:mm:ss.SSS, turned
// into that form by translate_date_format. No locale, no time zone.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace korv {

enum class DateParseReason : std::uint8_t {
  OutOfRange,
  Impossible,
  NotEnough,
  Invalid,
  TooShort,
  TooLong,
  BadFormat,
};

// "input is out of range", "premature end of input", ...
std::string_view reason_text(DateParseReason reason);

// A pattern split into its directives once, for a whole file.
class DatePattern {
 public:
  explicit DatePattern(std::string_view pattern);

  enum class Kind : std::uint8_t {
    Literal,
    Space,
    Year,
    Month,
    Day,
    Hour,
    Minute,
    Second,
    DotMillis,
    Millis,
    Unsupported,
  };
  struct Item {
    Kind kind;
    std::string literal;
  };
  const std::vector<Item>& items() const { return items_; }

 private:
  std::vector<Item> items_;
};

// Milliseconds since 1970-01-01T00:00:00 UTC of the day's midnight.
std::expected<std::int64_t, DateParseReason> parse_date_ms(const DatePattern& pattern,
                                                           std::string_view text);
// A date with its time of day; fractions below the millisecond are dropped.
std::expected<std::int64_t, DateParseReason> parse_date_time_ms(const DatePattern& pattern,
                                                                std::string_view text);
// Milliseconds since midnight.
std::expected<std::int64_t, DateParseReason> parse_time_of_day_ms(const DatePattern& pattern,
                                                                  std::string_view text);

// yyyy-MM-dd HH:mm:ss.SSS style into strftime style; quoted text is literal.
std::string translate_date_format(std::string_view pattern);

}  // namespace korv
