#pragma once

// Closed rings for the benchmarks' synthetic boundaries.

#include <cmath>

#include "ingest/wkb/wkb.hpp"

namespace korv::bench {

// `vertices` points on a circle, the first repeated at the end.
inline Ring circle(double cx, double cy, double radius, int vertices) {
  Ring ring;
  for (int i = 0; i <= vertices; ++i) {
    const double a = 2 * M_PI * (i % vertices) / vertices;
    ring.push_back({cx + radius * std::cos(a), cy + radius * std::sin(a)});
  }
  return ring;
}

}  // namespace korv::bench
