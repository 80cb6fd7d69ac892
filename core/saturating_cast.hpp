#pragma once

// Float to integer conversions that are defined for every input. A plain
// static_cast of a NaN or of a value outside the target's range is undefined
// behaviour, so analysis and tile code converts through these only.

#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>

namespace korv {

// Truncation toward zero; NaN gives 0, values past the type's range give its
// ends (1e300 -> max, -inf -> min, -0.9 -> 0, 300.7 -> 300). Rounding, where
// wanted, is the caller's std::round first (halves away from zero).
template <std::integral Int>
  requires(!std::same_as<Int, bool>)
constexpr Int saturating_cast(double value) {
  using Limits = std::numeric_limits<Int>;
  if (std::isnan(value)) return 0;
  // max + 1 and min - 1 are powers of two (or round to them), exact in a double.
  constexpr double kAbove = static_cast<double>(Limits::max()) + 1.0;
  constexpr double kBelow = static_cast<double>(Limits::min()) - 1.0;
  if (value >= kAbove) return Limits::max();
  if (value <= kBelow) return Limits::min();
  return static_cast<Int>(value);
}

inline std::int64_t saturating_i64(double value) { return saturating_cast<std::int64_t>(value); }
inline std::int32_t saturating_i32(double value) { return saturating_cast<std::int32_t>(value); }
inline std::uint32_t saturating_u32(double value) { return saturating_cast<std::uint32_t>(value); }
inline std::uint64_t saturating_u64(double value) { return saturating_cast<std::uint64_t>(value); }

}  // namespace korv
