#pragma once

// The one JSON writer, and the number and string forms used in messages.

#include <cstdint>
#include <string>
#include <string_view>

namespace korv::json {

// Shortest round-trip digits. Plain notation when the exponent of the first
// significant digit is within -5..15 (integral values get ".0"), otherwise
// d.ddde±x. Non-finite values are written `null`.
void append_f64(std::string& out, double value);
// Same rules over a float's own shortest digits (2.0f -> "2.0").
void append_f32(std::string& out, float value);
std::string format_f64(double value);

// Number inside "floating point `{}`": shortest digits, never an exponent,
// ".0" on integral values (1e20 -> "100000000000000000000.0").
std::string float_description(double value);
// Number shown plainly inside a message ("(got 2, 1)"): shortest digits, never
// an exponent, no ".0" on whole numbers; NaN and infinities as "NaN", "inf", "-inf".
std::string plain_number(double value);
void append_plain_number(std::string& out, double value);
// Exactly `decimals` digits after the point ("{:.N}"), rounded from the exact
// binary value with an exact tie going to even: 0.125 -> "0.12", 0.375 ->
// "0.38", 1.005 -> "1.00" (it is 1.00499…), 2.5 at 0 decimals -> "2". The
// same digits as printf's "%.*f" in the C locale, whatever the process
// locale. Never an exponent; NaN and infinities as in plain_number. At most
// 64 decimals (more count as 64). Messages and exports share it.
std::string fixed_decimal(double value, int decimals);
void append_fixed_decimal(std::string& out, double value, int decimals);
// An integer with its sign always written ("{:+}"): "+0", "+5", "-5".
std::string signed_integer(std::int64_t value);

// A text as it appears in "string {}" and in debug output: double quotes,
// escapes \" \\ \n \r \t \0, other control characters \u{hex}.
std::string debug_string(std::string_view text);

// A JSON string literal: escapes \" \\ \b \f \n \r \t, other control
// characters \u00xx (lower-case hex); '/' and non-ASCII left as they are.
void append_string(std::string& out, std::string_view text);

// The caller gives structure, the writer places commas. Pretty: every
// member and element on a line of its own, two blanks per level, "key":
// value, "{}" and "[]" when empty, no line break after the last bracket.
enum class Layout : unsigned char { Compact, Pretty };

class Writer {
 public:
  explicit Writer(std::string& out, Layout layout = Layout::Compact) : out_(out), layout_(layout) {}

  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  Writer& key(std::string_view name);

  Writer& null();
  Writer& boolean(bool value);
  Writer& string(std::string_view value);
  Writer& u64(std::uint64_t value);
  Writer& i64(std::int64_t value);
  Writer& f64(double value);
  Writer& f32(float value);
  // Already-encoded JSON text, written as one value.
  Writer& raw(std::string_view json_text);

  std::string& out() { return out_; }

 private:
  void before_value();
  bool level_has_value() const;
  void mark_level_has_value();
  void open_level(char bracket);
  void close_level(char bracket);

  void new_line(std::uint64_t depth);

  std::string& out_;
  Layout layout_;
  // One bit per open level up to 64: does the level hold a value yet.
  std::uint64_t first_bits_ = 0;
  std::uint64_t depth_ = 0;
  bool after_key_ = false;
  std::string overflow_;  // the same flag, one byte per level beyond 64
};

}  // namespace korv::json
