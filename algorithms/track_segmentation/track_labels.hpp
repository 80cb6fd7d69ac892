#pragma once

// What every track segmentation call shares: the resolved parameters, the
// label each point receives and the outcome of one call.

#include <cstdint>
#include <optional>
#include <vector>

namespace korv {

// Every field is set by the caller; the initialisers are the track
// segmentation run's defaults.
struct TrackSegmentationParams {
  // Bounds of a pattern's heading spread before it is doubled into the
  // heading tolerance, in degrees.
  double heading_min_deviation_deg = 2.0;
  double heading_max_deviation_deg = 4.0;
  // Bounds of a new pattern's cross-track phase spread until its line
  // spacing is known, in metres.
  double phase_min_deviation_m = 1.0;
  double phase_max_deviation_m = 2.0;
  // How far a segment may begin behind the along-track position its scan
  // line has reached, in metres.
  double offset_max_overlap_m = 2.0;
  // Greatest ratio of the path that bridges a gap in a scan line to the
  // straight distance across it.
  double scan_line_gap_fill_tolerance = 1.1;
  // Least spacing of the points detection sees; zero, negative or NaN keeps
  // every point.
  double decimation_step_m = 1.0;
  // Fewest scan lines of a reported pattern.
  std::uint32_t min_pattern_scan_lines = 4;

  friend bool operator==(const TrackSegmentationParams&, const TrackSegmentationParams&) = default;
};

// All three ids are set, or none: a point without them is unclassified.
struct TrackLabel {
  std::optional<std::uint32_t> pattern_id;
  std::optional<std::uint32_t> scan_line_id;  // position inside its pattern
  std::optional<std::uint32_t> segment_id;    // counts over the whole call

  friend bool operator==(const TrackLabel&, const TrackLabel&) = default;
};

struct TrackSegmentationOutcome {
  std::vector<TrackLabel> labels;  // one per input point, in input order
  std::uint32_t pattern_count = 0;
  std::uint32_t scan_line_count = 0;
  std::uint32_t unclassified_count = 0;

  friend bool operator==(const TrackSegmentationOutcome&,
                         const TrackSegmentationOutcome&) = default;
};

}  // namespace korv
