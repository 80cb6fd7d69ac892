/*
 * Reads the text of a cell as a double by trying cheap forms before costly ones.
 * NumberSyntax::parse takes off one sign, sends text that starts with neither a digit nor the
 * decimal point to the word check, and tries the short decimal form next. What remains goes to
 * from_chars, directly when the point is a dot and otherwise through a scanned shape. Conversions
 * work on the unsigned body and the sign is applied last, so a negative zero keeps its sign. The
 * short form is also offered on its own, for callers that want the digits rather than the value.
 */
#include "ingest/number_syntax.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>

#include "ingest/utf8_char.hpp"

namespace korv {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Only `text` is folded, and only in ASCII, so `lower_word` has to be given in lower case or
// nothing will match it.
bool equals_ignoring_case(std::string_view text, std::string_view lower_word) {
  if (text.size() != lower_word.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower_word[i]) return false;
  }
  return true;
}

// The sign decides between the two infinities but is dropped for NaN, so "-nan" and "nan" give the
// same result.
std::optional<double> parse_word(std::string_view word, bool negative) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  if (equals_ignoring_case(word, "inf") || equals_ignoring_case(word, "infinity")) {
    return negative ? -kInf : kInf;
  }
  if (equals_ignoring_case(word, "nan")) return std::numeric_limits<double>::quiet_NaN();
  return std::nullopt;
}

// The shape of a decimal literal, checked before any conversion.
struct DecimalShape {
  std::string_view int_digits;
  std::string_view frac_digits;
  bool exponent_negative = false;
  std::string_view exponent_digits;
};

std::size_t count_digits(std::string_view text, std::size_t from) {
  std::size_t end = from;
  while (end < text.size() && is_digit(text[end])) ++end;
  return end - from;
}

// The views point into `body`, which must outlive the shape. "5." and ".5" pass because one side
// of the point may be empty, while "." has no digit and "1e" no exponent digit, so both are
// refused.
std::optional<DecimalShape> scan_decimal(std::string_view body, std::string_view point) {
  DecimalShape shape;
  std::size_t pos = count_digits(body, 0);
  shape.int_digits = body.substr(0, pos);
  // The point is matched as a whole string because it may take more than one byte.
  if (body.substr(pos).starts_with(point)) {
    pos += point.size();
    const std::size_t frac = count_digits(body, pos);
    shape.frac_digits = body.substr(pos, frac);
    pos += frac;
  }
  if (shape.int_digits.empty() && shape.frac_digits.empty()) return std::nullopt;
  if (pos < body.size() && (body[pos] == 'e' || body[pos] == 'E')) {
    ++pos;
    if (pos < body.size() && (body[pos] == '+' || body[pos] == '-')) {
      shape.exponent_negative = body[pos] == '-';
      ++pos;
    }
    const std::size_t digits = count_digits(body, pos);
    if (digits == 0) return std::nullopt;
    shape.exponent_digits = body.substr(pos, digits);
    pos += digits;
  }
  // Anything left over, such as the "x" of "1.5x", makes the whole text no number.
  if (pos != body.size()) return std::nullopt;
  return shape;
}

// Whether an out-of-range literal is huge (else tiny): the decimal exponent
// of its first significant digit.
bool is_huge(const DecimalShape& shape) {
  std::int64_t exponent = 0;
  for (const char c : shape.exponent_digits) {
    // The cap keeps a very long exponent from overflowing the integer while leaving it far beyond
    // the range of a double.
    exponent = std::min<std::int64_t>(exponent * 10 + (c - '0'), 1'000'000'000);
  }
  if (shape.exponent_negative) exponent = -exponent;
  const std::size_t int_lead = shape.int_digits.find_first_not_of('0');
  if (int_lead != std::string_view::npos) {
    // For "123e400" this is 400 + 3 - 0 - 1 = 402, so the value is huge. Leading zeros are not
    // counted.
    return exponent + static_cast<std::int64_t>(shape.int_digits.size() - int_lead) - 1 > 0;
  }
  const std::size_t frac_lead = shape.frac_digits.find_first_not_of('0');
  // For "0.001e-400" two zeros come before the 1, giving -400 - 2 - 1 = -403, so the value is
  // tiny.
  return exponent - static_cast<std::int64_t>(frac_lead) - 1 > 0;
}

// Indexed by the number of fraction digits, which scan_short limits to 15. Each entry is exact as
// a double, which the single division in ShortDecimal::value relies on.
constexpr double kPowersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                   1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15};

// Short decimals (at most 15 digits, no exponent) convert with one exact
// division, which rounds exactly as from_chars does; anything else is left
// to the general path.
std::optional<ShortDecimal> scan_short(std::string_view body, char point, bool negative) {
  const char* cursor = body.data();
  const char* const end = cursor + body.size();
  std::uint64_t digits = 0;
  // Both calls add to the same `digits`, so "12.34" leaves 1234 there, with "12" and "34" as the
  // returned views.
  const auto take_digits = [&cursor, end, &digits] {
    const char* const from = cursor;
    for (; cursor != end && is_digit(*cursor); ++cursor) {
      digits = digits * 10 + static_cast<unsigned>(*cursor - '0');
    }
    return std::string_view(from, static_cast<std::size_t>(cursor - from));
  };
  const std::string_view integral = take_digits();
  std::string_view fraction;
  if (cursor != end && *cursor == point) {
    ++cursor;
    fraction = take_digits();
  }
  const std::size_t count = integral.size() + fraction.size();
  // The count is checked only after the scan. A longer run may have wrapped `digits` by then, but
  // its result is thrown away here.
  if (count == 0 || count > 15 || cursor != end) return std::nullopt;
  return ShortDecimal{negative, integral, fraction, digits};
}

double convert(std::string_view literal, const DecimalShape& shape, bool negative) {
  double value = 0.0;
  const auto [end, error] =
      std::from_chars(literal.data(), literal.data() + literal.size(), value);
  // from_chars reports overflow and underflow with the same error and leaves `value` untouched, so
  // the shape has to tell them apart.
  if (error == std::errc::result_out_of_range) {
    value = is_huge(shape) ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (error != std::errc{} || end != literal.data() + literal.size()) {
    value = 0.0;  // unreachable after the shape check
  }
  return negative ? -std::fabs(value) : std::fabs(value);
}

}  // namespace

// For "-12.50" the digits are 1250 and the fraction has two of them, so 1250 / 100 gives 12.5 and
// then -12.5. Fifteen digits fit exactly into a double, which leaves the division as the only
// rounding.
double ShortDecimal::value() const {
  const auto magnitude = static_cast<double>(digits);
  const double scaled = fraction.empty() ? magnitude : magnitude / kPowersOfTen[fraction.size()];
  return negative ? -scaled : scaled;
}

NumberSyntax::NumberSyntax(char32_t decimal_separator)
    : point_(utf8_of(decimal_separator)), point_is_dot_(decimal_separator == U'.') {}

std::optional<double> NumberSyntax::parse(std::string_view text) const {
  bool negative = false;
  std::string_view body = text;
  // from_chars takes no leading plus, so the sign is removed here. A second sign is neither digit
  // nor point and ends in parse_word, which refuses it.
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  if (body.empty()) return std::nullopt;
  if (!is_digit(body.front()) && !body.starts_with(point_)) return parse_word(body, negative);
  if (point_.size() == 1) {
    if (const std::optional<ShortDecimal> decimal = scan_short(body, point_.front(), negative)) {
      return decimal->value();
    }
  }
  if (point_is_dot_) {
    // A digit or the point first: from_chars' own grammar is then exactly ours.
    double value = 0.0;
    const char* last = body.data() + body.size();
    const auto [end, error] = std::from_chars(body.data(), last, value);
    // This also refuses "1e", where from_chars stops after the 1.
    if (end != last) return std::nullopt;
    if (error == std::errc{}) return negative ? -value : value;
    if (error != std::errc::result_out_of_range) return std::nullopt;
  }
  // With a dot as the point only out-of-range literals get this far, and they need the shape to
  // choose between infinity and zero.
  const std::optional<DecimalShape> shape = scan_decimal(body, point_);
  if (!shape) return std::nullopt;
  // A null data pointer means no point was seen. "5," has an empty fraction with a non-null
  // pointer, so it is still rewritten, while "5e3" can be converted as it stands.
  if (point_is_dot_ || shape->frac_digits.data() == nullptr) {
    // from_chars reads the unsigned body; the sign is applied afterwards.
    return convert(body, *shape, negative);
  }
  // Another decimal point: the literal again with '.' in its place.
  std::string literal;
  // The rewritten literal is never longer than the body, since the point shrinks to one byte and a
  // plus in the exponent is dropped: "1,5E+3" becomes "1.5e3".
  literal.reserve(body.size());
  literal.append(shape->int_digits);
  literal.push_back('.');
  literal.append(shape->frac_digits);
  if (!shape->exponent_digits.empty()) {
    literal.push_back('e');
    if (shape->exponent_negative) literal.push_back('-');
    literal.append(shape->exponent_digits);
  }
  return convert(literal, *shape, negative);
}

bool NumberSyntax::may_start_number(char first) const {
  switch (first) {
    case '+': case '-': case 'i': case 'I': case 'n': case 'N':
      return true;
    default:
      // Only the first byte of the point is compared, so this may let other text through. It is a
      // quick filter, and parse still decides.
      return is_digit(first) || first == point_.front();
  }
}

std::optional<ShortDecimal> NumberSyntax::parse_short(std::string_view text) const {
  if (point_.size() != 1 || text.empty()) return std::nullopt;
  const bool negative = text.front() == '-';
  if (negative || text.front() == '+') text.remove_prefix(1);
  return scan_short(text, point_.front(), negative);
}

std::optional<double> NumberSyntax::parse_finite(std::string_view text) const {
  if (text.empty() || !may_start_number(text.front())) return std::nullopt;
  const std::optional<double> value = parse(text);
  // An overflowing literal such as "1e999" is refused here because parse made it infinite, while
  // one too small for a double passes as zero.
  if (!value || !std::isfinite(*value)) return std::nullopt;
  return value;
}

}  // namespace korv
