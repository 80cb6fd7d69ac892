#pragma once

namespace korv {

// Metres east (x) and north (y) of a reference position that each user names.
struct PlanePoint {
  double x = 0.0;
  double y = 0.0;

  friend bool operator==(const PlanePoint&, const PlanePoint&) = default;
};

}  // namespace korv
