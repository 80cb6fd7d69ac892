#include "app/commands/layer_info.hpp"

#include <utility>

#include "storage/project_store.hpp"
#include "tiles/layer_access.hpp"

namespace korv {

std::expected<void, AppError> load_layer_info_locked(AppState& state,
                                                     const ActiveProjectGuard& held,
                                                     LayerId layer) {
  const std::optional<ActiveProject>& project = *held;
  if (!project) return std::unexpected(AppError::NoActiveProject{});
  auto row = project->store.get_layer(layer);
  if (!row) return std::unexpected(app_error_from_storage(std::move(row.error())));
  if (!is_point_layer(row->kind)) return {};
  auto columns = project->store.read_sensor_columns(layer);
  if (!columns) return std::unexpected(app_error_from_storage(std::move(columns.error())));
  // Stored while `held` is still held: a concurrent ingest cannot slip its
  // append in between this read and this put.
  layer_info_put(state, layer, std::make_shared<const LayerPoints>(std::move(*columns)));
  return {};
}

std::expected<void, AppError> load_layer_info(AppState& state, LayerId layer) {
  auto held = lock_active_project(state);
  if (!held) return std::unexpected(std::move(held.error()));
  return load_layer_info_locked(state, *held, layer);
}

void refresh_layer_info_after_ingest(AppState& state, const ActiveProjectGuard& held, LayerId layer,
                                     std::uint32_t first_idx,
                                     std::optional<SensorColumns> new_rows) {
  if (!new_rows) return;
  if (first_idx == 0) {
    layer_info_put(state, layer, std::make_shared<const LayerPoints>(std::move(*new_rows)));
    return;
  }
  if (layer_info_update(state, layer, *new_rows)) return;
  // No record to extend: read the whole layer, the new rows included. A
  // failure only leaves the layer without a record.
  (void)load_layer_info_locked(state, held, layer);
}

std::shared_ptr<const LayerPoints> layer_info_get_or_load(AppState& state, LayerId layer) {
  if (auto record = layer_info_get(state, layer)) return record;
  (void)load_layer_info(state, layer);
  return layer_info_get(state, layer);
}

}  // namespace korv
