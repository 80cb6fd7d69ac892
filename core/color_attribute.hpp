#pragma once

#include <cstdint>
#include <string_view>

namespace korv {

// The point column a map view colours by.
enum class ColorAttribute : std::uint8_t { Value = 0, Altitude = 1, AltTtf = 2 };

// "value", "altitude", "alt_ttf": the column names written into SQL texts.
constexpr std::string_view column_name(ColorAttribute attr) {
  switch (attr) {
    case ColorAttribute::Value: return "value";
    case ColorAttribute::Altitude: return "altitude";
    case ColorAttribute::AltTtf: return "alt_ttf";
  }
  return "value";
}

}  // namespace korv
