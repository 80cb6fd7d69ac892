#pragma once

// Scan-line detection: one flight's kept points are walked segment by
// segment and grown into candidate patterns of parallel, evenly spaced scan
// lines flown in alternating directions.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <optional>
#include <span>
#include <vector>

#include "algorithms/plane_point.hpp"
#include "algorithms/track_segmentation/track_labels.hpp"

namespace korv {

// A length-weighted running mean and spread of one quantity; a sample is
// accepted within `factor` times the spread, bounded by `min` and `max`.
struct DeviationTracker {
  std::optional<double> min;
  std::optional<double> max;
  double mean = 0.0;
  double first = 0.0;  // the sample accepted while the weight was zero
  double weight = 0.0;
  double m2 = 0.0;  // weighted sum of squared deviations
  double factor = 2.0;

  // Tests sample `x` of weight `w` and, when it passes, adds it at once.
  // The update stands even when the caller then refuses the segment.
  bool accept(double x, double w);
  // How far the next sample may lie from the mean while the weight is not
  // zero; not a number lets every sample through.
  double tolerance() const;

  friend bool operator==(const DeviationTracker&, const DeviationTracker&) = default;
};

// Segments `start` to `end`, both included.
struct ScanRun {
  std::size_t start = 0;
  std::size_t end = 0;
  double length = 0.0;

  friend bool operator==(const ScanRun&, const ScanRun&) = default;
};

struct ScanLine {
  std::optional<std::size_t> first_segment;
  std::optional<std::size_t> last_segment;
  // Cross-track offset of the line from its pattern's origin.
  std::optional<double> mean_offset;
  std::vector<ScanRun> runs;
  double length = 0.0;
  std::uint32_t segment_count = 0;

  friend bool operator==(const ScanLine&, const ScanLine&) = default;
};

// Even lines run along the heading mean, odd lines against it; line j is
// expected at j times the period across the track.
struct TrackPattern {
  // Signed line spacing, set once the second line opens.
  std::optional<double> period;
  DeviationTracker heading;  // radians
  DeviationTracker phase;    // metres
  std::vector<ScanLine> scan_lines;
  std::uint64_t id = 0;
  double total_length = 0.0;
  PlanePoint origin;
  // Along-track position reached on the current scan line.
  double last_along = 0.0;
  bool selected = false;
  bool merged = false;

  friend bool operator==(const TrackPattern&, const TrackPattern&) = default;
};

// A run of an absorbed pattern, free to fill a gap of a reported one.
struct FreeRun {
  bool claimed = false;
  std::size_t start = 0;
  std::size_t end = 0;
  double length = 0.0;

  friend bool operator==(const FreeRun&, const FreeRun&) = default;
};

// Built by the caller, filled by detect_scan_lines and consumed by
// build_track_segments.
struct TrackDetectionState {
  std::vector<PlanePoint> points;  // the kept points, in flight order
  TrackSegmentationParams params;
  std::vector<TrackPattern> patterns;
  std::vector<FreeRun> free_runs;
  std::uint64_t next_pattern_id = 0;
};

// Called with the number of segments processed so far.
using ScanProgress = std::function<void(std::size_t)>;

// How many heading tests detection makes at once: 0 (the default) for the
// widest this machine has, or 8, 4 or 2 for the tests of each form; a width
// the machine lacks falls back to the widest it has. Every width gives the
// same numbers.
void pin_heading_lanes(int width);
bool heading_lanes_supported(int width);

// Fills the state's pattern list. `progress` (which may be empty) hears 0
// first, then i + 1 after segment i whenever i + 1 is a multiple of
// max(1, segments / 256), then the number of segments. A stop requested
// through `stop` is seen at those same points and ends detection there,
// with the list as far as it got.
void detect_scan_lines(TrackDetectionState& state, const ScanProgress& progress, std::stop_token stop = {});

// Appends segment `segment` of `length` metres and cross-track `offset` to
// the pattern's last scan line.
void extend_scan_line(TrackPattern& pattern, std::size_t segment, double length, double offset);

// `v` shifted by whole turns toward `r` until they lie within half a turn,
// at most 32 shifts.
double angle_near(double v, double r);

// Whether `a` is tried before `b`: while both have at most two lines the
// longer first, then more lines, then longer, then the higher id.
bool tried_before(const TrackPattern& a, const TrackPattern& b);

// The pieces of detection, also driven one by one by the plain reference
// form in the tests.

// Segment k runs from kept point k (a) to kept point k + 1 (b).
struct PlaneSegment {
  PlanePoint a;
  PlanePoint b;
  PlanePoint middle;
  double heading = 0.0;  // radians counter-clockwise from east, in [0, 2π]
  double length = 0.0;
};

// Empty when the segment's length is zero, infinite or not a number: such
// a segment joins no pattern.
std::optional<PlaneSegment> plane_segment(std::span<const PlanePoint> points, std::size_t segment);

// Tries `pattern` with the segment; true when the pattern took it. A refusal
// may still have moved the pattern's trackers.
bool offer_segment(TrackPattern& pattern, std::span<const PlanePoint> points,
                   const TrackSegmentationParams& params, std::size_t segment,
                   const PlaneSegment& geometry);

// Appends a new pattern made of the segment alone.
void open_pattern(TrackDetectionState& state, std::size_t segment, const PlaneSegment& geometry);

}  // namespace korv
