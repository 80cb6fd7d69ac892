/*
 * Builds a synthetic flight leg by leg, each leg starting from the position and heading the last
 * one left. Straight legs and arcs both hand a function from distance to pose to one sampling
 * loop, which appends a point and its mark together, so the two lists stay index for index. Path
 * distance, sample count and the random generator carry over between legs, so the order of calls
 * shapes the result.
 */
#include "testsupport/flight.hpp"

#include <cmath>
#include <numbers>

namespace korv::testing {
namespace {

double radians(double degrees) { return degrees * std::numbers::pi / 180.0; }

}  // namespace

Flight::Flight(FlightOptions options) : options_(options), random_(options.seed) {}

Flight& Flight::start_at(double x, double y, double heading_deg) {
  x_ = x;
  y_ = y;
  heading_deg_ = heading_deg;
  return *this;
}

Flight& Flight::line(double length_m) {
  straight(LegKind::Line, length_m, true);
  return *this;
}

Flight& Flight::transit(double length_m) {
  straight(LegKind::Transit, length_m, true);
  return *this;
}

Flight& Flight::gap(double length_m) {
  straight(LegKind::Transit, length_m, false);
  return *this;
}

Flight& Flight::corner(double angle_deg) {
  heading_deg_ += angle_deg;
  return *this;
}

// The radius must not be zero, as the heading divides by it. From the origin facing north, radius
// 15 and 180 degrees put the centre at (15, 0) and end at (30, 0), facing south.
Flight& Flight::turn(double radius_m, double angle_deg) {
  const double side = angle_deg >= 0 ? 1.0 : -1.0;
  const double h = radians(heading_deg_);
  // The centre lies to the turning side; (cos h, -sin h) is the right normal.
  const double cx = x_ + side * radius_m * std::cos(h);
  const double cy = y_ - side * radius_m * std::sin(h);
  const double start_deg = heading_deg_;
  fly(LegKind::Turn, radius_m * radians(std::abs(angle_deg)), true, [&](double t) {
    const double heading = start_deg + side * t / radius_m * 180.0 / std::numbers::pi;
    const double a = radians(heading);
    return Pose{cx - side * radius_m * std::cos(a), cy + side * radius_m * std::sin(a), heading};
  });
  return *this;
}

Flight& Flight::lawnmower(const Lawnmower& pattern) {
  const double side = pattern.step_right ? 180.0 : -180.0;
  for (std::size_t k = 0; k < pattern.lines; ++k) {
    line(pattern.line_length_m);
    // Turns alternate sides so that the lines keep stepping the same way; none follows the last
    // line.
    if (k + 1 < pattern.lines) turn(pattern.spacing_m / 2.0, k % 2 == 0 ? side : -side);
  }
  return *this;
}

void Flight::straight(LegKind kind, double length_m, bool logged) {
  const double x0 = x_;
  const double y0 = y_;
  const double h = radians(heading_deg_);
  const double heading = heading_deg_;
  fly(kind, length_m, logged, [&](double t) {
    return Pose{x0 + t * std::sin(h), y0 + t * std::cos(h), heading};
  });
}

template <typename PoseAt>
void Flight::fly(LegKind kind, double length_m, bool logged, PoseAt pose_at) {
  // Must be positive, or the loop below would not advance.
  const double spacing = options_.speed_ms / options_.rate_hz;
  const double cos_lat = std::cos(radians(options_.origin_lat));
  const std::size_t leg = legs_[static_cast<std::size_t>(kind)];
  if (logged) ++legs_[static_cast<std::size_t>(kind)];
  double t = until_sample_m_;
  for (; t <= length_m; t += spacing) {
    // Counted even when unlogged, so timestamps jump across a gap.
    ++samples_;
    if (!logged) continue;
    const Pose pose = pose_at(t);
    const double x = pose.x + options_.jitter_m * noise_(random_);
    const double y = pose.y + options_.jitter_m * noise_(random_);
    SensorPointRecord point;
    point.lat = options_.origin_lat + y * kFlightDegreesPerMetre;
    point.lon = options_.origin_lon + x * kFlightDegreesPerMetre / cos_lat;
    point.ts_ms = options_.start_ms +
                  static_cast<std::int64_t>(
                      std::llround(static_cast<double>(samples_ - 1) * 1000.0 / options_.rate_hz));
    points_.push_back(point);
    marks_.push_back({kind, leg, t, length_m - t});
  }
  // At 0.5 m spacing, a 1.2 m leg sampled from 0 stops at t = 1.5 and leaves 0.3 m to the next
  // sample.
  until_sample_m_ = t - length_m;
  const Pose end = pose_at(length_m);
  x_ = end.x;
  y_ = end.y;
  heading_deg_ = end.heading_deg;
}

}  // namespace korv::testing
