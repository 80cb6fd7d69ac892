#pragma once

// Which points or grid cells go into one tile: from a layer's cached points
// through its index, or through the store's tile queries.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <vector>

#include "core/color_attribute.hpp"
#include "core/config.hpp"
#include "core/core_error.hpp"
#include "core/layer.hpp"
#include "storage/layers.hpp"
#include "storage/sensor_points.hpp"
#include "tiles/layer_points.hpp"

namespace korv {

class ProjectStore;

// A raw tile with this many points in its box or more is sampled down.
inline constexpr std::size_t kRawSampleLimit = 40000;
// The highest readings added to a sampled tile.
inline constexpr std::uint32_t kTopPointCount = 256;
inline constexpr double kMinGridCellDeg = 1e-6;

// Tiles below the cutoff's low eight bits are aggregated.
bool is_aggregated_zoom(const TilesConfig& tiles, std::uint8_t z);
// grid_cell_size_deg * 2^(cutoff - z), at least 1e-6 degrees.
double aggregated_cell_size(const TilesConfig& tiles, std::uint8_t z);

// lat, lon, the attribute's value and the altitude (each absent when not
// finite) and the file of the point at `index`.
TilePoint sensor_tile_point_from_columns(const SensorColumns& columns, ColorAttribute attr,
                                         std::size_t index);

// The points in the box in index order, every stride-th position when there
// are 40,000 or more, then the top 256 finite values, largest first.
std::vector<TilePoint> select_raw_points(const LayerPoints& layer, ColorAttribute attr,
                                         const LayerBbox& box);
// One cell per occupied (cx, cy), in no defined order; the largest finite
// value keeps the cell (the earlier point on a tie) with its altitude.
std::vector<GridCell> select_grid_cells(const LayerPoints& layer, ColorAttribute attr,
                                        const LayerBbox& box, double cell_size_deg);

// As above through the store: the sample follows idx multiples of the
// stride, and no point carries an altitude.
std::expected<std::vector<TilePoint>, CoreError> select_raw_points_from_store(
    const ProjectStore& store, LayerId layer, ColorAttribute attr, const LayerBbox& box);
std::expected<std::vector<GridCell>, CoreError> select_grid_cells_from_store(
    const ProjectStore& store, LayerId layer, ColorAttribute attr, const LayerBbox& box,
    double cell_size_deg);

}  // namespace korv
