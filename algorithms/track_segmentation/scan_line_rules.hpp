#pragma once

// The steps of one scan-line trial, each stated once: the heading fold, a
// tracker's test and update, and its tolerance. Everything faster must take
// exactly these steps in this order, bit for bit: the heading lanes
// (heading_lanes.inc), the trial records and the gates (trial_order.hpp).
// They are inline because detection takes them for every segment and trial,
// and the build does not optimise across files.

#include <cmath>
#include <cstddef>
#include <numbers>
#include <span>

#include "algorithms/track_segmentation/scan_lines.hpp"

namespace korv::scan_detail {

inline constexpr double kPi = std::numbers::pi;
inline constexpr double kTurn = 2.0 * std::numbers::pi;

inline double into_turn(double angle) {
  if (!std::isfinite(angle)) return angle;
  while (angle > kTurn) angle -= kTurn;
  while (angle < 0.0) angle += kTurn;
  return angle;
}

inline double along(const PlanePoint& p, const PlanePoint& origin, double ux, double uy) {
  return (p.x - origin.x) * ux + (p.y - origin.y) * uy;
}

// A tracker's test and update, on its fields: `limit` is its tolerance,
// read only when the weight is not zero. DeviationTracker and detection's
// own copies of the heading trackers share it, so both take the same steps.
inline bool test_and_add(double& mean, double& first, double& weight, double& m2, double limit,
                         double x, double w) {
  const double delta = x - mean;
  if (weight == 0.0) {
    first = x;
  } else {
    if (std::abs(delta) > limit) return false;
    if (std::abs(mean + delta * w / (weight + w) - first) > limit) return false;
  }
  const double old_weight = weight;
  weight = old_weight + w;
  mean = mean + delta * w / (old_weight + w);
  m2 = m2 + (x - mean) * delta * w;
  return true;
}

inline double spread_tolerance(double m2, double weight, double min, double max, double factor) {
  double spread = std::sqrt(std::abs(m2) / weight);
  if (min > spread) spread = min;
  if (max < spread) spread = max;
  return spread * factor;
}

// A segment's heading folded onto a pattern's axis: a segment flown against
// the heading mean `mu` is turned round onto it.
struct FoldedHeading {
  double sample;
  bool reversed;
};

// angle_near and into_turn take one step without a branch, then finish in
// their loops: the same steps, in the same order, as theirs. A heading and a
// mean rarely need more than one turn, and which way is a coin toss from
// one pattern to the next, which a branch would guess wrong half the time.
inline double angle_near_quickly(double v, double r) {
  const double d = v - r;
  const double shifted = d > 0.0 ? v - kTurn : v + kTurn;
  v = std::abs(d) > kPi ? shifted : v;
  if (std::abs(v - r) <= kPi || !(std::abs(d) > kPi)) return v;
  for (int shifts = 1; shifts < 32 && std::abs(v - r) > kPi; ++shifts) {
    v = v - r > 0.0 ? v - kTurn : v + kTurn;
  }
  return v;
}

inline double into_turn_quickly(double angle) {
  const double down = angle - kTurn;
  angle = angle > kTurn ? down : angle;
  if (!(angle > kTurn) && !(angle < 0.0)) return angle;
  return into_turn(angle);
}

inline FoldedHeading fold_heading(double heading, double mu) {
  const double forward = angle_near_quickly(heading, mu);
  // Where the heading lies clearly nearer one end of the axis than the
  // other, the distance to the far end need not be worked out: it is half
  // a turn less the distance to the near one, to well within the margin.
  // A mean within a few turns keeps every step's rounding far below it.
  constexpr double kQuarter = kPi / 2.0;
  constexpr double kTieMargin = 1e-9;
  const double near = std::abs(forward - mu);
  if (near <= kPi && std::abs(mu) <= 64.0) {
    if (near < kQuarter - kTieMargin) return {forward, false};
    if (near > kQuarter + kTieMargin) return {angle_near_quickly(heading - kPi, mu), true};
  }
  const double mu_back = into_turn_quickly(mu + kPi);
  const double backward = angle_near_quickly(heading, mu_back);
  const bool reversed = std::abs(backward - mu_back) < std::abs(forward - mu);
  const double turned = angle_near_quickly(heading - kPi, mu);
  return {reversed ? turned : forward, reversed};
}

// The rest of a trial once the heading test has passed, with the sine and
// cosine of the pattern's heading mean.
bool after_heading(TrackPattern& pattern, std::span<const PlanePoint> points,
                   const TrackSegmentationParams& params, std::size_t segment,
                   const PlaneSegment& geometry, bool reversed, double sin_mu, double cos_mu);

}  // namespace korv::scan_detail
