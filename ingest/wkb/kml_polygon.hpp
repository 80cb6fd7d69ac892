#pragma once

// A polygon as the KML reader yields it: an outer boundary and the inner
// boundaries, each a list of coordinates in document order.

#include <optional>
#include <vector>

namespace korv {

struct KmlCoord {
  double lon = 0.0;
  double lat = 0.0;
  std::optional<double> alt;  // read, never stored
};

struct KmlPolygon {
  std::vector<KmlCoord> outer;
  std::vector<std::vector<KmlCoord>> inner;
};

}  // namespace korv
