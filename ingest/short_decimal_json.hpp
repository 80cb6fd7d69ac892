#pragma once

// The JSON writer's float form of a short decimal, straight from its text:
// the same bytes as json::append_f64 of its value, without the conversion and
// the shortest-digit search, which dominated the writing of numeric extras.

#include <cstddef>

#include "ingest/number_syntax.hpp"

namespace korv {

// Room that write_short_decimal_json may need.
inline std::size_t short_decimal_json_bound(const ShortDecimal& decimal) {
  return decimal.integral.size() + decimal.fraction.size() + 8;
}

// Writes at `out` and returns the end.
char* write_short_decimal_json(const ShortDecimal& decimal, char* out);

}  // namespace korv
