#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace korv {

bool is_valid_utf8(std::string_view bytes);

// The bytes as UTF-8 text, each maximal invalid subsequence replaced by one
// U+FFFD (Unicode's recommended practice), so nothing is ever refused.
std::string utf8_lossy(std::string_view bytes);

}  // namespace korv
