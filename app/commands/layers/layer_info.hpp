#pragma once

// Filling the layer-info cache: a point layer's points read whole from the
// store, or the rows an ingest just committed appended to the cached record.
// A record that reflects the store only changes while the active-project lock
// is held, so a reload and an ingest cannot overwrite or double each other.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string_view>

#include "app/state.hpp"
#include "core/app_error.hpp"
#include "core/layer.hpp"
#include "core/sensor_columns.hpp"

namespace korv {

// Reads the whole layer and replaces its record, storing it before the
// project lock is released. A layer that is not a point layer succeeds and
// leaves the cache alone. Errors: NoActiveProject, the lock's, the store's.
std::expected<void, AppError> load_layer_info(AppState& state, LayerId layer);

// The same under a project lock the caller already holds.
std::expected<void, AppError> load_layer_info_locked(AppState& state,
                                                     const ActiveProjectGuard& held, LayerId layer);

// Called by an ingest after its commit and before it releases `held`.
// `first_idx` 0 makes the new rows the whole record; later rows are appended
// to the cached record, or the whole layer is read through `held` when there
// is none. Never fails: a failed read leaves the layer without a record.
void refresh_layer_info_after_ingest(AppState& state, const ActiveProjectGuard& held, LayerId layer,
                                     std::uint32_t first_idx,
                                     std::optional<SensorColumns> new_rows);

// After an edit of the layer's rows has committed and the project lock is
// released: reloads the record. A failed reload is logged as one WARN line
// naming `command`, the layer and the error, and leaves no stale record: it
// is removed, unless the project changed since `project_changes` (read under
// the edit's lock), in which case the change has already emptied the cache.
void reload_layer_info_after_edit(AppState& state, LayerId layer, std::uint64_t project_changes,
                                  std::string_view command);

// The usual way to read a record: the cache, on a miss one load (its failure
// ignored), then the cache again. Null when the record is unavailable.
std::shared_ptr<const LayerPoints> layer_info_get_or_load(AppState& state, LayerId layer);

namespace testing_hooks {
// When it answers an error, load_layer_info fails with it before reading.
// Empty by default.
void set_layer_info_load_failure(std::function<std::optional<AppError>(LayerId)> fail);
}  // namespace testing_hooks

}  // namespace korv
