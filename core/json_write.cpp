/*
 * Writes numbers, strings and nested structures as JSON, and formats numbers and strings for
 * messages. Except in the fixed-decimal form, a floating-point number is first split into its
 * shortest round-trip digits and an exponent, then laid out in plain or scientific notation. The
 * writer appends straight to its output and keeps one flag per open level that tells whether a
 * comma is due; before_value consults it ahead of each value and key. Callers must close each
 * level they open and give a key before each object member.
 */
#include "core/json_write.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

namespace korv::json {
namespace {

// The shortest round-trip digits of a number and the decimal exponent of
// its first digit: 0.0025 is digits "25", exponent -3.
struct Decimal {
  // A double needs at most 17 shortest digits.
  char digits[24];
  int digit_count = 0;
  int exponent = 0;
  bool negative = false;
};

// The value must be finite: "inf" has no 'e' for the digit loop to stop at, so callers test first.
// Keeping the type matters, as 0.1f has the single digit 1 but many more once widened to double.
template <class Float>
Decimal decompose(Float value) {
  char text[48];
  // Scientific shortest form: [-]d[.ddd]e±xx, parsed back into its parts.
  const auto result = std::to_chars(text, text + sizeof text, value, std::chars_format::scientific);
  Decimal decimal;
  const char* cursor = text;
  if (*cursor == '-') {
    decimal.negative = true;
    ++cursor;
  }
  // 0.0025 arrives as "2.5e-03": the loop keeps "25" and drops the point, and the exponent becomes
  // -3.
  while (*cursor != 'e') {
    if (*cursor != '.') decimal.digits[decimal.digit_count++] = *cursor;
    ++cursor;
  }
  ++cursor;
  const bool negative_exponent = *cursor == '-';
  ++cursor;
  int exponent = 0;
  for (; cursor < result.ptr; ++cursor) exponent = exponent * 10 + (*cursor - '0');
  decimal.exponent = negative_exponent ? -exponent : exponent;
  return decimal;
}

// Writes the decimal in plain notation into `out` (which must hold 360
// bytes); returns the end. `point_zero` adds ".0" to integral values.
char* write_plain(const Decimal& decimal, bool point_zero, char* out) {
  if (decimal.negative) *out++ = '-';
  const int digits = decimal.digit_count;
  const int exponent = decimal.exponent;
  if (exponent < 0) {
    *out++ = '0';
    *out++ = '.';
    // One zero fewer than the exponent's size follows the point: with digits "25" and exponent -3
    // this gives "0.", "00", "25".
    std::memset(out, '0', static_cast<std::size_t>(-exponent - 1));
    out += -exponent - 1;
    std::memcpy(out, decimal.digits, static_cast<std::size_t>(digits));
    return out + digits;
  }
  const int integral_digits = exponent + 1;
  // The digits end before or at the point, so zeros fill the rest: "12" with exponent 3 needs four
  // integral digits and becomes 1200, or 1200.0 with point_zero.
  if (digits <= integral_digits) {
    std::memcpy(out, decimal.digits, static_cast<std::size_t>(digits));
    out += digits;
    std::memset(out, '0', static_cast<std::size_t>(integral_digits - digits));
    out += integral_digits - digits;
    if (point_zero) {
      *out++ = '.';
      *out++ = '0';
    }
    return out;
  }
  // The point falls inside the digits: "125" with exponent 1 splits after two and gives 12.5.
  std::memcpy(out, decimal.digits, static_cast<std::size_t>(integral_digits));
  out += integral_digits;
  *out++ = '.';
  std::memcpy(out, decimal.digits + integral_digits,
              static_cast<std::size_t>(digits - integral_digits));
  return out + (digits - integral_digits);
}

char* write_scientific(const Decimal& decimal, char* out) {
  if (decimal.negative) *out++ = '-';
  *out++ = decimal.digits[0];
  if (decimal.digit_count > 1) {
    *out++ = '.';
    std::memcpy(out, decimal.digits + 1, static_cast<std::size_t>(decimal.digit_count - 1));
    out += decimal.digit_count - 1;
  }
  *out++ = 'e';
  *out++ = decimal.exponent < 0 ? '-' : '+';
  // The sign is already written, so the size alone follows, without padding: 1e+16, 1.5e-7.
  return std::to_chars(out, out + 8, decimal.exponent < 0 ? -decimal.exponent : decimal.exponent)
      .ptr;
}

template <class Float>
void append_json_number(std::string& out, Float value) {
  // JSON has no spelling for infinities or NaN.
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  const Decimal decimal = decompose(value);
  // Plain form here spans at most 22 characters; scientific at most 26.
  char text[48];
  // 1e15 is written out as 1000000000000000.0 and 1e16 as 1e+16; at the small end 0.00001 stays
  // plain and a tenth of it becomes 1e-6.
  const bool plain = decimal.exponent >= -5 && decimal.exponent <= 15;
  char* end = plain ? write_plain(decimal, true, text) : write_scientific(decimal, text);
  out.append(text, end);
}

// Non-finite values in message forms, as the messages show them.
const char* non_finite_text(double value) {
  // NaN goes first, because it compares false with 0 and would otherwise show as "inf".
  if (std::isnan(value)) return "NaN";
  return value < 0 ? "-inf" : "inf";
}

void append_plain_text(std::string& out, double value, bool point_zero) {
  if (!std::isfinite(value)) {
    out += non_finite_text(value);
    return;
  }
  // 5e-324 written out needs 326 characters; 1.8e308 needs 311.
  char text[360];
  char* end = write_plain(decompose(value), point_zero, text);
  out.append(text, end);
}

std::string plain_text(double value, bool point_zero) {
  std::string out;
  append_plain_text(out, value, point_zero);
  return out;
}

constexpr char kHexDigits[] = "0123456789abcdef";

// DBL_MAX has 309 integral digits; a sign and the point come on top.
constexpr int kMaxFixedIntegralDigits = 309;
constexpr int kMaxFixedDecimals = 64;

}  // namespace

void append_f64(std::string& out, double value) { append_json_number(out, value); }

void append_f32(std::string& out, float value) { append_json_number(out, value); }

std::string format_f64(double value) {
  std::string out;
  append_f64(out, value);
  return out;
}

std::string float_description(double value) { return plain_text(value, true); }

std::string plain_number(double value) { return plain_text(value, false); }

void append_plain_number(std::string& out, double value) { append_plain_text(out, value, false); }

void append_fixed_decimal(std::string& out, double value, int decimals) {
  if (!std::isfinite(value)) {
    out += non_finite_text(value);
    return;
  }
  // The clamp makes the buffer suffice: a sign, 309 digits, the point and 64 decimals fill its 375
  // bytes exactly. A negative count is treated as 0.
  decimals = std::clamp(decimals, 0, kMaxFixedDecimals);
  // to_chars rather than snprintf: the same correctly rounded digits, but no
  // locale can turn the point into a comma.
  char text[kMaxFixedIntegralDigits + 2 + kMaxFixedDecimals];
  const auto written =
      std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, decimals);
  out.append(text, written.ptr);
}

std::string fixed_decimal(double value, int decimals) {
  std::string out;
  append_fixed_decimal(out, value, decimals);
  return out;
}

std::string signed_integer(std::int64_t value) {
  // Zero counts as positive and gives "+0"; for negatives to_string brings the minus.
  std::string out = value < 0 ? "" : "+";
  return out + std::to_string(value);
}

std::string debug_string(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (byte < 0x20 || byte == 0x7f) {
          out += "\\u{";
          if (byte >= 0x10) out += kHexDigits[byte >> 4];
          out += kHexDigits[byte & 0xf];
          out += '}';
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

void append_string(std::string& out, std::string_view text) {
  out += '"';
  std::size_t run_start = 0;
  for (std::size_t index = 0; index < text.size(); ++index) {
    const auto byte = static_cast<unsigned char>(text[index]);
    if (byte >= 0x20 && byte != '"' && byte != '\\') continue;
    // Copy the clean run in one go; most texts need no escape at all.
    out.append(text.data() + run_start, index - run_start);
    // The next run begins after the escaped byte, which the switch writes itself; the run left at
    // the end is appended after the loop.
    run_start = index + 1;
    switch (byte) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default: {
        // Only bytes below 0x20 get here, so the first two hex digits are always 00.
        const char escape[] = {'\\', 'u', '0', '0', kHexDigits[byte >> 4], kHexDigits[byte & 0xf]};
        out.append(escape, sizeof escape);
      }
    }
  }
  out.append(text.data() + run_start, text.size() - run_start);
  out += '"';
}

// --- Writer -----------------------------------------------------------------

bool Writer::level_has_value() const {
  // Depths 1 to 64 use one bit each in first_bits_, and deeper levels one entry each in overflow_.
  // At depth 0 there is no flag, so no comma is put between top-level values.
  if (depth_ == 0) return false;
  if (depth_ <= 64) return (first_bits_ >> (depth_ - 1)) & 1u;
  return overflow_.back() != 0;
}

void Writer::mark_level_has_value() {
  if (depth_ == 0) return;
  if (depth_ <= 64) {
    first_bits_ |= std::uint64_t{1} << (depth_ - 1);
  } else {
    overflow_.back() = 1;
  }
}

void Writer::before_value() {
  // The key has already written the comma and line break for this member, so its value adds
  // neither.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (level_has_value()) out_ += ',';
  if (depth_ > 0) new_line(depth_);
  mark_level_has_value();
}

void Writer::new_line(std::uint64_t depth) {
  if (layout_ != Layout::Pretty) return;
  out_ += '\n';
  out_.append(2 * depth, ' ');
}

void Writer::open_level(char bracket) {
  // Runs while the depth is still the outer one, so the bracket counts as a value of the enclosing
  // level.
  before_value();
  out_ += bracket;
  ++depth_;
  if (depth_ <= 64) {
    // An earlier sibling may have left this bit set. Without clearing it, the second inner array
    // of [[1],[2]] would open with a comma.
    first_bits_ &= ~(std::uint64_t{1} << (depth_ - 1));
  } else {
    overflow_.push_back(0);
  }
}

void Writer::close_level(char bracket) {
  // Only a level that holds something breaks the line, so empty ones stay {} or []. The flag must
  // be read before the depth drops, since it belongs to the level being closed.
  if (depth_ > 0 && level_has_value()) new_line(depth_ - 1);
  if (depth_ > 64) overflow_.pop_back();
  if (depth_ > 0) --depth_;
  out_ += bracket;
}

Writer& Writer::begin_object() {
  open_level('{');
  return *this;
}

Writer& Writer::end_object() {
  close_level('}');
  return *this;
}

Writer& Writer::begin_array() {
  open_level('[');
  return *this;
}

Writer& Writer::end_array() {
  close_level(']');
  return *this;
}

Writer& Writer::key(std::string_view name) {
  before_value();
  append_string(out_, name);
  out_ += layout_ == Layout::Pretty ? ": " : ":";
  // Set after before_value, which would otherwise clear it again.
  after_key_ = true;
  return *this;
}

Writer& Writer::null() {
  before_value();
  out_ += "null";
  return *this;
}

Writer& Writer::boolean(bool value) {
  before_value();
  out_ += value ? "true" : "false";
  return *this;
}

Writer& Writer::string(std::string_view value) {
  before_value();
  append_string(out_, value);
  return *this;
}

Writer& Writer::u64(std::uint64_t value) {
  before_value();
  // The longest 64-bit integer takes 20 characters, sign included.
  char text[24];
  out_.append(text, std::to_chars(text, text + sizeof text, value).ptr);
  return *this;
}

Writer& Writer::i64(std::int64_t value) {
  before_value();
  char text[24];
  out_.append(text, std::to_chars(text, text + sizeof text, value).ptr);
  return *this;
}

Writer& Writer::f64(double value) {
  before_value();
  append_f64(out_, value);
  return *this;
}

Writer& Writer::f32(float value) {
  before_value();
  append_f32(out_, value);
  return *this;
}

Writer& Writer::raw(std::string_view json_text) {
  // The text goes in as it stands, neither checked nor re-indented, so it must be one complete
  // JSON value.
  before_value();
  out_ += json_text;
  return *this;
}

}  // namespace korv::json
