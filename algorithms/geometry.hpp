#pragma once

// Plane geometry over points in metres: the outline of a point set and where
// a point lies against a ring. Pure functions in doubles; near-degenerate
// cases follow double arithmetic.

#include <span>
#include <vector>

#include "algorithms/plane_point.hpp"

namespace korv {

// Andrew's monotone chain over the distinct points: counter-clockwise, the
// lowest-leftmost point first, collinear points left out, not closed. One
// point for a single distinct point, two for collinear ones.
std::vector<PlanePoint> convex_hull(std::span<const PlanePoint> points);

// The outline of the points dug inward from their convex hull: each edge
// (a, b) is replaced by (a, p), (p, b) toward the nearest point p not yet on
// the outline, when min(|pa|, |pb|) <= |ab| / concavity and neither new edge
// meets the outline elsewhere. Duplicates are merged first and non-finite
// points must be left out by the caller. A closed counter-clockwise ring
// (first point repeated last), simple, holding every point inside or on it;
// fewer than four coordinates when the points are collinear or fewer than
// three distinct ones. Empty for no points.
std::vector<PlanePoint> concave_hull(std::span<const PlanePoint> points, double concavity);

enum class RingSide { Outside, Inside, Boundary };

// Winding number of a closed ring (first point repeated last, either
// orientation). A point on an edge or a vertex is Boundary; a non-finite
// point is Outside.
RingSide point_in_ring(std::span<const PlanePoint> ring, PlanePoint point);

}  // namespace korv
