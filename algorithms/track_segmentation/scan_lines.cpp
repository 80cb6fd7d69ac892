#include "algorithms/track_segmentation/scan_lines.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <numbers>

namespace korv {
namespace {

constexpr double kPi = std::numbers::pi;
constexpr double kTurn = 2.0 * std::numbers::pi;

double into_turn(double angle) {
  if (!std::isfinite(angle)) return angle;
  while (angle > kTurn) angle -= kTurn;
  while (angle < 0.0) angle += kTurn;
  return angle;
}

double along(const PlanePoint& p, const PlanePoint& origin, double ux, double uy) {
  return (p.x - origin.x) * ux + (p.y - origin.y) * uy;
}

// The second line sets the origin on line 0 and the period from the
// segment that opens it; no phase test is made.
void open_second_line(TrackPattern& pattern, std::span<const PlanePoint> points,
                      const PlaneSegment& geometry, double sin_mu, double cos_mu) {
  ScanLine& line0 = pattern.scan_lines.front();
  assert(line0.first_segment && line0.last_segment && *line0.first_segment < points.size() &&
         *line0.last_segment < points.size());
  const PlanePoint& from = points[*line0.first_segment];
  const PlanePoint& to = points[*line0.last_segment];
  pattern.origin = {(from.x + to.x) / 2.0, (from.y + to.y) / 2.0};

  double sum = 0.0;
  std::size_t covered = 0;
  for (const ScanRun& run : line0.runs) {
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

void report(const ScanProgress& progress, std::size_t count) {
  if (progress) progress(count);
}

// Moves the pattern at `position` to its place in an otherwise ordered list.
void reposition(std::vector<TrackPattern>& patterns, std::size_t position) {
  const auto moving = patterns.begin() + static_cast<std::ptrdiff_t>(position);
  if (position > 0 && tried_before(*moving, *(moving - 1))) {
    const auto place = std::partition_point(
        patterns.begin(), moving,
        [&](const TrackPattern& other) { return tried_before(other, *moving); });
    std::rotate(place, moving, moving + 1);
  } else if (position + 1 < patterns.size() && tried_before(*(moving + 1), *moving)) {
    const auto place = std::partition_point(
        moving + 1, patterns.end(),
        [&](const TrackPattern& other) { return tried_before(other, *moving); });
    std::rotate(moving, moving + 1, place);
  }
}

}  // namespace

bool DeviationTracker::accept(double x, double w) {
  const double delta = x - mean;
  if (weight == 0.0) {
    first = x;
  } else {
    double spread = std::sqrt(std::abs(m2) / weight);
    if (min && *min > spread) spread = *min;
    if (max && *max < spread) spread = *max;
    const double tolerance = spread * factor;
    if (std::abs(delta) > tolerance) return false;
    if (std::abs(mean + delta * w / (weight + w) - first) > tolerance) return false;
  }
  const double old_weight = weight;
  weight = old_weight + w;
  mean = mean + delta * w / (old_weight + w);
  m2 = m2 + (x - mean) * delta * w;
  return true;
}

double angle_near(double v, double r) {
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
  return a.id > b.id;
}

void extend_scan_line(TrackPattern& pattern, std::size_t segment, double length, double offset) {
  pattern.total_length += length;
  ScanLine& line = pattern.scan_lines.back();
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
  line.mean_offset = line.mean_offset
                         ? *line.mean_offset + (offset - *line.mean_offset) /
                                                   static_cast<double>(line.segment_count)
                         : offset;
}

std::optional<PlaneSegment> plane_segment(std::span<const PlanePoint> points, std::size_t segment) {
  PlaneSegment geometry;
  geometry.a = points[segment];
  geometry.b = points[segment + 1];
  const double dx = geometry.b.x - geometry.a.x;
  const double dy = geometry.b.y - geometry.a.y;
  geometry.length = std::sqrt(dx * dx + dy * dy);
  if (geometry.length == 0.0 || !std::isfinite(geometry.length)) return std::nullopt;
  geometry.heading = std::atan2(dy, dx);
  if (geometry.heading < 0.0) geometry.heading += kTurn;
  geometry.heading = into_turn(geometry.heading);
  geometry.middle = {(geometry.a.x + geometry.b.x) / 2.0, (geometry.a.y + geometry.b.y) / 2.0};
  return geometry;
}

bool offer_segment(TrackPattern& pattern, std::span<const PlanePoint> points,
                   const TrackSegmentationParams& params, std::size_t segment,
                   const PlaneSegment& geometry) {
  assert(!pattern.scan_lines.empty());
  // Headings are compared on the pattern's axis: a segment flown against
  // the heading mean is folded onto it.
  const double mu = pattern.heading.mean;
  const double forward = angle_near(geometry.heading, mu);
  const double mu_back = into_turn(mu + kPi);
  const double backward = angle_near(geometry.heading, mu_back);
  const bool reversed = std::abs(backward - mu_back) < std::abs(forward - mu);
  const double sample = reversed ? angle_near(geometry.heading - kPi, mu) : forward;
  if (!pattern.heading.accept(sample, geometry.length)) return false;

  const double sin_mu = std::sin(pattern.heading.mean);
  const double cos_mu = std::cos(pattern.heading.mean);
  // Positive to the right of the heading direction.
  const double offset = sin_mu * (geometry.middle.x - pattern.origin.x) -
                        cos_mu * (geometry.middle.y - pattern.origin.y);
  const std::size_t n = pattern.scan_lines.size();
  const bool current_reversed = (n - 1) % 2 == 1;

  if (reversed == current_reversed) {
    assert(n < 2 || pattern.period);
    const double expected = n >= 2 ? static_cast<double>(n - 1) * *pattern.period : 0.0;
    if (!pattern.phase.accept(offset - expected, geometry.length)) return false;
    const double ux = current_reversed ? -cos_mu : cos_mu;
    const double uy = current_reversed ? -sin_mu : sin_mu;
    if (along(geometry.a, pattern.origin, ux, uy) <
        pattern.last_along - params.offset_max_overlap_m) {
      return false;
    }
    pattern.last_along = along(geometry.b, pattern.origin, ux, uy);
  } else {
    if (!pattern.period) {
      open_second_line(pattern, points, geometry, sin_mu, cos_mu);
    } else if (!open_later_line(pattern, n, offset, geometry.length)) {
      return false;
    }
    // The phase restarts on the new line; m2 keeps what the test above added.
    pattern.phase.mean = 0.0;
    pattern.phase.first = 0.0;
    pattern.phase.weight = pattern.scan_lines[n - 1].length;
    pattern.scan_lines.emplace_back();
    const double ux = reversed ? -cos_mu : cos_mu;
    const double uy = reversed ? -sin_mu : sin_mu;
    pattern.last_along = along(geometry.b, pattern.origin, ux, uy);
  }
  // The offset was measured before the second line moved the origin.
  extend_scan_line(pattern, segment, geometry.length, offset);
  return true;
}

void open_pattern(TrackDetectionState& state, std::size_t segment, const PlaneSegment& geometry) {
  const TrackSegmentationParams& params = state.params;
  TrackPattern pattern;
  pattern.id = state.next_pattern_id++;
  pattern.heading.min = params.heading_min_deviation_deg * kPi / 180.0;
  pattern.heading.max = params.heading_max_deviation_deg * kPi / 180.0;
  pattern.heading.mean = geometry.heading;
  pattern.heading.first = geometry.heading;
  pattern.heading.weight = geometry.length;
  pattern.phase.min = params.phase_min_deviation_m;
  pattern.phase.max = params.phase_max_deviation_m;
  pattern.phase.weight = geometry.length;
  pattern.scan_lines.emplace_back();
  pattern.origin = geometry.middle;
  pattern.last_along =
      along(geometry.b, geometry.middle, std::cos(geometry.heading), std::sin(geometry.heading));
  extend_scan_line(pattern, segment, geometry.length, 0.0);
  state.patterns.push_back(std::move(pattern));
}

void detect_scan_lines(TrackDetectionState& state, const ScanProgress& progress) {
  std::vector<TrackPattern>& patterns = state.patterns;
  const std::size_t segments = state.points.size() < 2 ? 0 : state.points.size() - 1;
  const std::size_t step = std::max<std::size_t>(1, segments / 256);
  report(progress, 0);

  // A refusal moves only tracker statistics, which the priority does not
  // read, so between two segments only the pattern that took the last one
  // (or the one it opened) can be out of place. The list is ordered in full
  // once, then that one pattern is moved into place before each segment.
  bool ordered = false;
  std::optional<std::size_t> changed;
  for (std::size_t segment = 0; segment < segments; ++segment) {
    if (const auto geometry = plane_segment(state.points, segment)) {
      if (patterns.size() >= 2) {
        if (!ordered) {
          std::stable_sort(patterns.begin(), patterns.end(), tried_before);
          ordered = true;
        } else if (changed) {
          reposition(patterns, *changed);
        }
      }
      changed.reset();
      for (std::size_t position = 0; position < patterns.size(); ++position) {
        if (offer_segment(patterns[position], state.points, state.params, segment, *geometry)) {
          changed = position;
          break;
        }
      }
      if (!changed) {
        open_pattern(state, segment, *geometry);
        changed = patterns.size() - 1;
      }
    }
    if ((segment + 1) % step == 0) report(progress, segment + 1);
  }
  report(progress, segments);
}

}  // namespace korv
