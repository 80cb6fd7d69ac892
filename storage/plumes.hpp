#pragma once

// Plume shapes with their numbers, flow rates and flux-plane chords.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "storage/layer_row.hpp"

namespace korv {

struct PlumeRecord {
  std::uint32_t idx = 0;
  PlumeRow row;

  friend bool operator==(const PlumeRecord&, const PlumeRecord&) = default;
};

// Written all together or cleared all together.
struct PlumeFlowRate {
  double flow_rate_kg_per_hour = 0.0;  // the median over the planes
  double flow_rate_mean_kg_per_hour = 0.0;
  double flow_rate_min_kg_per_hour = 0.0;
  double flow_rate_max_kg_per_hour = 0.0;
  double flow_rate_spread_pct = 0.0;

  friend bool operator==(const PlumeFlowRate&, const PlumeFlowRate&) = default;
};

// One flux-plane chord; plume_idx is ignored when planes are replaced.
struct PlumePlaneRecord {
  std::uint32_t plume_idx = 0;
  double q_kg_per_hour = 0.0;
  bool with_signal = false;
  std::vector<std::byte> geom_wkb;

  friend bool operator==(const PlumePlaneRecord&, const PlumePlaneRecord&) = default;
};

}  // namespace korv
