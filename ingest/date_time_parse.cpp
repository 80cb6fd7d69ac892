/*
 * Turns the text of a date or time cell into milliseconds, guided by a pattern that is split into
 * items once and can serve many cells. A template's pattern goes through translate_date_format,
 * and DatePattern cuts the strftime-style result into literals, space runs and directives. Each
 * parse function walks those items over the text from left to right, filling one Fields value from
 * which day_ms and time_ms compute the result. The first step that fails ends the parse and
 * decides the DateParseReason.
 */
#include "ingest/date_time_parse.hpp"

#include <array>
#include <chrono>
#include <optional>
#include <utility>

namespace korv {
namespace {

using Kind = DatePattern::Kind;

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The directive after a '%' at `pattern[pos]`; advances past it.
Kind directive(std::string_view pattern, std::size_t& pos) {
  constexpr std::pair<std::string_view, Kind> kDirectives[] = {
      {"Y", Kind::Year},   {"m", Kind::Month},  {"d", Kind::Day},
      {"H", Kind::Hour},   {"M", Kind::Minute}, {"S", Kind::Second},
      {".3f", Kind::DotMillis}, {"3f", Kind::Millis},
  };
  // After a trailing '%', `pos` equals the pattern's size: substr gives an empty text, no entry
  // matches and the item becomes Unsupported.
  const std::string_view rest = pattern.substr(pos);
  for (const auto& [text, kind] : kDirectives) {
    if (rest.starts_with(text)) {
      pos += text.size();
      return kind;
    }
  }
  pos = pattern.size();  // nothing after an unsupported directive is reached
  return Kind::Unsupported;
}

// An empty slot means that no item set it, which day_ms and time_ms tell apart from a zero.
struct Fields {
  std::optional<std::int64_t> year, month, day, hour, minute, second, millis;
};

struct Range {
  std::int64_t low;
  std::int64_t high;
};

// std::chrono::year's range.
constexpr Range kYearRange{-32767, 32767};

// Lets a pattern name a field twice as long as both values agree: day 5 and then 05 passes, 5 and
// then 6 is Impossible.
std::expected<void, DateParseReason> set_field(std::optional<std::int64_t>& slot,
                                               std::int64_t value, Range range) {
  if (value < range.low || value > range.high) return std::unexpected(DateParseReason::OutOfRange);
  if (slot && *slot != value) return std::unexpected(DateParseReason::Impossible);
  slot = value;
  return {};
}

// Between `min` and `max` digits from the front of `text`.
std::expected<std::int64_t, DateParseReason> take_number(std::string_view& text, std::size_t min,
                                                         std::size_t max) {
  // Too little text is TooShort, a non-digit among the first `min` characters is Invalid: with
  // `min` 3, "12" gives the former and "12a" the latter.
  if (text.size() < min) return std::unexpected(DateParseReason::TooShort);
  std::int64_t value = 0;
  std::size_t count = 0;
  while (count < max && count < text.size() && is_digit(text[count])) {
    // Tested before multiplying: 2^56 times ten plus nine is still below 2^63, so the up to 24
    // digits of a signed year cannot overflow.
    if (value > (std::int64_t{1} << 56)) return std::unexpected(DateParseReason::OutOfRange);
    value = value * 10 + (text[count] - '0');
    ++count;
  }
  if (count < min) return std::unexpected(DateParseReason::Invalid);
  text.remove_prefix(count);
  return value;
}

// Without a sign the year stops after four digits, so %Y%m%d splits 20240115 into 2024, 01 and 15.
// After a sign it takes up to 24 digits, and set_field refuses what lies outside kYearRange.
std::expected<std::int64_t, DateParseReason> take_year(std::string_view& text) {
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
    const bool negative = text.front() == '-';
    text.remove_prefix(1);
    auto value = take_number(text, 1, 24);
    if (!value) return value;
    return negative ? -*value : *value;
  }
  return take_number(text, 1, 4);
}

std::expected<void, DateParseReason> take_literal(std::string_view& text,
                                                  std::string_view literal) {
  if (text.size() < literal.size()) return std::unexpected(DateParseReason::TooShort);
  if (!text.starts_with(literal)) return std::unexpected(DateParseReason::Invalid);
  text.remove_prefix(literal.size());
  return {};
}

// Consumes the front of `text` for one item. After an error a sign or dot may already be gone, so
// the caller must not go on with the same text.
std::expected<void, DateParseReason> take_item(const DatePattern::Item& item,
                                               std::string_view& text, Fields& fields) {
  const auto numeric = [&](std::optional<std::int64_t>& slot, Range range)
      -> std::expected<void, DateParseReason> {
    auto value = take_number(text, 1, 2);
    if (!value) return std::unexpected(value.error());
    return set_field(slot, *value, range);
  };
  switch (item.kind) {
    case Kind::Literal:
      return take_literal(text, item.literal);
    // White space in the pattern matches any amount in the text, including none.
    case Kind::Space:
      while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
      return {};
    case Kind::Year: {
      auto value = take_year(text);
      if (!value) return std::unexpected(value.error());
      return set_field(fields.year, *value, kYearRange);
    }
    case Kind::Month:
      return numeric(fields.month, {1, 12});
    case Kind::Day:
      return numeric(fields.day, {1, 31});
    case Kind::Hour:
      return numeric(fields.hour, {0, 23});
    case Kind::Minute:
      return numeric(fields.minute, {0, 59});
    case Kind::Second:
      return numeric(fields.second, {0, 60});  // 60: a leap second
    case Kind::DotMillis: {
      // Without a dot, millis stays empty and counts as zero. Once a dot is there, three digits
      // must follow: ".5" fails with TooShort.
      if (!text.starts_with('.')) return {};
      text.remove_prefix(1);
      auto value = take_number(text, 3, 3);
      if (!value) return std::unexpected(value.error());
      return set_field(fields.millis, *value, {0, 999});
    }
    case Kind::Millis: {
      auto value = take_number(text, 3, 3);
      if (!value) return std::unexpected(value.error());
      return set_field(fields.millis, *value, {0, 999});
    }
    // Fails only when the walk gets here; a mismatch in an earlier item reports its own reason
    // first.
    case Kind::Unsupported:
      break;
  }
  return std::unexpected(DateParseReason::BadFormat);
}

std::expected<Fields, DateParseReason> parse_fields(const DatePattern& pattern,
                                                    std::string_view text) {
  Fields fields;
  for (const DatePattern::Item& item : pattern.items()) {
    if (auto taken = take_item(item, text, fields); !taken) return std::unexpected(taken.error());
  }
  // The pattern must use up the whole text, so a trailing blank is an error unless the pattern
  // ends in white space.
  if (!text.empty()) return std::unexpected(DateParseReason::TooLong);
  return fields;
}

std::expected<std::int64_t, DateParseReason> day_ms(const Fields& fields) {
  if (!fields.year || !fields.month || !fields.day) {
    return std::unexpected(DateParseReason::NotEnough);
  }
  const std::chrono::year_month_day date{std::chrono::year(static_cast<int>(*fields.year)),
                                         std::chrono::month(static_cast<unsigned>(*fields.month)),
                                         std::chrono::day(static_cast<unsigned>(*fields.day))};
  // set_field accepts day 31 for any month; this refuses dates the calendar lacks, such as 30
  // February.
  if (!date.ok()) return std::unexpected(DateParseReason::OutOfRange);
  const std::int64_t days = std::chrono::sys_days(date).time_since_epoch().count();
  // Days before 1970 count negative: 1969-12-31 is day -1 and gives -86,400,000.
  return days * 86'400'000;
}

std::expected<std::int64_t, DateParseReason> time_ms(const Fields& fields) {
  if (!fields.hour || !fields.minute) return std::unexpected(DateParseReason::NotEnough);
  // A missing second counts as zero: 12:30 is 45,000 s and gives 45,000,000 ms. Second 60 carries
  // over, so 23:59:60 gives 86,400,000, a full day.
  const std::int64_t seconds = *fields.hour * 3600 + *fields.minute * 60 + fields.second.value_or(0);
  return seconds * 1000 + fields.millis.value_or(0);
}

// The quoted literal starting after an opening quote at `pos`.
void copy_quoted(std::string_view pattern, std::size_t& pos, std::string& out) {
  while (pos < pattern.size()) {
    if (pattern[pos] == '\'') {
      if (pos + 1 < pattern.size() && pattern[pos + 1] == '\'') {
        out += '\'';
        pos += 2;
        continue;
      }
      ++pos;  // the closing quote
      return;
    }
    // Doubled because DatePattern reads the result afterwards and would take a lone '%' for the
    // start of a directive.
    if (pattern[pos] == '%') {
      out += "%%";
    } else {
      out += pattern[pos];
    }
    ++pos;
  }
}

}  // namespace

std::string_view reason_text(DateParseReason reason) {
  switch (reason) {
    case DateParseReason::OutOfRange:
      return "input is out of range";
    case DateParseReason::Impossible:
      return "no possible date and time matching input";
    case DateParseReason::NotEnough:
      return "input is not enough for unique date and time";
    case DateParseReason::Invalid:
      return "input contains invalid characters";
    case DateParseReason::TooShort:
      return "premature end of input";
    case DateParseReason::TooLong:
      return "trailing input";
    case DateParseReason::BadFormat:
      break;
  }
  return "bad or unsupported format string";
}

// Reports no error itself: an unsupported directive becomes an item, and take_item answers it with
// BadFormat.
DatePattern::DatePattern(std::string_view pattern) {
  std::size_t pos = 0;
  while (pos < pattern.size()) {
    const char c = pattern[pos];
    if (c == '%') {
      ++pos;
      if (pos < pattern.size() && pattern[pos] == '%') {
        items_.push_back({Kind::Literal, "%"});
        ++pos;
      } else {
        items_.push_back({directive(pattern, pos), {}});
      }
    } else if (is_space(c)) {
      while (pos < pattern.size() && is_space(pattern[pos])) ++pos;
      items_.push_back({Kind::Space, {}});
    } else {
      // Ordinary characters gather in one literal, also behind one that "%%" started: "%%a"
      // becomes the single item "%a".
      if (items_.empty() || items_.back().kind != Kind::Literal) {
        items_.push_back({Kind::Literal, {}});
      }
      items_.back().literal += c;
      ++pos;
    }
  }
}

// Time items in the pattern must still match and lie in range, but they do not change the result.
std::expected<std::int64_t, DateParseReason> parse_date_ms(const DatePattern& pattern,
                                                           std::string_view text) {
  auto fields = parse_fields(pattern, text);
  if (!fields) return std::unexpected(fields.error());
  return day_ms(*fields);
}

std::expected<std::int64_t, DateParseReason> parse_date_time_ms(const DatePattern& pattern,
                                                                std::string_view text) {
  auto fields = parse_fields(pattern, text);
  if (!fields) return std::unexpected(fields.error());
  auto day = day_ms(*fields);
  if (!day) return day;
  auto time = time_ms(*fields);
  if (!time) return time;
  return *day + *time;
}

// Date items are read and range-checked but never combined, so 30 February passes here.
std::expected<std::int64_t, DateParseReason> parse_time_of_day_ms(const DatePattern& pattern,
                                                                  std::string_view text) {
  auto fields = parse_fields(pattern, text);
  if (!fields) return std::unexpected(fields.error());
  return time_ms(*fields);
}

// Scans from left to right, trying the tokens at each position outside quotes: yyyy-MM-dd'T'HH:mm
// becomes %Y-%m-%dT%H:%M. Case matters, as MM is the month and mm the minute.
std::string translate_date_format(std::string_view pattern) {
  constexpr std::pair<std::string_view, std::string_view> kTokens[] = {
      {".SSS", "%.3f"}, {".fff", "%.3f"}, {"SSS", "%3f"}, {"fff", "%3f"}, {"yyyy", "%Y"},
      {"MM", "%m"},     {"dd", "%d"},     {"HH", "%H"},   {"mm", "%M"},   {"ss", "%S"},
  };
  std::string out;
  std::size_t pos = 0;
  while (pos < pattern.size()) {
    if (pattern[pos] == '\'') {
      if (pos + 1 < pattern.size() && pattern[pos + 1] == '\'') {
        out += '\'';
        pos += 2;
      } else {
        ++pos;
        copy_quoted(pattern, pos, out);
      }
      continue;
    }
    bool replaced = false;
    for (const auto& [token, directive_text] : kTokens) {
      if (pattern.substr(pos).starts_with(token)) {
        out += directive_text;
        pos += token.size();
        replaced = true;
        break;
      }
    }
    // Whatever is no token passes through unchanged, '%' included, so a pattern already written as
    // %Y-%m-%d stays as it is.
    if (!replaced) out += pattern[pos++];
  }
  return out;
}

}  // namespace korv
