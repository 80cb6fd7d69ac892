#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korv {

bool is_valid_utf8(std::string_view bytes);

// Where a text stops being UTF-8: the length of the valid prefix, and the
// bytes of the invalid sequence found there, or none when the text ends in
// the middle of a sequence.
struct Utf8Fault {
  std::size_t valid_up_to = 0;
  std::optional<std::size_t> invalid_length;

  // "invalid utf-8 sequence of 1 bytes from index 0",
  // "incomplete utf-8 byte sequence from index 3".
  std::string display() const;
  friend bool operator==(const Utf8Fault&, const Utf8Fault&) = default;
};

// None for valid UTF-8.
std::optional<Utf8Fault> first_utf8_fault(std::string_view bytes);

// The bytes as UTF-8 text, each maximal invalid subsequence replaced by one
// U+FFFD (Unicode's recommended practice), so nothing is ever refused.
std::string utf8_lossy(std::string_view bytes);

// One scalar value of a text and the bytes it takes there.
struct Utf8Scalar {
  char32_t value = 0;
  std::size_t offset = 0;
  std::size_t length = 0;
};

// The scalar values in order; each byte that starts no well-formed sequence
// counts as one U+FFFD of one byte.
std::vector<Utf8Scalar> utf8_scalars(std::string_view text);

// Unicode's White_Space property.
bool is_white_space(char32_t code_point);

// The text without White_Space code points at either end. A byte that starts
// no complete sequence counts as text, so invalid input is never cut.
std::string_view trim_white_space(std::string_view text);

}  // namespace korv
