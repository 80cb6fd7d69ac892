#pragma once

// The number syntax of CSV cells: an optional sign, then digits with at most
// one decimal point and at least one digit, optionally an exponent; or inf,
// infinity, nan in any letter case. No white space, no thousands separators,
// no hexadecimal. Never locale-dependent.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korv {

// A plain decimal of at most 15 digits (no exponent), as views into its
// text: the nearest double is one exact division of its digits by a power of
// ten, and its shortest round-trip digits are its own without leading and
// trailing zeros.
struct ShortDecimal {
  bool negative = false;
  std::string_view integral;  // the digits before the decimal point
  std::string_view fraction;  // the digits after it
  std::uint64_t digits = 0;   // all of them as one integer

  double value() const;
};

class NumberSyntax {
 public:
  // The template's decimal separator; "." is then no decimal point unless
  // it is the separator.
  explicit NumberSyntax(char32_t decimal_separator = U'.');

  // The nearest double, infinities and NaN included; none when the text is
  // no number. Out-of-range values become ±inf or ±0.
  std::optional<double> parse(std::string_view text) const;
  // A number that is finite.
  std::optional<double> parse_finite(std::string_view text) const;
  // The text as a short plain decimal, which is always finite; none for any
  // other text, numbers of other forms included.
  std::optional<ShortDecimal> parse_short(std::string_view text) const;

 private:
  bool may_start_number(char first) const;

  std::string point_;
  bool point_is_dot_ = true;
};

}  // namespace korv
