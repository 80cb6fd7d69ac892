#include "ingest/short_decimal_json.hpp"

#include <cstring>
#include <string_view>

namespace korv {
namespace {

char* copy(std::string_view text, char* out) {
  std::memcpy(out, text.data(), text.size());
  return out + text.size();
}

}  // namespace

// The literal's digits are its shortest ones, so the text is its own digits
// without leading and trailing zeros, in plain notation unless the first
// significant digit lies below 10^-5 (at most 15 digits never reach 10^16).
char* write_short_decimal_json(const ShortDecimal& decimal, char* out) {
  if (decimal.negative) *out++ = '-';
  std::string_view integral = decimal.integral;
  std::string_view fraction = decimal.fraction;
  while (!integral.empty() && integral.front() == '0') integral.remove_prefix(1);
  while (!fraction.empty() && fraction.back() == '0') fraction.remove_suffix(1);
  if (!integral.empty()) {
    out = copy(integral, out);
    *out++ = '.';
    return fraction.empty() ? copy("0", out) : copy(fraction, out);
  }
  if (fraction.empty()) return copy("0.0", out);
  std::size_t zeros = 0;
  while (fraction[zeros] == '0') ++zeros;  // the fraction ends in a non-zero digit
  if (zeros <= 4) return copy(fraction, copy("0.", out));
  const std::string_view digits = fraction.substr(zeros);
  *out++ = digits.front();
  if (digits.size() > 1) {
    *out++ = '.';
    out = copy(digits.substr(1), out);
  }
  out = copy("e-", out);
  const std::size_t exponent = zeros + 1;  // 6 to 15
  if (exponent >= 10) *out++ = static_cast<char>('0' + exponent / 10);
  *out++ = static_cast<char>('0' + exponent % 10);
  return out;
}

}  // namespace korv
