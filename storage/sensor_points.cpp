// Single-point edits of sensor and leaks layers; their reads are in
// storage/sensor_rows.cpp.

#include "storage/project_store.hpp"
#include "storage/row_edit.hpp"

namespace korv {

// Adds or deletes one row of a layer per call. Each method takes the store's connection lock and
// returns the lock's error unchanged if it cannot be had. The work itself goes to a shared row
// helper, which runs while the lock is still held because the lock is a local of the method. Of
// the two additions, only one is given a file index.
std::expected<std::uint32_t, CoreError> ProjectStore::add_sensor_point(
    LayerId layer, std::uint32_t file_idx, const SensorPointRecord& point) const {
  auto locked = lock_connection();
  if (!locked) return std::unexpected(locked.error());
  return add_single_row(locked->connection(), LayerKind::Sensor, layer, file_idx,
                        LayerRow(point));
}

std::expected<std::uint32_t, CoreError> ProjectStore::add_drawn_sensor_point(
    LayerId layer, const SensorPointRecord& point) const {
  auto locked = lock_connection();
  if (!locked) return std::unexpected(locked.error());
  return add_drawn_row(locked->connection(), LayerKind::Sensor, layer, LayerRow(point));
}

std::expected<void, CoreError> ProjectStore::delete_sensor_point(LayerId layer,
                                                                 std::uint32_t idx) const {
  auto locked = lock_connection();
  if (!locked) return std::unexpected(locked.error());
  return delete_single_row(locked->connection(), RowTable::SensorPoint, "sensor point", layer,
                           idx);
}

}  // namespace korv
