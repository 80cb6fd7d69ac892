#include "algorithms/track_segmentation/scan_lines.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cassert>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <numeric>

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

// Each pattern's heading test as a pre-filter, kept in the order of trial:
// the axis of the heading mean folded into [0, π) and the tolerance, rounded
// outward by far more than the float and angle_near rounding, so a segment
// whose heading lies further from the axis is one the heading test refuses.
// Such a pattern is skipped, which is exact: offer_segment changes nothing
// before its heading test refuses. The arrays are padded to whole blocks
// with gates that pass nothing.
class HeadingGates {
 public:
  static constexpr std::size_t kBlock = 64;

  void reset(const std::vector<TrackPattern>& patterns, std::span<const std::size_t> order) {
    axis_.assign(padded(order.size()), 0.0f);
    tolerance_.assign(axis_.size(), kShut);
    for (std::size_t position = 0; position < order.size(); ++position) {
      set(position, patterns[order[position]].heading);
    }
  }

  void push(std::size_t position, const DeviationTracker& heading) {
    if (position >= axis_.size()) {
      axis_.resize(axis_.size() + kBlock, 0.0f);
      tolerance_.resize(axis_.size(), kShut);
    }
    set(position, heading);
  }

  void set(std::size_t position, const DeviationTracker& heading) {
    const float tolerance = gate_tolerance(heading);
    // An open gate needs an axis that is a number: a NaN distance passes nothing.
    axis_[position] = tolerance == kOpen ? 0.0f : folded(heading.mean);
    tolerance_[position] = tolerance;
  }

  void rotate(std::size_t first, std::size_t middle, std::size_t last) {
    std::rotate(axis_.begin() + static_cast<std::ptrdiff_t>(first),
                axis_.begin() + static_cast<std::ptrdiff_t>(middle),
                axis_.begin() + static_cast<std::ptrdiff_t>(last));
    std::rotate(tolerance_.begin() + static_cast<std::ptrdiff_t>(first),
                tolerance_.begin() + static_cast<std::ptrdiff_t>(middle),
                tolerance_.begin() + static_cast<std::ptrdiff_t>(last));
  }

  // One byte per gate of the block at `block`: 1 where a segment of folded
  // heading `heading` may pass the pattern's heading test.
  void open_in_block(std::size_t block, float heading,
                     std::array<std::uint8_t, kBlock>& open) const {
    const float* axis = axis_.data() + block;
    const float* tolerance = tolerance_.data() + block;
    for (std::size_t k = 0; k < kBlock; ++k) {
      const float distance = std::abs(axis[k] - heading);
      open[k] = static_cast<std::uint8_t>((distance <= tolerance[k]) |
                                          (kPiFloat - distance <= tolerance[k]));
    }
  }

  static float folded(double angle) {
    double axis = std::fmod(angle, kPi);
    if (axis < 0.0) axis += kPi;
    return static_cast<float>(axis);
  }

 private:
  static constexpr float kPiFloat = static_cast<float>(kPi);
  static constexpr float kShut = -std::numeric_limits<float>::infinity();
  static constexpr float kOpen = std::numeric_limits<float>::infinity();
  static constexpr double kMargin = 1e-5;
  // Within this, angle_near's 32 shifts bring any heading in [0, 2π] to the
  // mean, so the heading test's distance is the distance to the axis.
  static constexpr double kMeanBound = 64.0;

  static std::size_t padded(std::size_t count) { return (count + kBlock - 1) / kBlock * kBlock; }

  // Open where the test is not a plain distance check: NaN comparisons
  // let samples through, and a first sample is always taken.
  static float gate_tolerance(const DeviationTracker& heading) {
    const bool ordinary = std::abs(heading.mean) <= kMeanBound && heading.weight > 0.0 &&
                          std::isfinite(heading.weight) && std::isfinite(heading.m2) &&
                          std::isfinite(heading.factor) &&
                          (!heading.min || std::isfinite(*heading.min)) &&
                          (!heading.max || std::isfinite(*heading.max));
    if (!ordinary) return kOpen;
    const double tolerance = heading.tolerance();
    if (!(tolerance < kPi)) return kOpen;
    // Rounding to float loses at most 2.4e-7 here, well inside the margin.
    return static_cast<float>(tolerance + kMargin);
  }

  std::vector<float> axis_;
  std::vector<float> tolerance_;
};

// The position of the lowest set byte of a word of 0/1 bytes.
std::size_t lowest_byte(std::uint64_t word) {
  if constexpr (std::endian::native == std::endian::little) {
    return static_cast<std::size_t>(std::countr_zero(word)) / 8;
  } else {
    return static_cast<std::size_t>(std::countl_zero(word)) / 8;
  }
}

// offer_segment in two steps: the heading test, which gives whether the
// segment runs against the heading mean when it passes, and the rest.
std::optional<bool> heading_step(TrackPattern& pattern, const PlaneSegment& geometry);
bool after_heading(TrackPattern& pattern, std::span<const PlanePoint> points,
                   const TrackSegmentationParams& params, std::size_t segment,
                   const PlaneSegment& geometry, bool reversed);

// After the heading test has passed, a segment that continues the current
// line is refused by the phase test unless its cross-track offset lies near
// the line. The offset is bounded without a sine and cosine of the new
// heading mean: with those of an earlier mean, kept per pattern, it moves by
// at most the change of mean times the distance (|sin a - sin b| <= |a - b|,
// likewise cosine), plus a margin far above the rounding. A sure refusal
// changes nothing, so what the phase test would refuse is refused here.
class CrossTrackBounds {
 public:
  void reset(const std::vector<TrackPattern>& patterns) {
    axes_.clear();
    for (const TrackPattern& pattern : patterns) push(pattern);
  }

  void push(const TrackPattern& pattern) {
    axes_.emplace_back();
    refresh(axes_.size() - 1, pattern);
  }

  // After every full offer: only a full offer moves the phase tracker.
  void refresh(std::size_t index, const TrackPattern& pattern) {
    const double mean = pattern.heading.mean;
    axes_[index] = {mean, std::sin(mean), std::cos(mean), pattern.phase.tolerance()};
  }

  bool refuses(std::size_t index, const TrackPattern& pattern, const PlaneSegment& geometry,
               bool reversed) const {
    const std::size_t n = pattern.scan_lines.size();
    const bool current_reversed = (n - 1) % 2 == 1;
    const DeviationTracker& phase = pattern.phase;
    if (reversed != current_reversed || phase.weight == 0.0 || (n >= 2 && !pattern.period)) {
      return false;
    }
    const double expected = n >= 2 ? static_cast<double>(n - 1) * *pattern.period : 0.0;
    const Axis& axis = axes_[index];
    const double dx = geometry.middle.x - pattern.origin.x;
    const double dy = geometry.middle.y - pattern.origin.y;
    const double reach = std::abs(dx) + std::abs(dy);
    if (!(reach < kFar)) return false;
    const double offset = axis.sin * dx - axis.cos * dy;
    const double distance = std::abs(offset - expected - phase.mean);
    const double tolerance = axis.phase_tolerance;
    const double slack =
        std::abs(pattern.heading.mean - axis.mean) * reach +
        kMargin * (reach + std::abs(expected) + std::abs(phase.mean) + std::abs(tolerance) + 1.0);
    // Anything not a number fails the comparison and leaves the full test.
    return distance > tolerance + slack;
  }

 private:
  struct Axis {
    double mean;
    double sin;
    double cos;
    double phase_tolerance;
  };
  static constexpr double kMargin = 1e-9;
  // Beyond this the offset itself might overflow.
  static constexpr double kFar = 1e100;

  std::vector<Axis> axes_;  // by the pattern's place in the list
};

// Offers the segment to the patterns in order, skipping those whose gate
// refuses it; the position in the order of the one that takes it.
std::optional<std::size_t> offer_in_order(TrackDetectionState& state,
                                          std::span<const std::size_t> order, HeadingGates& gates,
                                          CrossTrackBounds& bounds, std::size_t segment,
                                          const PlaneSegment& geometry) {
  const float heading = HeadingGates::folded(geometry.heading);
  std::array<std::uint8_t, HeadingGates::kBlock> open;
  for (std::size_t block = 0; block < order.size(); block += HeadingGates::kBlock) {
    gates.open_in_block(block, heading, open);
    for (std::size_t word = 0; word < HeadingGates::kBlock; word += 8) {
      std::uint64_t bytes = 0;
      std::memcpy(&bytes, open.data() + word, sizeof bytes);
      while (bytes != 0) {
        const std::size_t position = block + word + lowest_byte(bytes);
        if constexpr (std::endian::native == std::endian::little) {
          bytes &= bytes - 1;
        } else {
          bytes &= ~(std::uint64_t{0xFF} << (56 - 8 * (position - block - word)));
        }
        const std::size_t index = order[position];
        TrackPattern& pattern = state.patterns[index];
        bool taken = false;
        if (const std::optional<bool> reversed = heading_step(pattern, geometry)) {
          if (!bounds.refuses(index, pattern, geometry, *reversed)) {
            taken =
                after_heading(pattern, state.points, state.params, segment, geometry, *reversed);
            bounds.refresh(index, pattern);
          }
        }
        // The heading tracker may have moved even on a refusal.
        gates.set(position, pattern.heading);
        if (taken) return position;
      }
    }
  }
  return std::nullopt;
}

// Moves the pattern at `position` of an otherwise ordered list to its place,
// and its gate with it.
void reposition(const std::vector<TrackPattern>& patterns, std::vector<std::size_t>& order,
                HeadingGates& gates, std::size_t position) {
  const auto begin = order.begin();
  const auto moving = begin + static_cast<std::ptrdiff_t>(position);
  const TrackPattern& pattern = patterns[*moving];
  const auto ahead = [&](std::size_t other) { return tried_before(patterns[other], pattern); };
  if (position > 0 && tried_before(pattern, patterns[*(moving - 1)])) {
    const auto place = std::partition_point(begin, moving, ahead);
    std::rotate(place, moving, moving + 1);
    gates.rotate(static_cast<std::size_t>(place - begin), position, position + 1);
  } else if (position + 1 < order.size() && tried_before(patterns[*(moving + 1)], pattern)) {
    const auto place = std::partition_point(moving + 1, order.end(), ahead);
    std::rotate(moving, moving + 1, place);
    gates.rotate(position, position + 1, static_cast<std::size_t>(place - begin));
  }
}

}  // namespace

bool DeviationTracker::accept(double x, double w) {
  const double delta = x - mean;
  if (weight == 0.0) {
    first = x;
  } else {
    const double limit = tolerance();
    if (std::abs(delta) > limit) return false;
    if (std::abs(mean + delta * w / (weight + w) - first) > limit) return false;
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

namespace {

std::optional<bool> heading_step(TrackPattern& pattern, const PlaneSegment& geometry) {
  assert(!pattern.scan_lines.empty());
  // Headings are compared on the pattern's axis: a segment flown against
  // the heading mean is folded onto it.
  const double mu = pattern.heading.mean;
  const double forward = angle_near(geometry.heading, mu);
  const double mu_back = into_turn(mu + kPi);
  const double backward = angle_near(geometry.heading, mu_back);
  const bool reversed = std::abs(backward - mu_back) < std::abs(forward - mu);
  const double sample = reversed ? angle_near(geometry.heading - kPi, mu) : forward;
  if (!pattern.heading.accept(sample, geometry.length)) return std::nullopt;
  return reversed;
}

bool after_heading(TrackPattern& pattern, std::span<const PlanePoint> points,
                   const TrackSegmentationParams& params, std::size_t segment,
                   const PlaneSegment& geometry, bool reversed) {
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

}  // namespace

bool offer_segment(TrackPattern& pattern, std::span<const PlanePoint> points,
                   const TrackSegmentationParams& params, std::size_t segment,
                   const PlaneSegment& geometry) {
  const std::optional<bool> reversed = heading_step(pattern, geometry);
  return reversed && after_heading(pattern, points, params, segment, geometry, *reversed);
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
  // (or the one it opened) can be out of place. The order is sorted in full
  // once, then that one pattern is moved into place before each segment.
  // The patterns stay where they are and their positions are ordered, which
  // moves far fewer bytes; the list takes the order at the end.
  std::vector<std::size_t> order(patterns.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  HeadingGates gates;
  gates.reset(patterns, order);
  CrossTrackBounds bounds;
  bounds.reset(patterns);
  bool ordered = false;
  std::optional<std::size_t> changed;
  for (std::size_t segment = 0; segment < segments; ++segment) {
    if (const auto geometry = plane_segment(state.points, segment)) {
      if (order.size() >= 2) {
        if (!ordered) {
          std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
            return tried_before(patterns[a], patterns[b]);
          });
          gates.reset(patterns, order);
          ordered = true;
        } else if (changed) {
          reposition(patterns, order, gates, *changed);
        }
      }
      changed = offer_in_order(state, order, gates, bounds, segment, *geometry);
      if (!changed) {
        open_pattern(state, segment, *geometry);
        bounds.push(patterns.back());
        changed = order.size();
        order.push_back(patterns.size() - 1);
        gates.push(*changed, patterns.back().heading);
      }
    }
    if ((segment + 1) % step == 0) report(progress, segment + 1);
  }

  std::vector<TrackPattern> in_order;
  in_order.reserve(patterns.size());
  for (const std::size_t index : order) in_order.push_back(std::move(patterns[index]));
  patterns = std::move(in_order);
  report(progress, segments);
}

}  // namespace korv
