#pragma once

// Where the flights of a sensor layer begin against the area they surveyed.
// A sensor is zeroed when its flight starts, so a start inside the surveyed
// area may have been zeroed in air that already held methane.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "algorithms/plane_point.hpp"
#include "algorithms/track_segmentation/segment_tracks.hpp"
#include "core/sensor_point.hpp"

namespace korv {

struct SurveyStartCounts {
  std::uint32_t flight_count = 0;   // flights with at least one row
  std::uint32_t starts_inside = 0;  // of those, starting strictly inside the area

  friend bool operator==(const SurveyStartCounts&, const SurveyStartCounts&) = default;
};

// 5 for one centroid or none; otherwise 2.5 times the line spacing, at
// least 5. The spacing is the upper median of each centroid's distance to
// its nearest other centroid, over the finite distances (0 when none is).
double survey_hull_concavity(std::span<const PlanePoint> centroids);

// One group per flight, each in time order (rows without a time first). The
// surveyed area is the concave hull of every point that segmentation puts on
// a survey line, dug with a concavity of 2.5 line spacings (at least 5).
// None when no area can be outlined: no rows, two or fewer points on survey
// lines, or a hull with fewer than three corners. Never fails.
std::optional<SurveyStartCounts> check_survey_start(std::span<const std::vector<SensorPointRecord>> flights);

// One flight as the check reads it: its positions in the order segmentation
// takes them and the position it starts from (meaningless when empty).
struct SurveyFlight {
  std::vector<FlightPoint> points;
  FlightPoint start;
};

// As above, over flights already reduced to their positions and starts; the
// same counts as the records they were taken from.
std::optional<SurveyStartCounts> check_survey_start(std::span<const SurveyFlight> flights);

}  // namespace korv
