#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace korv {

// One point of a sensor or leaks layer as written and read by the store.
struct SensorPointRecord {
  double lat = 0.0;
  double lon = 0.0;
  std::optional<std::int64_t> ts_ms;
  std::optional<double> altitude;
  std::optional<double> alt_ttf;
  std::optional<double> pitch;
  std::optional<double> roll;
  std::optional<double> heading;
  std::optional<double> ground_speed;
  std::optional<double> value;
  // The row's extra columns as a JSON object text, built by the producer.
  std::optional<std::string> extras;

  friend bool operator==(const SensorPointRecord&, const SensorPointRecord&) = default;
};

}  // namespace korv
