#pragma once

// A wind layer's samples and their wind rose, as the store writes and reads
// them (storage/wind_samples.hpp) and the analyses take them.

#include <cstdint>
#include <optional>
#include <vector>

namespace korv {

struct WindRose {
  std::uint32_t sectors = 0;
  std::vector<double> speed_bin_edges;
  // One list per sector, one count per speed bin.
  std::vector<std::vector<std::uint32_t>> counts;
  std::vector<double> sector_pct;
  std::uint32_t total = 0;

  friend bool operator==(const WindRose&, const WindRose&) = default;
};

// One row of wind_sample without its numbering.
struct WindSampleRecord {
  double lat = 0.0;
  double lon = 0.0;
  std::optional<std::int64_t> ts_ms;
  double speed_ms = 0.0;
  double direction_deg = 0.0;
  std::optional<double> height_m;
  std::optional<WindRose> rose;

  friend bool operator==(const WindSampleRecord&, const WindSampleRecord&) = default;
};

}  // namespace korv
