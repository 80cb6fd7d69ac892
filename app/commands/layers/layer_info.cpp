#include "app/commands/layers/layer_info.hpp"

#include <utility>

#include "app/testing_hook.hpp"
#include "core/log.hpp"
#include "storage/project_store.hpp"
#include "tiles/layer_access.hpp"

namespace korv {
namespace {

constexpr std::string_view kLogTarget = "korv_app::layer_info";

TestingHook<std::optional<AppError>(LayerId)>& load_failure() {
  static TestingHook<std::optional<AppError>(LayerId)> hook;
  return hook;
}

}  // namespace

namespace testing_hooks {
void set_layer_info_load_failure(std::function<std::optional<AppError>(LayerId)> fail) {
  load_failure().install(std::move(fail));
}
}  // namespace testing_hooks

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
  if (std::optional<AppError> injected = load_failure().run(layer)) {
    return std::unexpected(std::move(*injected));
  }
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

void reload_layer_info_after_edit(AppState& state, LayerId layer, std::uint64_t project_changes,
                                  std::string_view command) {
  auto reloaded = load_layer_info(state, layer);
  if (reloaded) return;
  log::warn(kLogTarget, "{}: reloading the points of layer {} failed: {}", command, layer.value,
            reloaded.error().display());
  // A failed load keeps the old record, which no longer matches the rows.
  if (state.project_changes.load() == project_changes) layer_info_remove(state, layer);
}

std::shared_ptr<const LayerPoints> layer_info_get_or_load(AppState& state, LayerId layer) {
  if (auto record = layer_info_get(state, layer)) return record;
  (void)load_layer_info(state, layer);
  return layer_info_get(state, layer);
}

}  // namespace korv
