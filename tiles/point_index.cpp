/*
 * Finds the points inside a latitude and longitude box through a grid of buckets fitted to the
 * bounds of the points. Building groups row numbers by bucket with a counting sort: count, running
 * sum, then fill. A query maps the box's corners to bucket ranges with the same rounding, then
 * tests candidates against the box itself. The index keeps no coordinates, so a query must get the
 * same columns, unchanged, that the index was built from.
 */
#include "tiles/point_index.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace korv {

namespace {

// About four points per bucket keeps the offsets near one byte per point.
constexpr std::size_t kPointsPerBucket = 4;
// Caps the offsets at about 16 MiB. The cap is reached at 16,777,216 points; beyond that the
// buckets get fuller instead.
constexpr std::size_t kMaxBuckets = std::size_t{1} << 22;

bool finite_point(const SensorColumns& columns, std::size_t i) {
  return std::isfinite(columns.lat[i]) && std::isfinite(columns.lon[i]);
}

// Comparisons with NaN are false, so a point with a NaN coordinate is never inside.
bool in_box(const SensorColumns& columns, std::size_t i, const LayerBbox& box) {
  const double lat = columns.lat[i];
  const double lon = columns.lon[i];
  return box.min_lat <= lat && lat <= box.max_lat && box.min_lon <= lon && lon <= box.max_lon;
}

// Monotonic in `value`, so a box's end buckets enclose every point inside it.
std::uint32_t bucket_of(double value, double origin, double step, std::uint32_t count) {
  // The last bucket includes its upper edge: with origin 0, step 2.5 and 4 buckets, the value 10
  // gives 4 and is clamped to 3. Values outside the bounds land in the nearest edge bucket.
  // `count` must be at least 1, or count - 1 would wrap.
  const double at = std::floor((value - origin) / step);
  if (!(at > 0.0)) return 0;
  if (at >= static_cast<double>(count - 1)) return count - 1;
  return static_cast<std::uint32_t>(at);
}

LayerBbox bounds_of(const SensorColumns& columns) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  // Inverted infinities let the first finite point set all four bounds. Without one they stay
  // inverted, and grid_shape answers a single bucket.
  LayerBbox bounds{kInf, -kInf, kInf, -kInf};
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (!finite_point(columns, i)) continue;
    bounds.min_lat = std::min(bounds.min_lat, columns.lat[i]);
    bounds.max_lat = std::max(bounds.max_lat, columns.lat[i]);
    bounds.min_lon = std::min(bounds.min_lon, columns.lon[i]);
    bounds.max_lon = std::max(bounds.max_lon, columns.lon[i]);
  }
  return bounds;
}

// Columns and rows of about `buckets` cells shaped like the bounds.
std::pair<std::uint32_t, std::uint32_t> grid_shape(const LayerBbox& bounds, std::size_t buckets) {
  const double width = bounds.max_lon - bounds.min_lon;
  const double height = bounds.max_lat - bounds.min_lat;
  if (!(width > 0.0) && !(height > 0.0)) return {1, 1};
  if (!(height > 0.0)) return {static_cast<std::uint32_t>(buckets), 1};
  if (!(width > 0.0)) return {1, static_cast<std::uint32_t>(buckets)};
  // Columns relate to rows as width to height: 100 buckets over 4 by 1 degrees give sqrt(400) = 20
  // columns and 100 / 20 = 5 rows. The integer division keeps the product within `buckets`.
  const double wide = std::sqrt(static_cast<double>(buckets) * width / height);
  const auto columns = static_cast<std::uint32_t>(std::clamp(std::round(wide), 1.0, double(buckets)));
  const auto rows = static_cast<std::uint32_t>(std::max<std::size_t>(1, buckets / columns));
  return {columns, rows};
}

// A span of zero gets step 1, so that bucket_of never divides by zero.
double step_of(double span, std::uint32_t count) { return span > 0.0 ? span / count : 1.0; }

}  // namespace

PointIndex PointIndex::build(const SensorColumns& columns) {
  PointIndex index;
  const std::size_t total = columns.size();
  index.bounds_ = bounds_of(columns);
  const std::size_t buckets = std::clamp<std::size_t>(total / kPointsPerBucket, 1, kMaxBuckets);
  std::tie(index.columns_, index.rows_) = grid_shape(index.bounds_, buckets);
  index.lon_step_ = step_of(index.bounds_.max_lon - index.bounds_.min_lon, index.columns_);
  index.lat_step_ = step_of(index.bounds_.max_lat - index.bounds_.min_lat, index.rows_);

  const std::size_t bucket_count = std::size_t{index.columns_} * index.rows_;
  // Cannot clash with a bucket number, as there are at most kMaxBuckets of them.
  constexpr std::uint32_t kSkipped = std::numeric_limits<std::uint32_t>::max();
  std::vector<std::uint32_t> bucket(total, kSkipped);
  index.offsets_.assign(bucket_count + 1, 0);
  for (std::size_t i = 0; i < total; ++i) {
    if (!finite_point(columns, i)) continue;
    bucket[i] = index.row_of(columns.lat[i]) * index.columns_ + index.column_of(columns.lon[i]);
    // Counted one slot ahead, so the running sum below turns counts into start offsets: 2, 0, 3
    // become 0, 2, 2, 5.
    ++index.offsets_[bucket[i] + 1];
  }
  for (std::size_t b = 0; b < bucket_count; ++b) index.offsets_[b + 1] += index.offsets_[b];
  index.positions_.resize(index.offsets_[bucket_count]);
  // The write cursors move in a copy and leave offsets_ intact. Visiting rows in ascending order
  // keeps each bucket ascending.
  std::vector<std::uint32_t> next(index.offsets_.begin(), index.offsets_.end() - 1);
  for (std::size_t i = 0; i < total; ++i) {
    if (bucket[i] != kSkipped) index.positions_[next[bucket[i]]++] = static_cast<std::uint32_t>(i);
  }
  return index;
}

std::uint32_t PointIndex::column_of(double lon) const {
  return bucket_of(lon, bounds_.min_lon, lon_step_, columns_);
}

std::uint32_t PointIndex::row_of(double lat) const {
  return bucket_of(lat, bounds_.min_lat, lat_step_, rows_);
}

std::vector<std::uint32_t> PointIndex::query(const SensorColumns& columns,
                                             const LayerBbox& box) const {
  std::vector<std::uint32_t> found;
  // Without this test, clamping would send a box outside the bounds to the edge buckets. The empty
  // check also covers a default-constructed index, which has zero columns.
  if (positions_.empty() || box.max_lat < bounds_.min_lat || box.min_lat > bounds_.max_lat ||
      box.max_lon < bounds_.min_lon || box.min_lon > bounds_.max_lon) {
    return found;
  }
  const std::uint32_t first_column = column_of(box.min_lon);
  const std::uint32_t last_column = column_of(box.max_lon);
  const std::uint32_t first_row = row_of(box.min_lat);
  const std::uint32_t last_row = row_of(box.max_lat);
  std::size_t candidates = 0;
  for (std::uint32_t row = first_row; row <= last_row; ++row) {
    const std::size_t base = std::size_t{row} * columns_;
    // Neighbouring buckets of a row are adjacent in positions_, so two offsets count the whole
    // run.
    candidates += offsets_[base + last_column + 1] - offsets_[base + first_column];
  }
  // A box holding much of the layer: one ordered pass is cheaper than a sort.
  if (candidates * 4 > columns.size()) {
    found.reserve(candidates);
    // With 1000 rows this path starts at 251 candidates. It also meets rows the index left out,
    // which in_box rejects because the box is finite.
    for (std::size_t i = 0; i < columns.size(); ++i) {
      if (in_box(columns, i, box)) found.push_back(static_cast<std::uint32_t>(i));
    }
    return found;
  }
  found.reserve(candidates);
  for (std::uint32_t row = first_row; row <= last_row; ++row) {
    const std::size_t base = std::size_t{row} * columns_;
    for (std::size_t k = offsets_[base + first_column]; k < offsets_[base + last_column + 1]; ++k) {
      // Buckets at the rim can reach beyond the box, so candidates still need the exact test.
      if (in_box(columns, positions_[k], box)) found.push_back(positions_[k]);
    }
  }
  // Entries ascend only within a bucket, so the joined list has to be sorted.
  std::sort(found.begin(), found.end());
  return found;
}

// Counts reserved capacity, not just used entries, and leaves out the object itself.
std::size_t PointIndex::memory_bytes() const {
  return (offsets_.capacity() + positions_.capacity()) * sizeof(std::uint32_t);
}

}  // namespace korv
