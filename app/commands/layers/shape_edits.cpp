/*
 * Converts drawn outlines between vertex lists and rings, measures their boxes and decodes stored
 * WKB for the layer edits. New input goes through finite_box, which starts a fresh box and refuses
 * non-finite coordinates, while widen_box extends a box that already exists.
 */
#include "app/commands/layers/shape_edits.hpp"

#include <cmath>
#include <limits>
#include <string>

#include "core/json_write.hpp"

namespace korv {

std::expected<ShapeBox, AppError> finite_box(std::span<const Vertex> vertices) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  // The inverted start lets the first vertex set all four sides: (10, 50) then (12, 49) gives
  // longitude 10 to 12 and latitude 49 to 50. An empty list comes back still inverted, so a
  // minimum vertex count is for the caller to check.
  ShapeBox box{kInf, -kInf, kInf, -kInf};
  for (const auto& [x, y] : vertices) {
    if (!std::isfinite(x) || !std::isfinite(y)) {
      return std::unexpected(AppError::internal("non-finite coordinate (" + json::plain_number(x) +
                                                ", " + json::plain_number(y) + ")"));
    }
    box.min_lon = std::min(box.min_lon, x);
    box.max_lon = std::max(box.max_lon, x);
    box.min_lat = std::min(box.min_lat, y);
    box.max_lat = std::max(box.max_lat, y);
  }
  return box;
}

void widen_box(ShapeBox& box, const Ring& ring) {
  for (const RingPoint& point : ring) {
    // Comparisons with NaN are false, which is why such a coordinate changes nothing. The checks
    // are separate ifs because one point has to set both sides of a still inverted box.
    if (point.x < box.min_lon) box.min_lon = point.x;
    if (point.x > box.max_lon) box.max_lon = point.x;
    if (point.y < box.min_lat) box.min_lat = point.y;
    if (point.y > box.max_lat) box.max_lat = point.y;
  }
}

Ring ring_of(std::span<const Vertex> vertices) {
  Ring ring;
  ring.reserve(vertices.size());
  for (const auto& [x, y] : vertices) ring.push_back({x, y});
  return ring;
}

std::vector<Vertex> vertices_of(const Ring& ring) {
  std::vector<Vertex> vertices;
  vertices.reserve(ring.size());
  for (const RingPoint& point : ring) vertices.push_back({point.x, point.y});
  return vertices;
}

std::expected<std::vector<PolygonRings>, AppError> stored_polygons(
    std::span<const std::byte> geom_wkb) {
  auto polygons = decode_wkb_polygons(geom_wkb);
  if (!polygons) {
    return std::unexpected(AppError::internal("WKB decode failed: " + polygons.error().display()));
  }
  return std::move(*polygons);
}

}  // namespace korv
