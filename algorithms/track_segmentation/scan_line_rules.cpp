// Trials one pattern at a time with the steps of scan_line_rules.hpp: a
// segment offered to a pattern, a pattern or a line opened, and the public
// tracker. This is the plain rule: detect_scan_lines must leave the state as
// offering each segment to every pattern in tried_before order would.

#include "algorithms/track_segmentation/scan_line_rules.hpp"

#include <cassert>
#include <cmath>
#include <cstddef>
#include <limits>
#include <optional>
#include <span>
#include <utility>

namespace korv {
namespace scan_detail {
namespace {

// The second line sets the origin on line 0 and the period from the
// segment that opens it; no phase test is made.
void open_second_line(TrackPattern& pattern, std::span<const PlanePoint> points,
                      const PlaneSegment& geometry, double sin_mu, double cos_mu) {
  ScanLine& line0 = pattern.scan_lines.front();
  assert(line0.first_segment && line0.last_segment && *line0.first_segment < points.size() &&
         *line0.last_segment < points.size());
  const PlanePoint& from = points[*line0.first_segment];
  const PlanePoint& to = points[*line0.last_segment];
  // A provisional origin, halfway between the start points of the line's first and last segments;
  // the offsets below are measured from it before it is moved.
  pattern.origin = {(from.x + to.x) / 2.0, (from.y + to.y) / 2.0};

  double sum = 0.0;
  std::size_t covered = 0;
  for (const ScanRun& run : line0.runs) {
    // Runs include their end, and each segment counts once by its start point, whatever its
    // length.
    for (std::size_t k = run.start; k <= run.end; ++k) {
      sum += sin_mu * (points[k].x - pattern.origin.x) - cos_mu * (points[k].y - pattern.origin.y);
      ++covered;
    }
  }
  double mean_offset = line0.mean_offset.value_or(0.0);
  if (covered > 0) {
    mean_offset = sum / static_cast<double>(covered);
    line0.mean_offset = mean_offset;
  }
  pattern.origin.x = pattern.origin.x + mean_offset * sin_mu;
  pattern.origin.y = pattern.origin.y + mean_offset * -cos_mu;

  // The period keeps its sign: positive when the second line lies to the right of the heading
  // mean. The spread bounds take its size, so a period of -20 gives 5 and 7.
  const double period = sin_mu * (geometry.middle.x - pattern.origin.x) -
                        cos_mu * (geometry.middle.y - pattern.origin.y);
  pattern.period = period;
  pattern.phase.min = 0.25 * std::abs(period);
  pattern.phase.max = 0.35 * std::abs(period);
}

// Opens line n of a pattern whose period is known; false when the phase
// test refuses the segment.
bool open_later_line(TrackPattern& pattern, std::size_t n, double offset, double weight) {
  assert(pattern.period);
  // Line n is expected n periods from the origin: with a period of 20 and n = 2, an offset of 43
  // is tested as 3. A refusal here leaves both the tracker and the period as they were.
  if (!pattern.phase.accept(offset - static_cast<double>(n) * *pattern.period, weight)) {
    return false;
  }
  const double period =
      pattern.scan_lines[n - 1].mean_offset.value_or(0.0) / static_cast<double>(n - 1);
  pattern.period = period;
  pattern.phase.min = 0.125 * std::abs(period);
  pattern.phase.max = 0.25 * std::abs(period);
  return true;
}

}  // namespace

bool after_heading(TrackPattern& pattern, std::span<const PlanePoint> points,
                   const TrackSegmentationParams& params, std::size_t segment,
                   const PlaneSegment& geometry, bool reversed, double sin_mu, double cos_mu) {
  // Positive to the right of the heading direction.
  const double offset = sin_mu * (geometry.middle.x - pattern.origin.x) -
                        cos_mu * (geometry.middle.y - pattern.origin.y);
  const std::size_t n = pattern.scan_lines.size();
  // Lines alternate in direction: even-numbered ones run with the heading mean, odd ones against
  // it. A segment in the current line's direction can only extend that line, and one against it
  // can only open the next.
  const bool current_reversed = (n - 1) % 2 == 1;

  if (reversed == current_reversed) {
    assert(n < 2 || pattern.period);
    const double expected = n >= 2 ? static_cast<double>(n - 1) * *pattern.period : 0.0;
    if (!pattern.phase.accept(offset - expected, geometry.length)) return false;
    // The unit vector points the way the line is flown, so distances along it grow with flight on
    // reversed lines too.
    const double ux = current_reversed ? -cos_mu : cos_mu;
    const double uy = current_reversed ? -sin_mu : sin_mu;
    if (along(geometry.a, pattern.origin, ux, uy) <
        pattern.last_along - params.offset_max_overlap_m) {
      // The segment starts too far behind the line's last end: with that end at 100 and an overlap
      // of 5, a start at 94 is refused and one at 95 is not. The phase tracker has already taken
      // the sample and keeps it.
      return false;
    }
    pattern.last_along = along(geometry.b, pattern.origin, ux, uy);
  } else {
    // Without a period this is the pattern's first turn, which cannot be refused; later turns must
    // pass the phase test before any line is added.
    if (!pattern.period) {
      open_second_line(pattern, points, geometry, sin_mu, cos_mu);
    } else if (!open_later_line(pattern, n, offset, geometry.length)) {
      return false;
    }
    // The phase restarts on the new line; m2 keeps what the test above added.
    pattern.phase.mean = 0.0;
    pattern.phase.first = 0.0;
    // A weight above zero makes the next sample face the test against the zero mean, where an
    // empty tracker would accept any value. The finished line's length sets how firmly that zero
    // holds.
    pattern.phase.weight = pattern.scan_lines[n - 1].length;
    pattern.scan_lines.emplace_back();
    const double ux = reversed ? -cos_mu : cos_mu;
    const double uy = reversed ? -sin_mu : sin_mu;
    // Measured after open_second_line may have moved the origin, so that later overlap tests
    // compare distances from the same point.
    pattern.last_along = along(geometry.b, pattern.origin, ux, uy);
  }
  // The offset was measured before the second line moved the origin.
  extend_scan_line(pattern, segment, geometry.length, offset);
  return true;
}

}  // namespace scan_detail

using scan_detail::after_heading;
using scan_detail::along;
using scan_detail::fold_heading;
using scan_detail::FoldedHeading;
using scan_detail::into_turn;
using scan_detail::kPi;
using scan_detail::kTurn;
using scan_detail::spread_tolerance;
using scan_detail::test_and_add;

bool DeviationTracker::accept(double x, double w) {
  // The tolerance comes from the samples taken so far, not the new one, and is skipped at weight
  // zero, where it would divide by zero. A passing sample must lie within it of the mean, and the
  // shifted mean within it of the first sample, which bounds slow drift.
  return test_and_add(mean, first, weight, m2, weight == 0.0 ? 0.0 : tolerance(), x, w);
}

double DeviationTracker::tolerance() const {
  constexpr double kInfinity = std::numeric_limits<double>::infinity();
  // An absent bound becomes an infinity that never clamps. With m2 of 40 and a weight of 10 the
  // spread is 2; a minimum of 5 raises it to 5 before the factor is applied.
  return spread_tolerance(m2, weight, min.value_or(-kInfinity), max.value_or(kInfinity), factor);
}

double angle_near(double v, double r) {
  // Moves v by whole turns until it is within half a turn of r: 6.2 near 0.1 becomes about -0.083.
  // The cap ends the loop for infinite or very distant values.
  for (int shifts = 0; shifts < 32 && std::abs(v - r) > kPi; ++shifts) {
    v = v - r > 0.0 ? v - kTurn : v + kTurn;
  }
  return v;
}

bool tried_before(const TrackPattern& a, const TrackPattern& b) {
  const std::size_t lines_a = a.scan_lines.size();
  const std::size_t lines_b = b.scan_lines.size();
  if (lines_a <= 2 && lines_b <= 2 && a.total_length != b.total_length) {
    return a.total_length > b.total_length;
  }
  if (lines_a != lines_b) return lines_a > lines_b;
  if (a.total_length != b.total_length) return a.total_length > b.total_length;
  // On a full tie the higher id, that of the pattern opened later, goes first. ranked_before
  // states this same order on PatternRank, so the two must change together.
  return a.id > b.id;
}

void extend_scan_line(TrackPattern& pattern, std::size_t segment, double length, double offset) {
  pattern.total_length += length;
  ScanLine& line = pattern.scan_lines.back();
  // Consecutive segment numbers share a run and a gap starts a new one: 4, 5, 8 give the runs 4-5
  // and 8-8. The test reads last_segment before it is overwritten below.
  if (line.last_segment && segment == *line.last_segment + 1) {
    assert(!line.runs.empty());
    line.runs.back().end = segment;
    line.runs.back().length += length;
  } else {
    line.runs.push_back({segment, segment, length});
  }
  if (!line.first_segment) line.first_segment = segment;
  line.last_segment = segment;
  line.length += length;
  line.segment_count += 1;
  // A running mean in which each segment counts equally, using the count already raised above: a
  // mean of 2 over one segment, then an offset of 4, gives 2 + 2 / 2 = 3.
  line.mean_offset = line.mean_offset
                         ? *line.mean_offset + (offset - *line.mean_offset) /
                                                   static_cast<double>(line.segment_count)
                         : offset;
}

std::optional<PlaneSegment> plane_segment(std::span<const PlanePoint> points, std::size_t segment) {
  PlaneSegment geometry;
  geometry.a = points[segment];
  // The caller must keep segment + 1 within the points; nothing here checks it.
  geometry.b = points[segment + 1];
  const double dx = geometry.b.x - geometry.a.x;
  const double dy = geometry.b.y - geometry.a.y;
  geometry.length = std::sqrt(dx * dx + dy * dy);
  // A zero length has no direction and would add no weight to the trackers; NaN coordinates or an
  // overflowing square also end here.
  if (geometry.length == 0.0 || !std::isfinite(geometry.length)) return std::nullopt;
  geometry.heading = std::atan2(dy, dx);
  // atan2 answers within half a turn of zero, so a segment pointing down the y axis goes from -π/2
  // to 3π/2.
  if (geometry.heading < 0.0) geometry.heading += kTurn;
  geometry.heading = into_turn(geometry.heading);
  geometry.middle = {(geometry.a.x + geometry.b.x) / 2.0, (geometry.a.y + geometry.b.y) / 2.0};
  return geometry;
}

bool offer_segment(TrackPattern& pattern, std::span<const PlanePoint> points,
                   const TrackSegmentationParams& params, std::size_t segment,
                   const PlaneSegment& geometry) {
  assert(!pattern.scan_lines.empty());
  // Headings are compared on the pattern's axis.
  const FoldedHeading folded = fold_heading(geometry.heading, pattern.heading.mean);
  // The order matters: accept moves the heading mean, and the sine and cosine are then taken from
  // the moved mean. If a later test refuses the segment, the heading tracker keeps the update.
  return pattern.heading.accept(folded.sample, geometry.length) &&
         after_heading(pattern, points, params, segment, geometry, folded.reversed, std::sin(pattern.heading.mean),
                       std::cos(pattern.heading.mean));
}

void open_pattern(TrackDetectionState& state, std::size_t segment, const PlaneSegment& geometry) {
  const TrackSegmentationParams& params = state.params;
  TrackPattern pattern;
  pattern.id = state.next_pattern_id++;
  pattern.heading.min = params.heading_min_deviation_deg * kPi / 180.0;
  pattern.heading.max = params.heading_max_deviation_deg * kPi / 180.0;
  // The tracker is filled in directly, as if it had accepted this first heading, so the second
  // segment is already tested against it.
  pattern.heading.mean = geometry.heading;
  pattern.heading.first = geometry.heading;
  pattern.heading.weight = geometry.length;
  pattern.phase.min = params.phase_min_deviation_m;
  pattern.phase.max = params.phase_max_deviation_m;
  pattern.phase.weight = geometry.length;
  pattern.scan_lines.emplace_back();
  // With the origin at the segment's middle its own offset is 0, as passed to extend_scan_line
  // below, and its end lies half its length along: 5 for a length of 10.
  pattern.origin = geometry.middle;
  pattern.last_along =
      along(geometry.b, geometry.middle, std::cos(geometry.heading), std::sin(geometry.heading));
  extend_scan_line(pattern, segment, geometry.length, 0.0);
  // Detection::add looks for the new pattern at the end of the list. Growing the list may move the
  // patterns, so references to them do not outlive this call.
  state.patterns.push_back(std::move(pattern));
}

}  // namespace korv
