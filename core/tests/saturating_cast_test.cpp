/*
 * Pins the conversion of doubles to integers for inputs where a plain cast would be undefined:
 * values out of range clamp to the nearest limit, NaN gives 0, and fractions are cut toward zero.
 * One table drives three widths, and separate checks cover the 64-bit unsigned and 8-bit cases.
 */
#include "core/saturating_cast.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace korv {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// No double equals this value: 2^63 - 1 rounds to 2^63, which is already out of range.
constexpr std::int64_t kMax64 = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin64 = std::numeric_limits<std::int64_t>::min();

TEST(SaturatingCast, EveryDoubleHasAnInteger) {
  struct Case {
    double value;
    std::int64_t i64;
    std::int32_t i32;
    std::uint32_t u32;
  };
  const Case cases[] = {
      {1e300, kMax64, INT32_MAX, UINT32_MAX},
      {kInf, kMax64, INT32_MAX, UINT32_MAX},
      {-kInf, kMin64, INT32_MIN, 0},
      {-1e300, kMin64, INT32_MIN, 0},
      {kNaN, 0, 0, 0},
      {300.7, 300, 300, 300},
      {-0.9, 0, 0, 0},
      {-1.0, -1, -1, 0},
      {-300.7, -300, -300, 0},
      // The edges of each range: 2^63, 2^31 and 2^32 are the first values out.
      {9223372036854775808.0, kMax64, INT32_MAX, UINT32_MAX},
      {-9223372036854775808.0, kMin64, INT32_MIN, 0},
      {2147483648.0, 2147483648, INT32_MAX, 2147483648u},
      {-2147483648.9, -2147483648, INT32_MIN, 0},
      {-2147483649.0, -2147483649, INT32_MIN, 0},
      {4294967295.9, 4294967295, INT32_MAX, UINT32_MAX},
      {4294967296.0, 4294967296, INT32_MAX, UINT32_MAX},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(saturating_i64(c.value), c.i64) << c.value;
    EXPECT_EQ(saturating_i32(c.value), c.i32) << c.value;
    EXPECT_EQ(saturating_u32(c.value), c.u32) << c.value;
  }
  EXPECT_EQ(saturating_u64(1e300), std::numeric_limits<std::uint64_t>::max());
  // This is 2^64 - 2048, the largest double below 2^64, so it must come through unchanged and not
  // clamp.
  EXPECT_EQ(saturating_u64(18446744073709549568.0), 18446744073709549568u);
  // 255.9 is cut to 255, while 256.0 is clamped to it.
  EXPECT_EQ(saturating_cast<std::uint8_t>(255.9), 255);
  EXPECT_EQ(saturating_cast<std::uint8_t>(256.0), 255);
}

}  // namespace
}  // namespace korv
