/*
 * Projects sensor readings onto a local metric plane, takes a background from their own values,
 * and finds the reading nearest a query point. Data runs one way: from_rows fills parallel arrays
 * of position and excess, the SampleGrid constructor sorts their indices into square cells, and
 * nearest walks those cells ring by ring. The grid keeps a pointer to the samples, not a copy, so
 * they must outlive it and stay unchanged. Each search path accepts readings through the one rule
 * in Best, which is what makes the grid agree with a plain scan.
 */
#include "algorithms/plume/sample_index.hpp"

#include <algorithm>
#include <cmath>

namespace korv {
namespace {

constexpr double kRadiansPerDegree = 0.017453292519943295;

// The scan's rule for one candidate: within the buffer, nearer, or as near
// and later in row order.
struct Best {
  // Empty until a candidate is accepted; d2 has no meaning before that.
  std::optional<std::size_t> index;
  double d2 = 0.0;

  void offer(std::size_t candidate, double candidate_d2, double buffer2) {
    // The negated comparison also refuses a NaN distance; a distance exactly at the buffer passes.
    if (!(candidate_d2 <= buffer2)) return;
    // The tie is settled by index, not by arrival, because cells are visited out of row order:
    // with readings 7 and 3 equally near, 7 wins whichever comes first.
    if (!index || candidate_d2 < d2 || (candidate_d2 == d2 && candidate > *index)) {
      index = candidate;
      d2 = candidate_d2;
    }
  }
};

double squared_distance(double x, double y, double px, double py) {
  const double dx = x - px;
  const double dy = y - py;
  return dx * dx + dy * dy;
}

}  // namespace

LocalPlane LocalPlane::around(std::span<const SensorPointRecord> rows) {
  double lon_sum = 0.0;
  double lat_sum = 0.0;
  for (const SensorPointRecord& row : rows) {
    lon_sum += row.lon;
    lat_sum += row.lat;
  }
  const double count = static_cast<double>(rows.size());
  LocalPlane plane;
  // Leaves before the division, so no rows give the default plane and not a NaN origin.
  if (rows.empty()) return plane;
  plane.lon0 = lon_sum / count;
  plane.lat0 = lat_sum / count;
  plane.cos_lat0 = std::cos(plane.lat0 * kRadiansPerDegree);
  return plane;
}

FluxSamples FluxSamples::from_rows(std::span<const SensorPointRecord> rows,
                                   double background_quantile) {
  return from_rows(SensorLayerColumns::from_records(rows), background_quantile);
}

FluxSamples FluxSamples::from_rows(const SensorLayerColumns& rows, double background_quantile) {
  // Two passes over the rows: the mean position with the values, then the
  // projection. The values are only needed for their order statistic.
  FluxSamples out;
  out.row_count = rows.size();
  std::vector<double> values;
  values.reserve(rows.size());
  double lon_sum = 0.0;
  double lat_sum = 0.0;
  for (std::size_t row = 0; row < rows.size(); ++row) {
    lon_sum += rows.lon[row];
    lat_sum += rows.lat[row];
    if (std::isfinite(rows.value[row])) values.push_back(rows.value[row]);
  }
  if (!rows.empty()) {
    const double count = static_cast<double>(rows.size());
    out.plane.lon0 = lon_sum / count;
    out.plane.lat0 = lat_sum / count;
    out.plane.cos_lat0 = std::cos(out.plane.lat0 * kRadiansPerDegree);
  }
  const std::size_t valued = values.size();
  if (valued > 0) {
    // With the arguments in this order a NaN quantile becomes 0, so the cast of the rank below
    // stays defined.
    const double q = std::min(1.0, std::max(0.0, background_quantile));
    // Ten values at quantile 0.25 give 9 · 0.25 = 2.25, rank 2, the third smallest. Halves round
    // up: quantile 0.5 gives 4.5, rank 5.
    const double rank = std::round(static_cast<double>(valued - 1) * q);
    const std::size_t index = std::min(static_cast<std::size_t>(rank), valued - 1);
    // Reorders the values, so they no longer match the rows; the second pass reads the row values
    // again.
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(index), values.end());
    out.background_ppm_m = values[index];
  }
  values = {};
  out.x.reserve(valued);
  out.y.reserve(valued);
  out.excess.reserve(valued);
  for (std::size_t row = 0; row < rows.size(); ++row) {
    const double value = rows.value[row];
    if (!std::isfinite(value)) continue;
    out.x.push_back(out.plane.x_of(rows.lon[row]));
    out.y.push_back(out.plane.y_of(rows.lat[row]));
    out.excess.push_back(std::max(value - out.background_ppm_m, 0.0));
  }
  return out;
}

SampleGrid::SampleGrid(const FluxSamples& samples) : samples_(&samples) {
  const std::size_t count = samples.size();
  std::vector<std::uint32_t> placed;
  placed.reserve(count);
  bool any = false;
  for (std::size_t i = 0; i < count; ++i) {
    const double x = samples.x[i];
    const double y = samples.y[i];
    // A position that is not finite has no cell, and casting it to an index would be undefined. It
    // is kept aside, not dropped, because an infinite distance still passes an infinite buffer.
    if (!std::isfinite(x) || !std::isfinite(y)) {
      far_.push_back(static_cast<std::uint32_t>(i));
      continue;
    }
    placed.push_back(static_cast<std::uint32_t>(i));
    if (!any) {
      min_x_ = max_x_ = x;
      min_y_ = max_y_ = y;
      any = true;
    }
    min_x_ = std::min(min_x_, x);
    max_x_ = std::max(max_x_, x);
    min_y_ = std::min(min_y_, y);
    max_y_ = std::max(max_y_, y);
  }
  // Leaves order_ empty, which nearest tests before it computes columns_ - 1.
  if (placed.empty()) return;

  // About two readings a cell; a line of readings gets a row of cells.
  const double width = max_x_ - min_x_;
  const double height = max_y_ - min_y_;
  const double target_cells = std::max(1.0, static_cast<double>(placed.size()) / 2.0);
  // For 200 readings over 100 m by 400 m the target is 100 cells, so the side is √(40000 / 100) =
  // 20 m, giving 6 columns and 21 rows.
  side_ = std::sqrt(width * height / target_cells);
  // Readings on an axis-parallel line have no area and would get side 0, so the longer extent is
  // divided instead; if all share one position, the next line falls back to a side of 1.
  if (!(side_ > 0.0) || !std::isfinite(side_)) side_ = std::max(width, height) / target_cells;
  if (!(side_ > 0.0) || !std::isfinite(side_)) side_ = std::max({width, height, 1.0});
  // Keeps the cell table proportional to the readings. A strip 1000 m by 0.000001 m with 200
  // readings would start near 316,000 columns; nine doublings of the side bring it to 618, under
  // the cap of 816.
  const double cap = 4.0 * static_cast<double>(placed.size()) + 16.0;
  while ((std::floor(width / side_) + 1.0) * (std::floor(height / side_) + 1.0) > cap) side_ *= 2.0;
  columns_ = static_cast<std::size_t>(std::floor(width / side_)) + 1;
  rows_ = static_cast<std::size_t>(std::floor(height / side_)) + 1;

  // Counting sort by cell; a stable pass keeps row order inside each cell.
  const auto cell_of = [&](std::uint32_t i) {
    const auto column = std::min(columns_ - 1, static_cast<std::size_t>((samples.x[i] - min_x_) / side_));
    const auto row = std::min(rows_ - 1, static_cast<std::size_t>((samples.y[i] - min_y_) / side_));
    return row * columns_ + column;
  };
  cell_start_.assign(columns_ * rows_ + 1, 0);
  std::vector<std::uint32_t> cells(placed.size());
  for (std::size_t k = 0; k < placed.size(); ++k) {
    cells[k] = static_cast<std::uint32_t>(cell_of(placed[k]));
    // Counting one entry ahead lets the running sum turn entry c into the start of cell c: counts
    // 2, 0, 3 are stored as 0, 2, 0, 3 and become 0, 2, 2, 5.
    ++cell_start_[cells[k] + 1];
  }
  for (std::size_t c = 1; c < cell_start_.size(); ++c) cell_start_[c] += cell_start_[c - 1];
  // A separate write position per cell, since the search still needs the starts in cell_start_.
  std::vector<std::uint32_t> next(cell_start_.begin(), cell_start_.end() - 1);
  order_.resize(placed.size());
  for (std::size_t k = 0; k < placed.size(); ++k) order_[next[cells[k]]++] = placed[k];
}

std::optional<std::size_t> SampleGrid::scan(double x, double y, double buffer2) const {
  Best best;
  for (std::size_t i = 0; i < samples_->size(); ++i) {
    best.offer(i, squared_distance(x, y, samples_->x[i], samples_->y[i]), buffer2);
  }
  return best.index;
}

std::optional<std::size_t> SampleGrid::nearest(double x, double y, double buffer_m) const {
  const double buffer2 = buffer_m * buffer_m;
  // A NaN buffer matches nothing. A negative one acts as its size, since only the square is used.
  if (std::isnan(buffer2)) return std::nullopt;
  // A query off the finite plane is rare (a damaged chord); the scan's own
  // arithmetic then decides.
  if (!std::isfinite(x) || !std::isfinite(y)) return scan(x, y, buffer2);

  Best best;
  for (const std::uint32_t i : far_) {
    best.offer(i, squared_distance(x, y, samples_->x[i], samples_->y[i]), buffer2);
  }
  if (order_.empty()) return best.index;

  // For a reading p of the grid's box and q' the box point nearest the
  // query q, |q − p|² ≥ |q − q'|² + |q' − p|², and a cell r rings from the
  // cell of q' lies at least (r − 1)·side from q'. One ring more is kept in
  // hand against rounding in the cell assignment.
  const double cx = std::clamp(x, min_x_, max_x_);
  const double cy = std::clamp(y, min_y_, max_y_);
  const double gap2 = squared_distance(x, y, cx, cy);
  const auto column = static_cast<std::ptrdiff_t>(
      std::min(columns_ - 1, static_cast<std::size_t>((cx - min_x_) / side_)));
  const auto row = static_cast<std::ptrdiff_t>(
      std::min(rows_ - 1, static_cast<std::size_t>((cy - min_y_) / side_)));
  const auto columns = static_cast<std::ptrdiff_t>(columns_);
  const auto rows = static_cast<std::ptrdiff_t>(rows_);
  const std::ptrdiff_t last_ring = std::max({column, columns - 1 - column, row, rows - 1 - row});

  const auto visit = [&](std::ptrdiff_t c, std::ptrdiff_t r) {
    if (c < 0 || c >= columns || r < 0 || r >= rows) return;
    const std::size_t cell = static_cast<std::size_t>(r) * columns_ + static_cast<std::size_t>(c);
    for (std::uint32_t slot = cell_start_[cell]; slot < cell_start_[cell + 1]; ++slot) {
      const std::uint32_t i = order_[slot];
      best.offer(i, squared_distance(x, y, samples_->x[i], samples_->y[i]), buffer2);
    }
  };
  for (std::ptrdiff_t ring = 0; ring <= last_ring; ++ring) {
    // With side 20, ring 5 has reach 60 and a bound of about 3600, so a best reading 50 m away
    // (2500) ends the search there; ring 4, with about 1600, is still visited.
    const double reach = static_cast<double>(std::max<std::ptrdiff_t>(0, ring - 2)) * side_;
    const double bound = (gap2 + reach * reach) * (1.0 - 1e-9);
    // Strictly greater, so a ring that could hold an equally near reading with a higher index is
    // still searched.
    if (bound > buffer2 || (best.index && bound > best.d2)) break;
    if (ring == 0) {
      visit(column, row);
      continue;
    }
    for (std::ptrdiff_t c = column - ring; c <= column + ring; ++c) {
      visit(c, row - ring);
      visit(c, row + ring);
    }
    // The corners belong to the two rows above, so the side columns leave them out and no cell is
    // visited twice.
    for (std::ptrdiff_t r = row - ring + 1; r <= row + ring - 1; ++r) {
      visit(column - ring, r);
      visit(column + ring, r);
    }
  }
  return best.index;
}

}  // namespace korv
