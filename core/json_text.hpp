#pragma once

// The byte-level JSON reader shared by parse() and the straight-from-text
// record decoder. Internal to core.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace korv::json::detail {

struct Number {
  enum class Kind : std::uint8_t { Unsigned, Negative, Float };
  Kind kind = Kind::Unsigned;
  std::uint64_t unsigned_value = 0;
  std::int64_t signed_value = 0;
  double float_value = 0.0;
};

// "integer `5`", "floating point `4.0`".
std::string describe(const Number& number);

inline constexpr int kEndOfText = -1;

class TextReader {
 public:
  explicit TextReader(std::string_view text) : text_(text) {}

  // The next byte after whitespace, not consumed; kEndOfText at the end.
  int peek_after_whitespace() {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c != ' ' && c != '\n' && c != '\r' && c != '\t') return static_cast<unsigned char>(c);
      ++pos_;
    }
    return kEndOfText;
  }
  void advance() { ++pos_; }

  // A fault found after reading a token: placed at its last byte.
  Error error(std::string_view message) const { return error_after(message, pos_); }
  // A fault at the byte not yet read: placed at that byte.
  Error peek_error(std::string_view message) const {
    return error_after(message, pos_ < text_.size() ? pos_ + 1 : pos_);
  }
  Error error_after(std::string_view message, std::size_t consumed) const;

  // Nesting guard; enter() is called at an opening bracket, before reading it.
  std::expected<void, Error> enter() {
    if (--remaining_depth_ == 0) return std::unexpected(peek_error("recursion limit exceeded"));
    return {};
  }
  void leave() { ++remaining_depth_; }

  // After the opening quote: the text up to the closing quote, which is
  // consumed. The view points into the text or into scratch.
  std::expected<std::string_view, Error> read_string(std::string& scratch);
  // At a peeked '-' or digit.
  std::expected<Number, Error> read_number();
  // At the peeked first letter of `word` (true, false, null).
  std::expected<void, Error> read_word(std::string_view word);

  // Any value, starting at the next non-blank byte.
  std::expected<void, Error> read_value(Value& out);

  // At the end of a whole text: only whitespace may follow.
  std::expected<void, Error> finish() {
    if (peek_after_whitespace() != kEndOfText) {
      return std::unexpected(peek_error("trailing characters"));
    }
    return {};
  }

 private:
  std::expected<void, Error> read_array(Value& out);
  std::expected<void, Error> read_object(Value& out);
  std::expected<unsigned char, Error> scan_plain(std::size_t& index);
  std::expected<void, Error> read_string_slow(std::string& scratch, std::size_t start);
  std::expected<std::uint32_t, Error> read_hex4();
  std::expected<void, Error> read_escape(std::string& scratch);
  std::expected<double, Error> read_float(std::size_t start);

  std::string_view text_;
  std::size_t pos_ = 0;
  int remaining_depth_ = 128;
  std::string scratch_;
};

}  // namespace korv::json::detail
