#pragma once

// Tiles of point layers for the map: rendering one tile from the layer-info
// cache or the store, serving it through the tile cache with its
// diagnostics event, and filling the cache ahead of the map (prewarm of one
// layer, the warm-up after a project opens). The commands tile_mvt and
// prewarm_sensor_layer are here too.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "app/bus.hpp"
#include "app/jobs.hpp"
#include "app/shell.hpp"
#include "app/state.hpp"
#include "core/app_error.hpp"
#include "core/color_attribute.hpp"
#include "core/layer.hpp"
#include "tiles/map_debug_event.hpp"
#include "tiles/tile_render.hpp"

namespace korv {

// The address is checked first, before any lock. A cached layer is cut from
// memory with the project lock held only for the configuration read; an
// uncached one through the store, under the lock until it is encoded.
std::expected<TileRender, AppError> render_tile(AppState& state, LayerId layer,
                                                ColorAttribute attr, std::uint8_t z,
                                                std::uint32_t x, std::uint32_t y);

// From the tile cache, or rendered and stored unless the layer's tiles went
// stale meanwhile. With `app`, one map-debug event per call.
std::expected<TileBytes, AppError> serve_tile(Shell* app, AppState& state, LayerId layer,
                                              ColorAttribute attr, std::uint8_t z,
                                              std::uint32_t x, std::uint32_t y);

void emit_map_debug_event(Shell& app, const MapDebugEvent& event);

// The body of "tile_mvt": attr is read first (absent is value).
std::expected<TileBytes, AppError> tile_mvt(Shell& app, AppState& state, LayerId layer,
                                            std::optional<std::string_view> attr, std::uint8_t z,
                                            std::uint32_t x, std::uint32_t y);

// Serves the layer's warm-up tiles (zooms 12 to 17, at most 256) without
// events, loading its columns first; every failure ends it silently, and so
// does a change of the project.
void prewarm_sensor_layer_job(AppState& state, LayerId layer);
// Starts the job on the blocking pool and returns at once.
void prewarm_sensor_layer(Runtime& runtime, std::shared_ptr<AppState> state, LayerId layer);

// The last phase of "project-open-phase": renders the warm-up tiles of the
// given layers into the tile cache with one progress event per tile.
void project_open_tile_warmup_job(std::shared_ptr<Shell> app, AppState& state,
                                  const std::vector<LayerId>& layers);
// An empty list starts nothing; otherwise starts the job and returns at once.
void start_project_open_tile_warmup(std::shared_ptr<Shell> app, Runtime& runtime,
                                    std::shared_ptr<AppState> state, std::vector<LayerId> layers);

// "tile_mvt" and "prewarm_sensor_layer".
std::vector<CommandRow> tile_command_rows();

namespace testing_hooks {
// Called inside render_tile once a cached layer's points are taken, before
// anything is drawn from them; and by the warm-up before each tile. Tests
// pause renders there. Empty by default.
void set_render_pause(std::function<void(LayerId)> pause);
void set_warmup_pause(std::function<void(LayerId)> pause);
}  // namespace testing_hooks

}  // namespace korv
