/*
 * Chooses what goes into a tile: single points at or above the zoom cutoff, grid cells below it.
 * Each choice has two sources, a layer's columns in memory and the project store. Raw selection
 * thins a crowded box by taking every stride-th point and then adds the top readings, so that
 * thinning does not lose the peaks. Grid selection groups the points by cell and keeps mean
 * position, count and largest reading.
 */
#include "tiles/tile_select.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "core/saturating_cast.hpp"
#include "storage/project_store.hpp"
#include "tiles/point_index.hpp"
#include "tiles/tile_geometry.hpp"

namespace korv {

namespace {

std::optional<double> finite_or_absent(float value) {
  if (!std::isfinite(value)) return std::nullopt;
  return static_cast<double>(value);
}

// With n points and limit L the stride is 1 below L, 2 from L and 3 from 2L, so the sample never
// exceeds L points. It is at least 1, which the sampling loop needs in order to advance.
std::uint32_t sample_stride(std::uint64_t in_box) {
  return static_cast<std::uint32_t>(in_box / kRawSampleLimit + 1);
}

// The top readings among `positions`, largest first.
std::vector<std::uint32_t> top_positions(const SensorColumns& columns, ColorAttribute attr,
                                         const std::vector<std::uint32_t>& positions) {
  const std::vector<float>& values = columns.attribute_column(attr);
  std::vector<std::uint32_t> finite;
  for (std::uint32_t p : positions) {
    // NaN must be dropped before sorting, because comparisons with it would break the ordering
    // that partial_sort requires.
    if (std::isfinite(values[p])) finite.push_back(p);
  }
  const std::size_t kept = std::min<std::size_t>(finite.size(), kTopPointCount);
  std::partial_sort(finite.begin(), finite.begin() + static_cast<std::ptrdiff_t>(kept), finite.end(),
                    [&](std::uint32_t a, std::uint32_t b) { return values[a] > values[b]; });
  // Only the first kept entries are sorted; the rest are cut off. With fewer finite readings than
  // kTopPointCount, all of them stay.
  finite.resize(kept);
  return finite;
}

struct CellKey {
  std::int64_t cx;
  std::int64_t cy;
  friend bool operator==(const CellKey&, const CellKey&) = default;
};

struct CellKeyHash {
  std::size_t operator()(const CellKey& key) const {
    // Multiplying one half keeps the XOR from cancelling to zero whenever cx equals cy.
    return std::hash<std::int64_t>{}(key.cx) ^ (std::hash<std::int64_t>{}(key.cy) * 0x9E3779B97F4A7C15ULL);
  }
};

// The altitude belongs to the point with the largest reading and is not the highest in the cell.
// The count includes points without a finite reading, so a cell can have a count but no largest
// value.
struct CellSums {
  std::optional<double> largest;
  std::optional<double> altitude;
  double lon_sum = 0.0;
  double lat_sum = 0.0;
  std::int64_t count = 0;
};

}  // namespace

bool is_aggregated_zoom(const TilesConfig& tiles, std::uint8_t z) {
  // With cutoff 14, zoom 13 is aggregated and zoom 14 is raw.
  return (tiles.zoom_cutoff & 0xFFu) > z;
}

double aggregated_cell_size(const TilesConfig& tiles, std::uint8_t z) {
  const int exponent = static_cast<int>(tiles.zoom_cutoff & 0xFFu) - static_cast<int>(z);
  // The cell doubles with each zoom below the cutoff: with cutoff 14, zoom 12 uses four times the
  // configured size.
  const double cell = tiles.grid_cell_size_deg * std::ldexp(1.0, exponent);
  return cell > kMinGridCellDeg ? cell : kMinGridCellDeg;
}

TilePoint sensor_tile_point_from_columns(const SensorColumns& columns, ColorAttribute attr,
                                         std::size_t index) {
  SensorPointRecord point;
  point.lat = columns.lat[index];
  point.lon = columns.lon[index];
  point.value = finite_or_absent(columns.attribute_value(attr, index));
  point.altitude = finite_or_absent(columns.altitude[index]);
  return TilePoint{std::move(point), columns.file_idx[index]};
}

std::vector<TilePoint> select_raw_points(const LayerPoints& layer, ColorAttribute attr,
                                         const LayerBbox& box) {
  const SensorColumns& columns = layer.columns();
  const std::vector<std::uint32_t> inside = layer.index().query(columns, box);
  // True exactly when the stride is 2 or more, which is the condition the store version tests.
  const bool sampled = inside.size() >= kRawSampleLimit;
  const std::uint32_t stride = sample_stride(inside.size());
  std::vector<TilePoint> points;
  points.reserve(inside.size() / stride + 1 + (sampled ? kTopPointCount : 0));
  for (std::size_t p = 0; p < inside.size(); p += stride) {
    points.push_back(sensor_tile_point_from_columns(columns, attr, inside[p]));
  }
  if (sampled) {
    // The top readings are taken from all points in the box, not from the sample, and follow it in
    // the result.
    for (std::uint32_t i : top_positions(columns, attr, inside)) {
      points.push_back(sensor_tile_point_from_columns(columns, attr, i));
    }
  }
  return points;
}

std::vector<GridCell> select_grid_cells(const LayerPoints& layer, ColorAttribute attr,
                                        const LayerBbox& box, double cell_size_deg) {
  const SensorColumns& columns = layer.columns();
  const std::vector<float>& values = columns.attribute_column(attr);
  std::unordered_map<CellKey, CellSums, CellKeyHash> sums;
  for (std::uint32_t i : layer.index().query(columns, box)) {
    const double lat = columns.lat[i];
    const double lon = columns.lon[i];
    // Cells are counted from longitude -180 and latitude -90, not from the tile's corner, so
    // neighbouring tiles share one grid. With 0.5 degree cells, longitude 10.2 gives 190.2 / 0.5 =
    // 380.4, column 380.
    CellSums& cell = sums[CellKey{saturating_i64((lon + 180.0) / cell_size_deg),
                                  saturating_i64((lat + 90.0) / cell_size_deg)}];
    cell.lon_sum += lon;
    cell.lat_sum += lat;
    const float v = values[i];
    // The strict comparison keeps the first of equal readings, and its altitude with it.
    if (std::isfinite(v) && (!cell.largest || v > *cell.largest)) {
      cell.largest = v;
      cell.altitude = finite_or_absent(columns.altitude[i]);
    }
    ++cell.count;
  }
  std::vector<GridCell> cells;
  cells.reserve(sums.size());
  // The map has no defined order, so callers cannot rely on the order of the cells. Each entry has
  // counted at least one point, so the divisions below never divide by zero.
  for (const auto& [key, cell] : sums) {
    cells.push_back(GridCell{key.cx, key.cy, cell.lon_sum / static_cast<double>(cell.count),
                             cell.lat_sum / static_cast<double>(cell.count), cell.largest,
                             cell.count, cell.altitude});
  }
  return cells;
}

std::expected<std::vector<TilePoint>, CoreError> select_raw_points_from_store(
    const ProjectStore& store, LayerId layer, ColorAttribute attr, const LayerBbox& box) {
  auto count = store.count_sensor_points_in_bbox(layer, box);
  if (!count) return std::unexpected(std::move(count.error()));
  // A negative count is raised to 0 before the unsigned cast, which would otherwise turn it into a
  // huge number.
  const std::uint32_t stride = sample_stride(static_cast<std::uint64_t>(std::max<std::int64_t>(*count, 0)));
  auto points = store.query_sensor_tile_raw(layer, box, stride, attr);
  // Returns either the query's error or, at stride 1, the complete set of points, which needs no
  // top readings added.
  if (!points || stride < 2) return points;
  auto top = store.query_sensor_tile_top_n(layer, box, kTopPointCount, attr);
  if (!top) return std::unexpected(std::move(top.error()));
  points->insert(points->end(), std::make_move_iterator(top->begin()), std::make_move_iterator(top->end()));
  return points;
}

std::expected<std::vector<GridCell>, CoreError> select_grid_cells_from_store(
    const ProjectStore& store, LayerId layer, ColorAttribute attr, const LayerBbox& box,
    double cell_size_deg) {
  return store.query_sensor_tile_grid(layer, box, cell_size_deg, attr);
}

}  // namespace korv
