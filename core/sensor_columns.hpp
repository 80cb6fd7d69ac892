#pragma once

// The points of one sensor or leaks layer held column by column, as the map
// builds tiles from them and the layer-info cache keeps them.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "core/color_attribute.hpp"
#include "core/sensor_point.hpp"

namespace korv {

// An absent time in ts_ms.
inline constexpr std::int64_t kAbsentTimeMs = std::numeric_limits<std::int64_t>::min();

class SensorColumns {
 public:
  std::vector<double> lat;
  std::vector<double> lon;
  std::vector<std::uint32_t> file_idx;
  std::vector<float> value;
  std::vector<float> altitude;
  std::vector<float> alt_ttf;
  std::vector<std::int64_t> ts_ms;
  std::vector<float> pitch;
  std::vector<float> roll;
  std::vector<float> heading;
  std::vector<float> ground_speed;

  // Room for `count` points in every column; 0 allocates nothing.
  static SensorColumns with_capacity(std::size_t count);

  // Absent measurements become NaN, an absent time kAbsentTimeMs.
  void push(const SensorPointRecord& row, std::uint32_t file_idx);
  void append(const SensorColumns& other);

  std::size_t size() const { return lat.size(); }
  bool empty() const { return lat.empty(); }

  // `index` must be below size().
  float attribute_value(ColorAttribute attr, std::size_t index) const;
  const std::vector<float>& attribute_column(ColorAttribute attr) const;

  // Bytes allocated over the eleven columns.
  std::size_t capacity_bytes() const;

  friend bool operator==(const SensorColumns&, const SensorColumns&) = default;
};

// Larger selected value first; NaN ties with everything, so callers drop
// non-finite values before sorting.
bool sensor_columns_sort_desc(const SensorColumns& columns, ColorAttribute attr,
                              std::uint64_t a, std::uint64_t b);

}  // namespace korv
