/*
 * Adds, lists and removes single points on a leaks layer, refusing layers of another kind. Both
 * edits go through edit_leaks_layer, which checks the kind and changes the store under the project
 * lock, then repairs the caches once the lock is released. Listing only reads, so it takes the
 * lock itself and leaves the caches alone. The handlers turn call arguments into these functions'
 * parameters, two of them through the shared layer-id templates.
 */
#include "app/commands/layers/leak_points.hpp"

#include <string_view>
#include <utility>
#include <variant>

#include "app/bus_args.hpp"
#include "app/commands/layers/layer_id_rows.hpp"
#include "app/commands/layers/layer_info.hpp"
#include "storage/project_store.hpp"
#include "tiles/layer_access.hpp"

namespace korv {
namespace {

// The kind check and `edit` under one hold of the project lock, so both see
// the same project; then the record is reloaded and the tiles dropped, in
// that order: a render that read the old record is kept out of the cache by
// the reload, one that read the new record is dropped after it.
template <class T, class Edit>
std::expected<T, AppError> edit_leaks_layer(AppState& state, LayerId layer,
                                            std::string_view command, Edit&& edit) {
  // Both variables sit outside the block because they are set under the lock but used after it is
  // released.
  std::uint64_t project_changes = 0;
  std::optional<T> edited;
  {
    auto project = lock_open_project(state);
    if (!project) return std::unexpected(std::move(project.error()));
    const ProjectStore& store = project->store();
    // Checking before the edit means an id of the wrong kind is refused with the store unchanged;
    // `command` is passed along to the check.
    if (auto checked = require_layer_kind(store, layer, LayerKind::Leaks, command); !checked) {
      return std::unexpected(std::move(checked.error()));
    }
    std::expected<T, CoreError> stored = edit(store);
    // An error here returns before the reload, so the cached record and tiles stay as they were,
    // matching the unchanged rows.
    if (!stored) return std::unexpected(app_error_from_storage(std::move(stored.error())));
    edited = std::move(*stored);
    // Read under the same lock as the edit, so a reload that fails after a project switch does not
    // remove the new project's record.
    project_changes = state.project_changes.load();
  }
  // The edit is stored: from here on the answer is its result.
  reload_layer_info_after_edit(state, layer, project_changes, command);
  tile_cache_invalidate_layer(state, layer);
  return std::move(*edited);
}

}  // namespace

// Fields of the record not set here keep their defaults. An absent value or altitude stays absent
// and is not turned into 0.
std::expected<std::uint32_t, AppError> leak_point_add(AppState& state, LayerId layer, double lat,
                                                      double lon, std::optional<double> value,
                                                      std::optional<double> altitude) {
  SensorPointRecord point;
  point.lat = lat;
  point.lon = lon;
  point.value = value;
  point.altitude = altitude;
  return edit_leaks_layer<std::uint32_t>(state, layer, "leak_point_add",
                                         [&](const ProjectStore& store) {
                                           return store.add_drawn_sensor_point(layer, point);
                                         });
}

// The points come from the store and not from the cached record, so the list works even when no
// record is loaded. An empty layer gives an empty list, not an error.
std::expected<std::vector<LeakPointEntry>, AppError> leak_points_list(AppState& state,
                                                                      LayerId layer) {
  auto project = lock_open_project(state);
  if (!project) return std::unexpected(std::move(project.error()));
  const ProjectStore& store = project->store();
  if (auto checked = require_layer_kind(store, layer, LayerKind::Leaks, "leak_points_list");
      !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  auto points = store.read_sensor_points(layer);
  if (!points) return std::unexpected(app_error_from_storage(std::move(points.error())));
  std::vector<LeakPointEntry> entries;
  entries.reserve(points->size());
  for (const auto& [idx, point] : *points) {
    // The altitude is left out: an entry carries only the idx, position and value.
    entries.push_back(LeakPointEntry{idx, point.lat, point.lon, point.value});
  }
  return entries;
}

// edit_leaks_layer keeps its result in an optional, which cannot hold void, so std::monostate
// stands for "done" and is dropped again at the end.
std::expected<void, AppError> leak_point_remove(AppState& state, LayerId layer, std::uint32_t idx) {
  auto removed = edit_leaks_layer<std::monostate>(
      state, layer, "leak_point_remove",
      [&](const ProjectStore& store) -> std::expected<std::monostate, CoreError> {
        if (auto deleted = store.delete_sensor_point(layer, idx); !deleted) {
          return std::unexpected(std::move(deleted.error()));
        }
        return std::monostate{};
      });
  if (!removed) return std::unexpected(std::move(removed.error()));
  return {};
}

namespace {

Reply leak_point_add_command(CommandCall& call) {
  auto state = call.state<AppState>("state");
  if (!state) return std::move(state.error());
  auto layer = read_arg<LayerId>(call, "layerId");
  if (!layer) return std::move(layer.error());
  auto lat = read_arg<double>(call, "lat");
  if (!lat) return std::move(lat.error());
  auto lon = read_arg<double>(call, "lon");
  if (!lon) return std::move(lon.error());
  // Two levels of absence: the outer result fails when the argument cannot be read, while the
  // inner optional is empty when no value was given. `*value` below therefore passes an optional
  // on, not a number.
  auto value = read_optional_arg<double>(call, "value");
  if (!value) return std::move(value.error());
  auto altitude = read_optional_arg<double>(call, "altitude");
  if (!altitude) return std::move(altitude.error());
  return result_reply(leak_point_add(**state, *layer, *lat, *lon, *value, *altitude));
}

}  // namespace

// Queued, unlike the file jobs: these bodies run directly in the handler and start no blocking
// job.
std::vector<CommandRow> leak_point_command_rows() {
  constexpr auto queued = CommandMode::Queued;
  return {
      {"leak_points_list", queued, &layer_id_command<&leak_points_list>},
      {"leak_point_add", queued, &leak_point_add_command},
      {"leak_point_remove", queued, &layer_idx_command<&leak_point_remove>},
  };
}

}  // namespace korv
