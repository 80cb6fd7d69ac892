/*
 * Encodes one code point as one to four bytes, the count chosen by its size.
 */
#pragma once

// The UTF-8 bytes of one template character (a separator, a decimal point).

#include <cstdint>
#include <string>

namespace korv {

// Expects a valid Unicode scalar value, as no range is checked. The lead byte takes the top bits
// and each later byte six more: U+00B7 gives 0xC0 | 2 and 0x80 | 0x37, so C2 B7.
inline std::string utf8_of(char32_t character) {
  const auto cp = static_cast<std::uint32_t>(character);
  std::string text;
  if (cp < 0x80) {
    text.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    text.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    text.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    text.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    text.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    text.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    text.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    text.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    text.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    text.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
  return text;
}

}  // namespace korv
