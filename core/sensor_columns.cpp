/*
 * Fills, joins and measures a set of parallel vectors in which index k belongs to the same point
 * throughout. Rows come in singly through push or as a whole set through append, and both extend
 * all eleven columns, which keeps the lengths equal. Colour lookups and the sort order go through
 * attribute_column, so they agree on which column an attribute means. A new column must be added
 * to with_capacity, push, append and capacity_bytes alike.
 */
#include "core/sensor_columns.hpp"

#include "core/float_narrow.hpp"

namespace korv {
namespace {

// Floats have no separate absent state here, so a missing value is stored as NaN and can no longer
// be told from a measured NaN.
float measurement(const std::optional<double>& value) {
  return value ? narrow_to_f32(*value) : std::numeric_limits<float>::quiet_NaN();
}

template <class T>
void append_column(std::vector<T>& to, const std::vector<T>& from) {
  to.insert(to.end(), from.begin(), from.end());
}

template <class T>
std::size_t allocated(const std::vector<T>& column) {
  return column.capacity() * sizeof(T);
}

}  // namespace

SensorColumns SensorColumns::with_capacity(std::size_t count) {
  SensorColumns columns;
  if (count == 0) return columns;
  columns.lat.reserve(count);
  columns.lon.reserve(count);
  columns.file_idx.reserve(count);
  columns.value.reserve(count);
  columns.altitude.reserve(count);
  columns.alt_ttf.reserve(count);
  columns.ts_ms.reserve(count);
  columns.pitch.reserve(count);
  columns.roll.reserve(count);
  columns.heading.reserve(count);
  columns.ground_speed.reserve(count);
  return columns;
}

// The parameter cannot be called file_idx as in the declaration, since that would hide the member
// vector it is pushed to.
void SensorColumns::push(const SensorPointRecord& row, std::uint32_t row_file_idx) {
  lat.push_back(row.lat);
  lon.push_back(row.lon);
  file_idx.push_back(row_file_idx);
  value.push_back(measurement(row.value));
  altitude.push_back(measurement(row.altitude));
  alt_ttf.push_back(measurement(row.alt_ttf));
  ts_ms.push_back(row.ts_ms.value_or(kAbsentTimeMs));
  pitch.push_back(measurement(row.pitch));
  roll.push_back(measurement(row.roll));
  heading.push_back(measurement(row.heading));
  ground_speed.push_back(measurement(row.ground_speed));
}

// `other` must be a different object: vector::insert may not take its source range from the vector
// it grows. File indexes are copied unchanged, so both sides must number their files alike.
void SensorColumns::append(const SensorColumns& other) {
  append_column(lat, other.lat);
  append_column(lon, other.lon);
  append_column(file_idx, other.file_idx);
  append_column(value, other.value);
  append_column(altitude, other.altitude);
  append_column(alt_ttf, other.alt_ttf);
  append_column(ts_ms, other.ts_ms);
  append_column(pitch, other.pitch);
  append_column(roll, other.roll);
  append_column(heading, other.heading);
  append_column(ground_speed, other.ground_speed);
}

// Value leaves the switch for the last return, which also gives a result for an enumerator outside
// the three.
const std::vector<float>& SensorColumns::attribute_column(ColorAttribute attr) const {
  switch (attr) {
    case ColorAttribute::Altitude: return altitude;
    case ColorAttribute::AltTtf: return alt_ttf;
    case ColorAttribute::Value: break;
  }
  return value;
}

float SensorColumns::attribute_value(ColorAttribute attr, std::size_t index) const {
  return attribute_column(attr)[index];
}

// Counts reserved room, not rows in use. A point takes 56 bytes (three 8-byte and eight 4-byte
// columns), so with_capacity(100) reports at least 5600 while size() is still 0.
std::size_t SensorColumns::capacity_bytes() const {
  return allocated(lat) + allocated(lon) + allocated(file_idx) + allocated(value) +
         allocated(altitude) + allocated(alt_ttf) + allocated(ts_ms) + allocated(pitch) +
         allocated(roll) + allocated(heading) + allocated(ground_speed);
}

// a and b are row indexes below size(), not checked here. With a NaN among the rows this is no
// strict weak ordering, as std::sort needs: 1 and 2 each tie with NaN, yet 2 goes before 1.
bool sensor_columns_sort_desc(const SensorColumns& columns, ColorAttribute attr,
                              std::uint64_t a, std::uint64_t b) {
  const std::vector<float>& column = columns.attribute_column(attr);
  return column[a] > column[b];
}

}  // namespace korv
