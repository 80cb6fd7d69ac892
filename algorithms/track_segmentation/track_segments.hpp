#pragma once

// Reported patterns of one flight: the candidates of scan-line detection,
// longest first, as long as they have enough scan lines; gaps inside their
// scan lines are closed with stretches other candidates took.

#include <cstddef>
#include <cstdint>
#include <stop_token>
#include <vector>

#include "algorithms/track_segmentation/scan_lines.hpp"
#include "algorithms/track_segmentation/track_labels.hpp"

namespace korv {

struct KeptPointLabels {
  std::vector<TrackLabel> labels;  // one per kept point
  std::uint32_t pattern_count = 0;
  std::uint32_t scan_line_count = 0;

  friend bool operator==(const KeptPointLabels&, const KeptPointLabels&) = default;
};

// Labels the `kept_count` kept points from the detection state, which it
// changes (order, flags, runs, free runs); the caller discards it afterwards.
// A stop requested through `stop` is seen before each selected pattern and
// answers the labels of none.
KeptPointLabels build_track_segments(TrackDetectionState& state, std::size_t kept_count,
                                     std::stop_token stop = {});

}  // namespace korv
