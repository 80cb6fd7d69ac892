#pragma once

// The point that most tests need: a place, and perhaps a value and an
// altitude; every other measurement absent.

#include <optional>

#include "core/sensor_point.hpp"

namespace korv::testing {

inline SensorPointRecord sensor_point(double lat, double lon, std::optional<double> value = {},
                                      std::optional<double> altitude = {}) {
  SensorPointRecord point;
  point.lat = lat;
  point.lon = lon;
  point.value = value;
  point.altitude = altitude;
  return point;
}

}  // namespace korv::testing
