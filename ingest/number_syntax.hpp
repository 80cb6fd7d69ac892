#pragma once

// The number syntax of CSV cells: an optional sign, then digits with at most
// one decimal point and at least one digit, optionally an exponent; or inf,
// infinity, nan in any letter case. No white space, no thousands separators,
// no hexadecimal. Never locale-dependent.

#include <optional>
#include <string>
#include <string_view>

namespace korv {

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

 private:
  bool may_start_number(char first) const;

  std::string point_;
  bool point_is_dot_ = true;
};

}  // namespace korv
