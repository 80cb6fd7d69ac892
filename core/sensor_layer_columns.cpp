/*
 * Reserves, fills, reads back and compacts a layer held as one vector per column. A column that
 * was not asked for stays empty, so code that walks the columns has to tell an empty one from one
 * with a row for each point. from_records fills every column, which is what record() needs to
 * rebuild a row.
 */
#include "core/sensor_layer_columns.hpp"

#include <cmath>

#include "core/huge_pages.hpp"

namespace korv {
namespace {

// The huge-page request follows the reserve so that it applies to the storage the rows will fill.
template <class T>
void reserve_if(bool kept, std::vector<T>& column, std::size_t rows) {
  if (!kept) return;
  column.reserve(rows);
  prefer_huge_pages(column);
}

}  // namespace

void SensorLayerColumns::reserve(std::size_t rows, const SensorColumnSet& kept) {
  reserve_if(true, lat, rows);
  reserve_if(true, lon, rows);
  reserve_if(kept.ts_ms, ts_ms, rows);
  reserve_if(kept.altitude, altitude, rows);
  reserve_if(kept.alt_ttf, alt_ttf, rows);
  reserve_if(kept.pitch, pitch, rows);
  reserve_if(kept.roll, roll, rows);
  reserve_if(kept.heading, heading, rows);
  reserve_if(kept.ground_speed, ground_speed, rows);
  reserve_if(kept.value, value, rows);
  reserve_if(kept.file_idx, file_idx, rows);
}

// `files` may be shorter than `rows`: three rows with files {5, 6} get file_idx {5, 6, 0}.
SensorLayerColumns SensorLayerColumns::from_records(std::span<const SensorPointRecord> rows,
                                                    std::span<const std::uint32_t> files) {
  SensorLayerColumns columns;
  columns.reserve(rows.size(), kEverySensorColumn);
  for (std::size_t k = 0; k < rows.size(); ++k) {
    columns.push_back(rows[k], k < files.size() ? files[k] : 0, kEverySensorColumn);
  }
  return columns;
}

// Indexes every column but file_idx without a check, so those columns must be filled and row must
// be below size(). The row's file index is not part of the result.
SensorPointRecord SensorLayerColumns::record(std::size_t row) const {
  // Undoes or_nan: the NaN that stood for an absent measurement becomes an empty optional again.
  const auto measurement = [row](const std::vector<double>& column) -> std::optional<double> {
    if (std::isnan(column[row])) return std::nullopt;
    return column[row];
  };
  SensorPointRecord out;
  out.lat = lat[row];
  out.lon = lon[row];
  out.ts_ms = ts_ms[row];
  out.altitude = measurement(altitude);
  out.alt_ttf = measurement(alt_ttf);
  out.pitch = measurement(pitch);
  out.roll = measurement(roll);
  out.heading = measurement(heading);
  out.ground_speed = measurement(ground_speed);
  out.value = measurement(value);
  return out;
}

void SensorLayerColumns::drop_unplaced_rows() {
  // Runs a step on each column that holds rows. Empty ones are passed over, since indexing them
  // would be out of range and resizing them would invent rows.
  const auto each_held = [this](const auto& step) {
    const auto held = [&](auto& column) {
      if (!column.empty()) step(column);
    };
    held(lat), held(lon), held(ts_ms), held(altitude), held(alt_ttf), held(pitch), held(roll), held(heading);
    held(ground_speed), held(value), held(file_idx);
  };
  // Taken once up front; the vectors keep their length until the final resize.
  const std::size_t rows = size();
  std::size_t kept = 0;
  // Compacts in place. `kept` never passes `row`, so a write cannot reach a row still to be
  // tested. With lat {1, NaN, 3} and finite lon, row 0 stays, row 1 is skipped, row 2 is copied to
  // index 1, and the columns shrink to 2.
  for (std::size_t row = 0; row < rows; ++row) {
    if (!std::isfinite(lat[row]) || !std::isfinite(lon[row])) continue;
    if (kept != row) each_held([&](auto& column) { column[kept] = column[row]; });
    ++kept;
  }
  each_held([kept](auto& column) { column.resize(kept); });
}

}  // namespace korv
