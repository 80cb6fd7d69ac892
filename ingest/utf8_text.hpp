#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

#include "core/utf8.hpp"

namespace korv {

// is_valid_utf8 for texts that are mostly ASCII, such as KML: the checker
// sees the text only from the first byte above 0x7F on, which is always a
// character boundary.
inline bool is_valid_utf8_text(std::string_view text) {
  std::size_t at = 0;
  while (at + 8 <= text.size()) {
    std::uint64_t word = 0;
    std::memcpy(&word, text.data() + at, sizeof word);
    if (word & 0x8080808080808080ULL) break;
    at += 8;
  }
  return is_valid_utf8(text.substr(at));
}

}  // namespace korv
