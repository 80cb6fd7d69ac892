#pragma once

// The job's segmentation of one file, segmented again with a wider
// decimation step when it classifies too few points, and a file's local
// ids made run-wide.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "algorithms/track_segmentation/scan_lines.hpp"
#include "algorithms/track_segmentation/segment_tracks.hpp"
#include "algorithms/track_segmentation/track_labels.hpp"

namespace korv {

// The run-wide ids handed out so far; carried from one file to the next.
struct TrackIdCounters {
  std::uint32_t next_pattern_id = 0;
  std::uint32_t next_scan_line_id = 0;
  std::uint32_t next_segment_id = 0;

  friend bool operator==(const TrackIdCounters&, const TrackIdCounters&) = default;
};

// One file's local ids made run-wide. Every local pattern and segment id up
// to the largest present takes the next id, and so does every scan-line
// index up to the largest seen with each pattern; scan-line ids then count
// over the (pattern, line) pairs of the whole run. Absent ids stay absent.
std::vector<TrackLabel> renumber_track_labels(std::span<const TrackLabel> labels,
                                              TrackIdCounters& counters);

// How one file is segmented; segment_tracks when empty, a stand-in in the
// tests. The observer hears counts of segments processed.
using TrackSegmenter = std::function<TrackSegmentationOutcome(
    std::span<const FlightPoint>, const TrackSegmentationParams&, const ScanProgress&)>;

// The command's segmentation of one file: a first pass with `progress`,
// then, when a positive step left fewer than 80 % of the points classified,
// passes at twice and four times the step; a pass is adopted only when it
// classifies more points. An adopted wider step is logged.
TrackSegmentationOutcome segment_with_escalation(std::uint32_t file_idx,
                                                 std::span<const FlightPoint> points,
                                                 const TrackSegmentationParams& params,
                                                 const TrackSegmenter& segmenter,
                                                 const ScanProgress& progress);

// One file's segmentation, with the line a wider adopted step logs when the
// file's turn comes.
struct FileSegmentation {
  TrackSegmentationOutcome outcome;
  std::optional<std::string> note;
};

// segment_with_escalation, its log line kept for the file's turn. Once a
// stop is requested through `stop` the answer means nothing.
FileSegmentation escalate_file(std::uint32_t file_idx, std::span<const FlightPoint> points,
                               const TrackSegmentationParams& params, const TrackSegmenter& segmenter,
                               const ScanProgress& progress, std::stop_token stop = {});

// One pass of `segmenter`, or of segment_tracks when it is empty.
TrackSegmentationOutcome segment_once(const TrackSegmenter& segmenter, std::span<const FlightPoint> points,
                                      const TrackSegmentationParams& params, const ScanProgress& progress);

std::uint32_t classified_count(std::span<const TrackLabel> labels);

}  // namespace korv
