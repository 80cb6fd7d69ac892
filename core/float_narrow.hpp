#pragma once

#include <cmath>
#include <limits>

namespace korv {

// f64 -> f32 rounding to nearest. A value beyond float's range becomes
// +-infinity explicitly: the plain conversion would be undefined there.
inline float narrow_to_f32(double value) {
  constexpr double kMax = std::numeric_limits<float>::max();
  // Halfway between FLT_MAX and 2^128: from here on IEEE rounding gives infinity.
  constexpr double kOverflowFrom = 0x1.ffffffp127;
  if (std::isnan(value)) return std::numeric_limits<float>::quiet_NaN();
  const double magnitude = std::fabs(value);
  if (magnitude <= kMax) return static_cast<float>(value);
  const float result = magnitude < kOverflowFrom ? std::numeric_limits<float>::max()
                                                 : std::numeric_limits<float>::infinity();
  return value < 0 ? -result : result;
}

}  // namespace korv
