#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace korv {

bool is_valid_utf8(std::string_view bytes);

// The bytes as UTF-8 text, each maximal invalid subsequence replaced by one
// U+FFFD (Unicode's recommended practice), so nothing is ever refused.
std::string utf8_lossy(std::string_view bytes);

// Unicode's White_Space property.
bool is_white_space(char32_t code_point);

// The text without White_Space code points at either end. A byte that starts
// no complete sequence counts as text, so invalid input is never cut.
std::string_view trim_white_space(std::string_view text);

}  // namespace korv
