/*
 * Turns a layer and a tile address into encoded tile bytes with timings and counts. Both renderers
 * take the same path: compute the tile's box, let the zoom decide between raw points and grid
 * cells, select them, and pass them to the matching build function, which ends in finish_render.
 * Selection and encoding are timed by separate stopwatches. The renderers do not check the address
 * themselves; check_render_address does that as a separate step.
 */
#include "tiles/tile_render.hpp"

#include <algorithm>

#include "storage/project_config.hpp"
#include "storage/project_store.hpp"
#include "tiles/layer_access.hpp"
#include "tiles/mvt_encoder.hpp"
#include "tiles/tile_select.hpp"

namespace korv {

namespace {

constexpr std::string_view kTileCommand = "tile_mvt";

// Shared end of both build functions. The encoder has already run when this is entered, since its
// result is an argument, so reading encode_clock here gives the encoding time.
std::expected<TileRender, AppError> finish_render(std::expected<EncodedTile, TileError> encoded,
                                                  const Stopwatch& encode_clock,
                                                  std::string_view mode, double db_ms,
                                                  double cell_size_deg) {
  if (!encoded) return std::unexpected(AppError::internal("MVT encode failed: " + encoded.error().display()));
  TileRender render;
  render.encode_ms = encode_clock.elapsed_ms();
  render.bytes = std::move(encoded->bytes);
  // The mode is a view, so it must refer to text that outlives the render, as the kRawMode and
  // kAggregatedMode constants do.
  render.mode = mode;
  render.db_ms = db_ms;
  render.feature_count = encoded->feature_count;
  render.cell_size_deg = cell_size_deg;
  return render;
}

TileOptions options_for(const TilesConfig& config, double cell_size_deg) {
  // Keeps the low eight bits of the cutoff, as is_aggregated_zoom does, so that the options report
  // the cutoff that was applied: 270 becomes 14.
  return TileOptions{kTileExtent, static_cast<std::uint8_t>(config.zoom_cutoff & 0xFFu), cell_size_deg};
}

}  // namespace

double Stopwatch::elapsed_ms() const {
  const auto elapsed = std::chrono::steady_clock::now() - start_;
  return std::max(0.0, std::chrono::duration<double, std::milli>(elapsed).count());
}

std::expected<TileRender, AppError> build_raw_tile(const TileAddress& tile,
                                                   std::span<const TilePoint> points,
                                                   const TileOptions& options, double db_ms) {
  // The clock has to start before the next statement, because the encoder runs while the arguments
  // of finish_render are evaluated.
  const Stopwatch clock;
  return finish_render(encode_raw_sensor_layer(tile, points, options.extent), clock, kRawMode, db_ms, 0.0);
}

std::expected<TileRender, AppError> build_aggregated_tile(const TileAddress& tile,
                                                          std::span<const GridCell> cells,
                                                          const TileOptions& options, double db_ms,
                                                          double cell_size_deg) {
  const Stopwatch clock;
  return finish_render(encode_aggregated_sensor_layer(tile, cells, options.extent), clock,
                       kAggregatedMode, db_ms, cell_size_deg);
}

std::expected<void, AppError> check_render_address(const TileAddress& tile) {
  if (auto checked = check_tile_address(tile); !checked) {
    return std::unexpected(AppError::internal("invalid tile: " + checked.error().display()));
  }
  return {};
}

// Works on points already in memory, so selection cannot return an error and only the encoder can
// make this fail.
std::expected<TileRender, AppError> render_layer_points_tile(const LayerPoints& layer,
                                                             ColorAttribute attr,
                                                             const TileAddress& tile,
                                                             const TilesConfig& config) {
  const LayerBbox box = tile_bbox(tile);
  const Stopwatch db_clock;
  if (is_aggregated_zoom(config, tile.z)) {
    const double cell = aggregated_cell_size(config, tile.z);
    const std::vector<GridCell> cells = select_grid_cells(layer, attr, box, cell);
    // elapsed_ms is read before build_aggregated_tile starts, so db_ms covers the selection and
    // leaves out the encoding.
    return build_aggregated_tile(tile, cells, options_for(config, cell), db_clock.elapsed_ms(), cell);
  }
  const std::vector<TilePoint> points = select_raw_points(layer, attr, box);
  return build_raw_tile(tile, points, options_for(config, config.grid_cell_size_deg), db_clock.elapsed_ms());
}

// The store counterpart of render_layer_points_tile, with the same choice by zoom. The first
// failure ends it, in the order layer check, configuration, query, and storage errors are
// converted to AppError on the way out.
std::expected<TileRender, AppError> render_store_tile(const ProjectStore& store, LayerId layer,
                                                      ColorAttribute attr, const TileAddress& tile) {
  if (auto checked = require_point_layer(store, layer, kTileCommand); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  auto config = load_project_config(store);
  if (!config) return std::unexpected(std::move(config.error()));
  const TilesConfig& tiles = config->tiles;
  const LayerBbox box = tile_bbox(tile);
  // Started after the layer check and the configuration load, so db_ms measures just the tile
  // queries.
  const Stopwatch db_clock;
  if (is_aggregated_zoom(tiles, tile.z)) {
    const double cell = aggregated_cell_size(tiles, tile.z);
    auto cells = select_grid_cells_from_store(store, layer, attr, box, cell);
    if (!cells) return std::unexpected(app_error_from_storage(std::move(cells.error())));
    return build_aggregated_tile(tile, *cells, options_for(tiles, cell), db_clock.elapsed_ms(), cell);
  }
  auto points = select_raw_points_from_store(store, layer, attr, box);
  if (!points) return std::unexpected(app_error_from_storage(std::move(points.error())));
  return build_raw_tile(tile, *points, options_for(tiles, tiles.grid_cell_size_deg), db_clock.elapsed_ms());
}

}  // namespace korv
