#pragma once

// One rendered tile with its diagnostics, and the two ways to make it: from
// a layer's cached points or through the store's tile queries.

#include <chrono>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "core/app_error.hpp"
#include "core/color_attribute.hpp"
#include "core/config.hpp"
#include "core/layer.hpp"
#include "storage/sensor_points.hpp"
#include "tiles/layer_points.hpp"
#include "tiles/tile_geometry.hpp"

namespace korv {

class ProjectStore;

inline constexpr std::string_view kRawMode = "raw";
inline constexpr std::string_view kAggregatedMode = "aggregated";

struct TileOptions {
  std::uint32_t extent = kTileExtent;
  std::uint8_t zoom_cutoff = 0;
  double grid_cell_size_deg = 0.0;  // the cell used, for aggregated tiles
};

struct TileRender {
  std::vector<std::uint8_t> bytes;
  std::string_view mode;  // kRawMode or kAggregatedMode
  double db_ms = 0.0;
  double encode_ms = 0.0;
  std::uint32_t feature_count = 0;
  double cell_size_deg = 0.0;  // 0 for raw tiles
};

// Milliseconds on the monotonic clock since construction, never negative.
class Stopwatch {
 public:
  Stopwatch() : start_(std::chrono::steady_clock::now()) {}
  double elapsed_ms() const;

 private:
  std::chrono::steady_clock::time_point start_;
};

// Encoder refusals become Internal "MVT encode failed: {TileError}".
std::expected<TileRender, AppError> build_raw_tile(const TileAddress& tile,
                                                   std::span<const TilePoint> points,
                                                   const TileOptions& options, double db_ms);
std::expected<TileRender, AppError> build_aggregated_tile(const TileAddress& tile,
                                                          std::span<const GridCell> cells,
                                                          const TileOptions& options, double db_ms,
                                                          double cell_size_deg);

// The address must be valid. Raw from the cutoff on, aggregated below it.
std::expected<TileRender, AppError> render_layer_points_tile(const LayerPoints& layer,
                                                             ColorAttribute attr,
                                                             const TileAddress& tile,
                                                             const TilesConfig& config);

// Under the caller's project lock: the point-layer check naming "tile_mvt",
// the project's configuration, then the store's queries.
std::expected<TileRender, AppError> render_store_tile(const ProjectStore& store, LayerId layer,
                                                      ColorAttribute attr, const TileAddress& tile);

// Internal "invalid tile: invalid tile coordinate z={} x={} y={}".
std::expected<void, AppError> check_render_address(const TileAddress& tile);

}  // namespace korv
