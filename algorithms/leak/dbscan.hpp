#pragma once

// DBSCAN over positions in a metric plane. Point j is a neighbour of point i
// exactly when (xj - xi)² + (yj - yi)² <= eps², computed in that form; a
// point is a core point when it has at least min_samples neighbours (itself
// included). Clusters are numbered from 0 in the index order of their first
// core point, and a border point within reach of two clusters belongs to the
// one formed first. Points no cluster reaches are labelled -1.
//
// A negative eps acts as its magnitude. A NaN eps, or a position that is not
// finite, gives no neighbour at all (not even the point itself). eps 0 groups
// the points at equal positions (-0.0 equals 0.0) in linear time.

#include <cstdint>
#include <span>
#include <vector>

#include "algorithms/plane_point.hpp"

namespace korv {

inline constexpr std::int32_t kNoCluster = -1;

std::vector<std::int32_t> dbscan_cluster(std::span<const PlanePoint> points, double eps,
                                         std::uint32_t min_samples);

}  // namespace korv
