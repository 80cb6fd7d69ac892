#pragma once

// A sensor layer's rows one array per column, as the whole-layer read of
// storage/layer_columns.hpp fills them and the analyses take them.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "core/held_extras.hpp"
#include "core/sensor_point.hpp"

namespace korv {

// The columns a column read keeps besides lat and lon, which it always keeps.
struct SensorColumnSet {
  bool ts_ms = false;
  bool altitude = false;
  bool alt_ttf = false;
  bool pitch = false;
  bool roll = false;
  bool heading = false;
  bool ground_speed = false;
  bool value = false;
  bool file_idx = false;
};

// Every column, for rows held as records elsewhere.
inline constexpr SensorColumnSet kEverySensorColumn{true, true, true, true, true, true, true, true, true};
// The same without file_idx, for a read in idx order.
inline constexpr SensorColumnSet kEveryColumnButFile{true, true, true, true, true, true, true, true, false};

// A measurement as the columns hold it: NaN when absent.
inline double or_nan(const std::optional<double>& measurement) {
  return measurement.value_or(std::numeric_limits<double>::quiet_NaN());
}

// The rows of a layer one array per column, at the stored precision, for the
// analyses that hold a whole layer: a row costs the columns it is read for,
// not a record. An absent measurement is NaN, which never meets a stored
// one (SQLite keeps a NaN as NULL). A column not asked for stays empty, and
// the extras are held only for a read that asks for them.
struct SensorLayerColumns {
  std::vector<double> lat;
  std::vector<double> lon;
  std::vector<std::optional<std::int64_t>> ts_ms;
  std::vector<double> altitude;
  std::vector<double> alt_ttf;
  std::vector<double> pitch;
  std::vector<double> roll;
  std::vector<double> heading;
  std::vector<double> ground_speed;
  std::vector<double> value;
  std::vector<std::uint32_t> file_idx;
  HeldExtras extras;

  std::size_t size() const { return lat.size(); }
  bool empty() const { return lat.empty(); }
  void reserve(std::size_t rows, const SensorColumnSet& kept);
  // A record's kept columns, lat and lon always; its extras are not held.
  void push_back(const SensorPointRecord& point, std::uint32_t file, const SensorColumnSet& kept) {
    lat.push_back(point.lat);
    lon.push_back(point.lon);
    if (kept.ts_ms) ts_ms.push_back(point.ts_ms);
    if (kept.altitude) altitude.push_back(or_nan(point.altitude));
    if (kept.alt_ttf) alt_ttf.push_back(or_nan(point.alt_ttf));
    if (kept.pitch) pitch.push_back(or_nan(point.pitch));
    if (kept.roll) roll.push_back(or_nan(point.roll));
    if (kept.heading) heading.push_back(or_nan(point.heading));
    if (kept.ground_speed) ground_speed.push_back(or_nan(point.ground_speed));
    if (kept.value) value.push_back(or_nan(point.value));
    if (kept.file_idx) file_idx.push_back(file);
  }
  // Row `row` as a record without extras; a read of every column only.
  SensorPointRecord record(std::size_t row) const;
  // Leaves out, in every column held, the rows whose lat or lon is not
  // finite; the others keep their order. For rows held without extras.
  void drop_unplaced_rows();
  // Every column of records already in memory (file_idx 0 unless given).
  static SensorLayerColumns from_records(std::span<const SensorPointRecord> rows,
                                         std::span<const std::uint32_t> files = {});
};

}  // namespace korv
