#pragma once

// Wind samples as stored in wind_sample, and the wind rose's JSON text in
// its rose_json column.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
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

// Compact JSON, keys sectors, speed_bin_edges, counts, sector_pct, total; a
// non-finite edge or percentage is written null.
std::string rose_to_json(const WindRose& rose);
// None for any text that does not read whole as a rose; a null edge or
// percentage reads as NaN, so what the writer wrote reads back.
std::optional<WindRose> rose_from_json(std::string_view text);

}  // namespace korv
