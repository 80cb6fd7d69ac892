/*
 * Exercises a store that keeps sensor points as parallel columns, where one index means the same
 * point in each column. Points enter by push or by appending another store, and the sort test
 * orders a list of indices while the columns stay in place. Measurements are narrowed from double
 * to float on the way in, and absent ones become marker values, so the columns need no separate
 * presence flags.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "core/float_narrow.hpp"
#include "core/sensor_columns.hpp"
#include "core/tests/sensor_point_testing.hpp"

namespace korv {
namespace {

// NaN compares unequal to itself, so the marker is checked by its bit pattern: exponent bits all
// set, plus the top mantissa bit.
constexpr std::uint32_t kQuietNanBits = 0x7fc00000;

using testing::sensor_point;

TEST(SensorColumns, AbsentMeasurementsAndTimeBecomeMarkers) {
  SensorColumns columns;
  columns.push(sensor_point(51.5, -0.1), 7);
  ASSERT_EQ(columns.size(), 1u);
  EXPECT_EQ(columns.lat[0], 51.5);
  EXPECT_EQ(columns.lon[0], -0.1);
  EXPECT_EQ(columns.file_idx[0], 7u);
  // A missing time is stored as the smallest 64-bit integer.
  EXPECT_EQ(columns.ts_ms[0], std::numeric_limits<std::int64_t>::min());
  for (const auto* column : {&columns.value, &columns.altitude, &columns.alt_ttf, &columns.pitch,
                             &columns.roll, &columns.heading, &columns.ground_speed}) {
    EXPECT_EQ(std::bit_cast<std::uint32_t>((*column)[0]), kQuietNanBits);
  }
}

TEST(SensorColumns, PushKeepsEachMeasurementInItsColumn) {
  // Each measurement gets its own number, 3 to 9, so two swapped columns would show up in the
  // comparison.
  SensorPointRecord row = sensor_point(1.0, 2.0, 3.0);
  row.ts_ms = 1700000000000;
  row.altitude = 4.0;
  row.alt_ttf = 5.0;
  row.pitch = 6.0;
  row.roll = 7.0;
  row.heading = 8.0;
  row.ground_speed = 9.0;
  SensorColumns columns;
  columns.push(row, 2);
  EXPECT_EQ(columns.ts_ms[0], 1700000000000);
  const std::vector<float> got = {columns.value[0], columns.altitude[0], columns.alt_ttf[0],
                                  columns.pitch[0], columns.roll[0],     columns.heading[0],
                                  columns.ground_speed[0]};
  EXPECT_EQ(got, (std::vector<float>{3, 4, 5, 6, 7, 8, 9}));
}

TEST(SensorColumns, NarrowsToNearestFloatAndOverflowsToInfinity) {
  struct Case {
    double in;
    float out;
  };
  const float inf = std::numeric_limits<float>::infinity();
  // The largest float is 0x1.fffffep127 and the next step would be 2^128. The last row lies
  // exactly between them, and ties go to the even mantissa, which here means up to infinity.
  const Case cases[] = {
      {0.1, 0.1f},
      {1e39, inf},
      {-1e39, -inf},
      {3.4028235e38, std::numeric_limits<float>::max()},  // rounds down to FLT_MAX
      {0x1.ffffffp127, inf},                                       // halfway rounds up
  };
  for (const Case& c : cases) {
    SensorColumns columns;
    columns.push(sensor_point(0, 0, c.in), 1);
    EXPECT_EQ(columns.value[0], c.out) << c.in;
    EXPECT_EQ(narrow_to_f32(c.in), c.out) << c.in;
  }
}

TEST(SensorColumns, AppendAddsAfterTheFirstPoints) {
  SensorColumns first;
  for (int i = 0; i < 3; ++i) first.push(sensor_point(i, i, i), 1);
  // Copied before the append, so the first three points can be checked for change afterwards.
  const SensorColumns before = first;
  SensorColumns second;
  for (int i = 0; i < 2; ++i) second.push(sensor_point(10 + i, 20 + i, 30 + i), 2);
  first.append(second);
  ASSERT_EQ(first.size(), 5u);
  // Altitude and pitch grow as well, although altitude and pitch were never given: absent values
  // take a slot, or the columns would drift apart.
  for (const auto* column : {&first.value, &first.altitude, &first.pitch}) {
    EXPECT_EQ(column->size(), 5u);
  }
  EXPECT_EQ(first.ts_ms.size(), 5u);
  EXPECT_EQ(first.file_idx, (std::vector<std::uint32_t>{1, 1, 1, 2, 2}));
  EXPECT_EQ(std::vector<double>(first.lat.begin(), first.lat.begin() + 3), before.lat);
  EXPECT_EQ(first.lat[3], 10);
  // Index 4 is the second appended point, whose value is 30 + 1.
  EXPECT_EQ(first.value[4], 31.0f);
}

TEST(SensorColumns, WithCapacityReservesEveryColumnWithoutSlack) {
  // Reserving nothing allocates nothing, yet the store can still grow by push.
  SensorColumns empty = SensorColumns::with_capacity(0);
  EXPECT_EQ(empty.capacity_bytes(), 0u);
  empty.push(sensor_point(1, 2), 3);
  EXPECT_EQ(empty.size(), 1u);

  SensorColumns sized = SensorColumns::with_capacity(100);
  // A point takes 56 bytes: 16 for the two coordinates, 8 for the time, 4 for the file index and
  // 28 for seven floats. A new column changes this number.
  EXPECT_EQ(sized.capacity_bytes(), 100u * 56u);
  for (int i = 0; i < 100; ++i) sized.push(sensor_point(i, i), 1);
  EXPECT_EQ(sized.capacity_bytes(), 100u * 56u);  // no reallocation
}

TEST(SensorColumns, SortDescendingBySelectedColumn) {
  SensorColumns columns;
  const double values[] = {1.0, 3.0, 2.0};
  const double altitudes[] = {30.0, 10.0, 20.0};
  for (int i = 0; i < 3; ++i) {
    SensorPointRecord row = sensor_point(0, 0, values[i]);
    row.altitude = altitudes[i];
    columns.push(row, 1);
  }
  struct Case {
    ColorAttribute attr;
    std::vector<std::uint64_t> order;
  };
  // Values 1, 3, 2 in descending order give indices 1, 2, 0; altitudes 30, 10, 20 give 0, 2, 1.
  for (const Case& c : {Case{ColorAttribute::Value, {1, 2, 0}},
                        Case{ColorAttribute::Altitude, {0, 2, 1}}}) {
    std::vector<std::uint64_t> indices = {0, 1, 2};
    std::sort(indices.begin(), indices.end(), [&](std::uint64_t a, std::uint64_t b) {
      return sensor_columns_sort_desc(columns, c.attr, a, b);
    });
    EXPECT_EQ(indices, c.order) << column_name(c.attr);
  }
  // No row set this measurement, so reading it as an attribute yields the NaN marker.
  EXPECT_TRUE(std::isnan(columns.attribute_value(ColorAttribute::AltTtf, 0)));
}

}  // namespace
}  // namespace korv
