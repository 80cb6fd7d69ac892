#pragma once

// The rows the row writer takes, one variant per row table.

#include <cstddef>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/sensor_point.hpp"
#include "storage/wind_samples.hpp"

namespace korv {

// One boundary polygon; geom_wkb is a little-endian WKB (Multi)Polygon.
struct BoundaryFeature {
  std::vector<std::byte> geom_wkb;
  std::optional<std::string> name;
  double min_lat = 0.0;
  double max_lat = 0.0;
  double min_lon = 0.0;
  double max_lon = 0.0;

  friend bool operator==(const BoundaryFeature&, const BoundaryFeature&) = default;
};

// One plume shape. The row writer leaves the flow rates unwritten: they
// belong to the flow-rate run, not to the shape.
struct PlumeRow {
  std::optional<std::string> name;
  std::vector<std::byte> geom_wkb;
  double min_lat = 0.0;
  double max_lat = 0.0;
  double min_lon = 0.0;
  double max_lon = 0.0;
  std::optional<double> flow_rate_kg_per_hour;
  std::optional<double> flow_rate_mean_kg_per_hour;
  std::optional<double> flow_rate_min_kg_per_hour;
  std::optional<double> flow_rate_max_kg_per_hour;
  std::optional<double> flow_rate_spread_pct;

  friend bool operator==(const PlumeRow&, const PlumeRow&) = default;
};

// Sensor, Wind, Boundary, Plume.
using LayerRow = std::variant<SensorPointRecord, WindSampleRecord, BoundaryFeature, PlumeRow>;

}  // namespace korv
