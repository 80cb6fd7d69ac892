#pragma once

// Probable leak positions from the readings of one sensor layer, in six
// stages: threshold, DBSCAN, wind-position weights, weighted centroid,
// secondary-cloud removal and sector clip. Clustering, weights and the
// secondary-cloud test work in metres around the mean position of the
// selected readings; centroids are averaged in degrees.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/config.hpp"
#include "core/sensor_layer_columns.hpp"
#include "core/sensor_point.hpp"
#include "core/wind_sample.hpp"
#include "ingest/wkb/wkb.hpp"

namespace korv {

struct LeakDetectionInput {
  const SensorLayerColumns& points;        // in the order read: lat, lon, ts_ms, value
  std::span<const WindSampleRecord> wind;     // empty: no wind
  std::span<const PolygonRings> sectors;      // empty: no sector clip
  LeakDetectionConfig config;
};

// The mean wind of a run: where it blows from (degrees clockwise from
// north) and how fast.
struct LeakWind {
  double direction_deg = 0.0;
  double speed_ms = 0.0;
  friend bool operator==(const LeakWind&, const LeakWind&) = default;
};

struct DetectedLeak {
  std::optional<LeakWind> wind;  // when the wind was used; the same on every leak
  double lat = 0.0;
  double lon = 0.0;
  double peak_value = 0.0;
  double spatial_precision_buffer_m = 0.0;
  std::uint32_t cluster_id = 0;  // position in the result
  std::uint32_t point_count = 0;
  friend bool operator==(const DetectedLeak&, const DetectedLeak&) = default;
};

// Never fails; empty when nothing was found. The same input always gives
// the same output, bit for bit.
std::vector<DetectedLeak> detect_leaks(const LeakDetectionInput& input);

// Inside the outer ring of some polygon and in none of that polygon's holes
// (even-odd rule; rings of 2 vertices or fewer are left out).
bool point_in_boundary(std::span<const PolygonRings> polygons, double lat, double lon);

}  // namespace korv
