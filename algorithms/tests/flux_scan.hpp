#pragma once

// The plain search the sample grid must agree with: every reading, in row
// order, the later one on equal distance. Shared by the tests and the bench.

#include <cstdio>
#include <optional>
#include <string>

#include "algorithms/plume/flux_planes.hpp"

namespace korv::testing {

class ScanNearest final : public NearestSample {
 public:
  explicit ScanNearest(const FluxSamples& samples) : samples_(samples) {}
  std::optional<std::size_t> nearest(double x, double y, double buffer_m) const override {
    std::optional<std::size_t> best;
    double best_d2 = 0.0;
    for (std::size_t i = 0; i < samples_.size(); ++i) {
      const double dx = x - samples_.x[i];
      const double dy = y - samples_.y[i];
      const double d2 = dx * dx + dy * dy;
      if (d2 <= buffer_m * buffer_m && (!best || d2 <= best_d2)) {
        best = i;
        best_d2 = d2;
      }
    }
    return best;
  }

 private:
  const FluxSamples& samples_;
};

// Every figure of a result with all its bits, for exact comparisons.
inline std::string flux_dump(const FluxPlanesResult& result) {
  std::string out;
  const auto add = [&out](double value) {
    char text[40];
    std::snprintf(text, sizeof text, "%a ", value);
    out += text;
  };
  for (const FluxPlane& plane : result.planes) {
    for (const FluxChord& chord : plane.chords) {
      for (const RingPoint& end : chord) {
        add(end.x);
        add(end.y);
      }
    }
    add(plane.q_kg_per_hour);
    add(plane.length_m);
    add(plane.mean_angle_deg);
    out += std::to_string(plane.samples) + (plane.with_signal ? " S\n" : " -\n");
  }
  for (const double figure : {result.q_kg_per_hour, result.mean_q_kg_per_hour, result.min_q_kg_per_hour,
                              result.max_q_kg_per_hour, result.spread_pct, result.background_ppm_m,
                              result.polygon_downwind_extent_m}) {
    add(figure);
  }
  return out + std::to_string(result.n_planes_total) + "/" + std::to_string(result.n_planes_with_signal);
}

}  // namespace korv::testing
