#include "algorithms/track_segmentation/scan_lines.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <numbers>

#include "algorithms/track_segmentation/pattern_index.hpp"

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

// The bound of every pattern's heading tolerance: twice its greatest spread.
double heading_reach(const TrackSegmentationParams& params) {
  return DeviationTracker{}.factor * (params.heading_max_deviation_deg * kPi / 180.0);
}

// The sine and cosine of a pattern's heading mean when they were last
// worked out.
struct HeadingTrig {
  double mean = 0.0;
  double sin = 0.0;
  double cos = 0.0;
  bool known = false;
};

// Whether the phase test of a pattern whose heading just took the segment
// must refuse it, judged from the sine and cosine of an earlier mean: the
// offset moves by at most the change of the mean times |dx| + |dy|, and the
// margin holds the rounding of both ways of working it out. False when in
// doubt, and for the second line, which opens without a phase test.
bool phase_refuses_surely(const TrackPattern& pattern, const HeadingTrig& trig,
                          const PlaneSegment& geometry, bool same_line) {
  const DeviationTracker& phase = pattern.phase;
  if (!trig.known || phase.weight == 0.0) return false;
  const std::size_t n = pattern.scan_lines.size();
  double expected = 0.0;
  if (same_line) {
    if (n >= 2) {
      if (!pattern.period) return false;
      expected = static_cast<double>(n - 1) * *pattern.period;
    }
  } else {
    if (!pattern.period) return false;
    expected = static_cast<double>(n) * *pattern.period;
  }
  const double dx = geometry.middle.x - pattern.origin.x;
  const double dy = geometry.middle.y - pattern.origin.y;
  const double reach = std::abs(dx) + std::abs(dy);
  const double offset = trig.sin * dx - trig.cos * dy;
  const double margin = std::abs(pattern.heading.mean - trig.mean) * reach +
                        1e-9 * (1.0 + reach + std::abs(expected) + std::abs(phase.mean));
  return std::abs(offset - expected - phase.mean) > phase.tolerance() + margin;
}

bool offer_segment_with(TrackPattern& pattern, std::span<const PlanePoint> points,
                        const TrackSegmentationParams& params, std::size_t segment,
                        const PlaneSegment& geometry, HeadingTrig* trig);

}  // namespace

bool DeviationTracker::accept(double x, double w) {
  const double delta = x - mean;
  if (weight == 0.0) {
    first = x;
  } else {
    const double bound = tolerance();
    if (std::abs(delta) > bound) return false;
    if (std::abs(mean + delta * w / (weight + w) - first) > bound) return false;
  }
  const double old_weight = weight;
  weight = old_weight + w;
  mean = mean + delta * w / (old_weight + w);
  m2 = m2 + (x - mean) * delta * w;
  return true;
}

double DeviationTracker::tolerance() const {
  double spread = std::sqrt(std::abs(m2) / weight);
  if (min && *min > spread) spread = *min;
  if (max && *max < spread) spread = *max;
  return spread * factor;
}

double angle_near(double v, double r) {
  for (int shifts = 0; shifts < 32 && std::abs(v - r) > kPi; ++shifts) {
    v = v - r > 0.0 ? v - kTurn : v + kTurn;
  }
  return v;
}

bool tried_before(const TrackPattern& a, const TrackPattern& b) {
  return ranked_before(rank_of(a), rank_of(b));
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
  return offer_segment_with(pattern, points, params, segment, geometry, nullptr);
}

namespace {

bool offer_segment_with(TrackPattern& pattern, std::span<const PlanePoint> points,
                        const TrackSegmentationParams& params, std::size_t segment,
                        const PlaneSegment& geometry, HeadingTrig* trig) {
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

  const std::size_t n = pattern.scan_lines.size();
  const bool current_reversed = (n - 1) % 2 == 1;
  if (trig != nullptr &&
      phase_refuses_surely(pattern, *trig, geometry, reversed == current_reversed)) {
    return false;
  }
  const double sin_mu = std::sin(pattern.heading.mean);
  const double cos_mu = std::cos(pattern.heading.mean);
  if (trig != nullptr) *trig = {pattern.heading.mean, sin_mu, cos_mu, true};
  // Positive to the right of the heading direction.
  const double offset = sin_mu * (geometry.middle.x - pattern.origin.x) -
                        cos_mu * (geometry.middle.y - pattern.origin.y);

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

}  // namespace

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

  // Each segment is tried on the patterns in priority order, from the first
  // segment that meets two of them on. A refusal moves only tracker
  // statistics, which the priority does not read, so only the pattern that
  // took the last segment (or the one it opened) is filed anew before the
  // next; the list itself is put in that order once, at the end, with that
  // last pattern where it stood when it took its segment.
  PatternIndex index(heading_reach(state.params));
  for (std::size_t position = 0; position < patterns.size(); ++position) {
    index.file(static_cast<std::uint32_t>(position), patterns[position]);
  }
  std::vector<HeadingTrig> trigs(patterns.size());
  bool ordered = false;
  std::optional<std::uint32_t> changed;
  bool opened = false;
  for (std::size_t segment = 0; segment < segments; ++segment) {
    if (const auto geometry = plane_segment(state.points, segment)) {
      if (patterns.size() >= 2) ordered = true;
      if (changed) index.file(*changed, patterns[*changed]);
      changed = index.offer(geometry->heading, [&](std::uint32_t position) {
        return offer_segment_with(patterns[position], state.points, state.params, segment,
                                  *geometry, &trigs[position]);
      });
      for (const std::uint32_t position : index.refused()) index.file(position, patterns[position]);
      opened = !changed;
      if (opened) {
        open_pattern(state, segment, *geometry);
        trigs.emplace_back();
        changed = static_cast<std::uint32_t>(patterns.size() - 1);
      }
    }
    if ((segment + 1) % step == 0) report(progress, segment + 1);
  }
  if (ordered) {
    std::vector<std::uint32_t> order = index.order();
    if (opened) order.push_back(*changed);
    std::vector<TrackPattern> ranked;
    ranked.reserve(patterns.size());
    for (const std::uint32_t position : order) ranked.push_back(std::move(patterns[position]));
    patterns = std::move(ranked);
  }
  report(progress, segments);
}

}  // namespace korv
