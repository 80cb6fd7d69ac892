/*
 * Serves vector tiles from a cache or by rendering them, and fills that cache in the background.
 * Map requests and background work follow one path: read the layer's cache generation, look the
 * tile up, render it from the loaded points or else from the store, and put it only if the
 * generation still holds. Background jobs also note state.project_changes at their start and stop
 * once it differs. The single-layer prewarm runs without progress, while the project-open warm-up
 * reports it under a fixed job id.
 */
#include "app/commands/layers/tiles.hpp"

#include <cstdint>
#include <string>
#include <utility>

#include "app/bus_args.hpp"
#include "app/commands/layers/layer_info.hpp"
#include "app/commands/project/project_lifecycle.hpp"
#include "app/testing_hook.hpp"
#include "core/log.hpp"
#include "storage/project_config.hpp"
#include "storage/project_store.hpp"
#include "tiles/layer_access.hpp"
#include "tiles/tile_range.hpp"

namespace korv {

namespace {

// ---- test hooks

TestingHook<void(LayerId)>& render_pause() {
  // Built on first use and shared by the whole process. render_tile runs it after it has found the
  // loaded points and before it reads the config, so a test can change things in between.
  static TestingHook<void(LayerId)> hook;
  return hook;
}

TestingHook<void(LayerId)>& warmup_pause() {
  static TestingHook<void(LayerId)> hook;
  return hook;
}

// ---- rendering

std::expected<TilesConfig, AppError> read_tiles_config(AppState& state) {
  // The lock ends with this function and the config leaves as a copy, so the render from loaded
  // points that follows does not hold the project.
  auto project = lock_open_project(state);
  if (!project) return std::unexpected(std::move(project.error()));
  auto config = load_project_config(project->store());
  if (!config) return std::unexpected(std::move(config.error()));
  return config->tiles;
}

std::expected<TileRender, AppError> render_from_store(AppState& state, LayerId layer,
                                                      ColorAttribute attr, const TileAddress& tile) {
  // Unlike the render from loaded points, this one keeps the project locked until the tile is
  // done, because it reads the store throughout.
  auto project = lock_open_project(state);
  if (!project) return std::unexpected(std::move(project.error()));
  return render_store_tile(project->store(), layer, attr, tile);
}

TileKey tile_key(LayerId layer, ColorAttribute attr, std::uint8_t z, std::uint32_t x, std::uint32_t y) {
  // serve_tile and warm_tile both build their keys here; a key built differently would make warmed
  // tiles impossible to find.
  return TileKey{std::string(column_name(attr)), layer, z, x, y};
}

MapDebugEvent event_base(LayerId layer, std::uint8_t z, std::uint32_t x, std::uint32_t y) {
  MapDebugEvent event;
  event.layer = layer;
  event.z = z;
  event.x = x;
  event.y = y;
  return event;
}

// ---- background tile work

// The layer's box under a brief project lock; none ends the work silently.
std::optional<LayerBbox> point_layer_box(AppState& state, LayerId layer) {
  auto project = lock_open_project(state);
  if (!project) return std::nullopt;
  const ProjectStore& store = project->store();
  auto record = store.get_layer(layer);
  // A missing layer, a layer of another kind and one without a box all give nullopt, so callers
  // cannot tell these apart and simply skip the layer.
  if (!record || !is_point_layer(record->kind)) return std::nullopt;
  auto box = store.sensor_layer_bbox(layer);
  if (!box || !*box) return std::nullopt;
  return **box;
}

void ensure_layer_loaded(AppState& state, LayerId layer) {
  // A failed load is ignored because render_tile falls back to the store when the layer's points
  // are not loaded.
  if (!layer_info_get(state, layer)) (void)load_layer_info(state, layer);
}

constexpr std::string_view kWarmupLabel = "Opening project \u2014 preparing map tiles\u2026";
// Every opening uses this same id, so a newer opening can take it over while an older warm-up is
// still running; the way the older one ends depends on that.
constexpr std::string_view kWarmupJobId = "project-open-phase";

struct WarmupPlanEntry {
  LayerId layer;
  std::vector<TileAddress> tiles;
};

// Renders one warm-up tile into the cache unless it is there already.
void warm_tile(AppState& state, LayerId layer, const TileAddress& tile) {
  const TileKey key = tile_key(layer, ColorAttribute::Value, tile.z, tile.x, tile.y);
  // Taken before the render, as in serve_tile, so that a tile drawn from data that has since
  // changed is refused by the put.
  const std::uint64_t generation = tile_cache_generation(state, layer);
  {
    // The inner block releases the cache lock before the slow render, so other tile requests can
    // use the cache meanwhile. A poisoned cache counts as not holding the tile.
    auto cache = state.tile_cache.lock();
    if (!cache.poisoned() && cache->contains(key)) return;
  }
  auto rendered = render_tile(state, layer, ColorAttribute::Value, tile.z, tile.x, tile.y);
  // A tile that fails to render is skipped without a message and the warm-up goes on.
  if (rendered) (void)tile_cache_put_if_current(state, key, std::move(rendered->bytes), generation);
}

enum class WarmupEnd { Finished, Cancelled, ProjectChanged };

WarmupEnd walk_warmup(AppState& state, ProgressGuard& guard, const std::vector<WarmupPlanEntry>& plan,
                      std::uint64_t project_changes) {
  // Counts across all layers and includes tiles that were already cached or failed, so layers with
  // 3 and 5 tiles report 1 to 8 and reach the total of 8.
  std::uint64_t done = 0;
  for (const WarmupPlanEntry& entry : plan) {
    // Checked before the load as well, so that a layer id from the old project is not looked up in
    // the new one once the change is visible.
    if (state.project_changes.load() != project_changes) return WarmupEnd::ProjectChanged;
    ensure_layer_loaded(state, entry.layer);
    for (const TileAddress& tile : entry.tiles) {
      warmup_pause().run(entry.layer);
      // The project change is tested ahead of the cancel flag, so when both hold the caller learns
      // that the job id may belong to another opening.
      if (state.project_changes.load() != project_changes) return WarmupEnd::ProjectChanged;
      if (guard.cancelled()) return WarmupEnd::Cancelled;
      warm_tile(state, entry.layer, tile);
      report_progress(guard, ReportRule::WarmupTiles, ++done);
    }
  }
  // Catches a cancel that arrived during the last tile, or one on an empty plan, where the loop
  // never looks at the flag.
  return guard.cancelled() ? WarmupEnd::Cancelled : WarmupEnd::Finished;
}

bool project_open(AppState& state) {
  return lock_open_project(state).has_value();
}

}  // namespace

namespace testing_hooks {
void set_render_pause(std::function<void(LayerId)> pause) { render_pause().install(std::move(pause)); }
void set_warmup_pause(std::function<void(LayerId)> pause) { warmup_pause().install(std::move(pause)); }
}  // namespace testing_hooks

std::expected<TileRender, AppError> render_tile(AppState& state, LayerId layer,
                                                ColorAttribute attr, std::uint8_t z,
                                                std::uint32_t x, std::uint32_t y) {
  const TileAddress tile{z, x, y};
  // Refuses a bad address before the layer, the project lock or the store is touched.
  if (auto checked = check_render_address(tile); !checked) return std::unexpected(std::move(checked.error()));
  // The shared pointer keeps these points alive for the whole render, even if the layer's info is
  // dropped or replaced meanwhile.
  const std::shared_ptr<const LayerPoints> cached = layer_info_get(state, layer);
  if (!cached) return render_from_store(state, layer, attr, tile);
  render_pause().run(layer);
  auto config = read_tiles_config(state);
  if (!config) return std::unexpected(std::move(config.error()));
  return render_layer_points_tile(*cached, attr, tile, *config);
}

void emit_map_debug_event(Shell& app, const MapDebugEvent& event) {
  app.emit_event(kMapDebugEventName, map_debug_event_json(event));
}

std::expected<TileBytes, AppError> serve_tile(Shell* app, AppState& state, LayerId layer,
                                              ColorAttribute attr, std::uint8_t z,
                                              std::uint32_t x, std::uint32_t y) {
  // Started before the cache lookup, so total_ms covers the lookup, the render and the put.
  const Stopwatch clock;
  TileKey key = tile_key(layer, attr, z, x, y);
  // Read before the render looks at the layer: a change after this point
  // makes the put below refuse the tile.
  const std::uint64_t generation = tile_cache_generation(state, layer);
  if (auto cached = tile_cache_get(state, key)) {
    // A null app means background work, which sends no event, so prewarming does not show up as
    // map traffic.
    if (app != nullptr) {
      MapDebugEvent event = event_base(layer, z, x, y);
      event.total_ms = clock.elapsed_ms();
      event.bytes = static_cast<std::uint32_t>(cached->size());
      event.mode = kCachedMode;
      event.cache_hit = true;
      emit_map_debug_event(*app, event);
    }
    return std::move(*cached);
  }
  auto rendered = render_tile(state, layer, attr, z, x, y);
  // The bytes are passed without a move because the event and the return value below still need
  // them. A refused put is ignored: the caller gets the tile, it is just not kept.
  if (rendered) (void)tile_cache_put_if_current(state, std::move(key), rendered->bytes, generation);
  // The event goes out before the error is returned, so a failed render is reported with its error
  // text and its total time too.
  if (app != nullptr) {
    MapDebugEvent event = event_base(layer, z, x, y);
    event.total_ms = clock.elapsed_ms();
    if (rendered) {
      event.db_ms = rendered->db_ms;
      event.encode_ms = rendered->encode_ms;
      event.feature_count = rendered->feature_count;
      event.bytes = static_cast<std::uint32_t>(rendered->bytes.size());
      event.mode = rendered->mode;
      event.cell_size_deg = rendered->cell_size_deg;
    } else {
      event.mode = kErrorMode;
      event.error = rendered.error().display();
    }
    emit_map_debug_event(*app, event);
  }
  if (!rendered) return std::unexpected(std::move(rendered.error()));
  return std::move(rendered->bytes);
}

std::expected<TileBytes, AppError> tile_mvt(Shell& app, AppState& state, LayerId layer,
                                            std::optional<std::string_view> attr, std::uint8_t z,
                                            std::uint32_t x, std::uint32_t y) {
  // An unknown attribute fails here, before the cache is asked and without a map-debug event.
  auto parsed = parse_color_attribute(attr);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return serve_tile(&app, state, layer, *parsed, z, x, y);
}

void prewarm_sensor_layer_job(AppState& state, LayerId layer) {
  // Read before the load, so that a project change during the load is noticed before the first
  // tile is served.
  const std::uint64_t project_changes = state.project_changes.load();
  ensure_layer_loaded(state, layer);
  const std::optional<LayerBbox> box = point_layer_box(state, layer);
  if (!box) return;
  for (const TileAddress& tile : warmup_tiles(*box)) {
    warmup_pause().run(layer);
    // Tested for each tile, so at most the tile in progress is finished after a change.
    if (state.project_changes.load() != project_changes) return;
    (void)serve_tile(nullptr, state, layer, ColorAttribute::Value, tile.z, tile.x, tile.y);
  }
}

// The job owns its share of the state because nobody waits for it: the handle is dropped and this
// function returns at once.
void prewarm_sensor_layer(Runtime& runtime, std::shared_ptr<AppState> state, LayerId layer) {
  (void)runtime.blocking.spawn([state = std::move(state), layer] { prewarm_sensor_layer_job(*state, layer); });
}

void project_open_tile_warmup_job(std::shared_ptr<Shell> app, AppState& state,
                                  const std::vector<LayerId>& layers) {
  const std::uint64_t project_changes = state.project_changes.load();
  // The whole plan is made before the progress job starts, because the job needs the total number
  // of tiles up front. Boxes are read here; the layers' points are loaded later, one layer at a
  // time.
  std::vector<WarmupPlanEntry> plan;
  std::uint64_t total = 0;
  bool had_points = false;
  for (LayerId layer : layers) {
    const std::optional<LayerBbox> box = point_layer_box(state, layer);
    if (!box) continue;
    had_points = true;
    WarmupPlanEntry entry{layer, warmup_tiles(*box)};
    total += entry.tiles.size();
    // A layer with a box but no tiles has already set had_points, so it stays out of the plan yet
    // still leads to a progress job, with a total of 0 if no other layer adds any.
    if (!entry.tiles.empty()) plan.push_back(std::move(entry));
  }
  // Point layers without rows warm nothing; the phase still ends, unless
  // another opening owns it by now.
  if (!had_points) {
    if (state.project_changes.load() == project_changes) end_open_phase(*app, std::nullopt);
    return;
  }
  // Layers with points but no tile still close the phase with "done".
  ProgressGuard guard = start_progress_job_with_id(app, state.jobs, std::string(kWarmupJobId),
                                                   std::string(kWarmupLabel), total);
  // Each ending moves the guard into exactly one closing call and returns, so the job is closed
  // once.
  switch (walk_warmup(state, guard, plan, project_changes)) {
    case WarmupEnd::Finished:
      finish_progress_job_ok(std::move(guard));
      return;
    case WarmupEnd::Cancelled:
      finish_progress_job_cancelled(std::move(guard));
      return;
    case WarmupEnd::ProjectChanged:
      // Another project's opening owns the job id now; without one, the
      // phase still ends.
      if (project_open(state)) {
        // Ending the job as cancelled here would close the progress of the opening that now uses
        // the same id.
        release_progress_job_silently(std::move(guard));
      } else {
        finish_progress_job_cancelled(std::move(guard));
      }
      return;
  }
}

void start_project_open_tile_warmup(std::shared_ptr<Shell> app, Runtime& runtime,
                                    std::shared_ptr<AppState> state, std::vector<LayerId> layers) {
  // An empty list spawns no job, so nothing here ends the open phase in that case.
  if (layers.empty()) return;
  (void)runtime.blocking.spawn([app = std::move(app), state = std::move(state), layers = std::move(layers)] {
    // The lambda holds app, state and the layer list itself, as the job runs on after this
    // function has returned.
    project_open_tile_warmup_job(app, *state, layers);
  });
}

namespace {

Reply tile_mvt_command(CommandCall& call) {
  auto layer = read_arg<LayerId>(call, "layerId");
  if (!layer) return std::move(layer.error());
  auto attr = read_optional_arg<std::string>(call, "attr");
  if (!attr) return std::move(attr.error());
  auto z = read_arg<std::uint8_t>(call, "z");
  if (!z) return std::move(z.error());
  auto x = read_arg<std::uint32_t>(call, "x");
  if (!x) return std::move(x.error());
  auto y = read_arg<std::uint32_t>(call, "y");
  if (!y) return std::move(y.error());
  // Looked up after the arguments, so an unreadable argument is reported ahead of missing state.
  auto state = call.state<AppState>("state");
  if (!state) return std::move(state.error());
  std::optional<std::string_view> attr_text;
  if (*attr) attr_text = **attr;
  return result_reply(tile_mvt(*call.app(), **state, *layer, attr_text, *z, *x, *y));
}

// Answers at once; the prewarm runs on, and ends silently without state.
Reply prewarm_sensor_layer_command(CommandCall& call) {
  auto layer = read_arg<LayerId>(call, "layerId");
  if (!layer) return std::move(layer.error());
  // The state is handed over as a shared pointer, which the spawned job keeps after this reply is
  // sent.
  if (auto state = call.state<AppState>("state")) prewarm_sensor_layer(call.runtime(), *state, *layer);
  return null_reply();
}

}  // namespace

std::vector<CommandRow> tile_command_rows() {
  return {
      {"tile_mvt", CommandMode::Queued, &tile_mvt_command},
      {"prewarm_sensor_layer", CommandMode::Queued, &prewarm_sensor_layer_command},
  };
}

}  // namespace korv
