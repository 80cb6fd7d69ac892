#pragma once

// The GeoJSON FeatureCollection texts the map draws its wind, plume,
// flux-plane, boundary and point-label layers from. Each writer makes one
// pass over its records into one compact text; members of every object are
// in ascending byte order of their keys, and a non-finite number is null.
// A writer that fails returns no text.

#include <expected>
#include <span>
#include <string>

#include "core/color_attribute.hpp"
#include "core/sensor_columns.hpp"
#include "storage/boundaries.hpp"
#include "storage/plumes.hpp"
#include "storage/wind_samples.hpp"
#include "tiles/tile_error.hpp"

namespace korv {

// One Point per sample: direction_deg, height_m, rose (its own JSON as a
// string), speed_ms, ts_ms.
std::string wind_geojson(std::span<const WindSampleRecord> samples);

// One Polygon or MultiPolygon per shape, id = idx; a damaged shape fails the
// call with "invalid boundary geometry: feature {idx}: {reason}".
std::expected<std::string, TileError> plumes_geojson(std::span<const PlumeRecord> plumes);

// One LineString per chord; a damaged chord fails the call with
// "invalid boundary geometry: plane {position}: {reason}".
std::expected<std::string, TileError> flux_planes_geojson(
    std::span<const PlumePlaneRecord> planes);

// One Polygon or MultiPolygon per feature, id = idx, property name.
std::expected<std::string, TileError> boundaries_geojson(
    std::span<const BoundaryRecord> boundaries);

// One Point per row in idx order: lat, lon and the chosen column's value
// (widened from 32 bits; null when not finite).
std::string sensor_points_geojson(const SensorColumns& columns, ColorAttribute attr);

}  // namespace korv
