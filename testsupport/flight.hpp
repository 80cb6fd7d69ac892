#pragma once

// A small flight generator for the analyses' tests and benchmarks: a path
// of straight legs, arcs and unlogged gaps, sampled at a fixed rate and
// speed, with independent GNSS noise on every logged point. Positions are
// laid out in metres east and north of an origin and written as lat/lon.
// The same options and the same legs always give the same points.

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

#include "core/sensor_point.hpp"

namespace korv::testing {

// Degrees of latitude in one metre north; a metre east is this over the
// cosine of the latitude.
inline constexpr double kFlightDegreesPerMetre = 8.98311174991017e-6;

struct FlightOptions {
  double origin_lat = 51.0;
  double origin_lon = 7.0;
  double speed_ms = 5.0;
  double rate_hz = 10.0;
  // Standard deviation of the noise on each axis, in metres.
  double jitter_m = 0.01;
  std::uint64_t seed = 1;
  std::int64_t start_ms = 1'700'000'000'000;
};

enum class LegKind : std::uint8_t { Line, Turn, Transit };

// Where a logged point lies on the flight.
struct FlightMark {
  LegKind kind = LegKind::Line;
  std::size_t leg = 0;  // number of the leg among the legs of its kind, from 0
  double from_start_m = 0.0;
  double to_end_m = 0.0;
};

// Lines flown back and forth, each one `spacing_m` to the side of the one
// before, joined by half-circle turns.
struct Lawnmower {
  std::size_t lines = 6;
  double line_length_m = 300.0;
  double spacing_m = 30.0;
  bool step_right = true;
};

class Flight {
 public:
  explicit Flight(FlightOptions options = {});

  // Moves to (x, y) metres from the origin, facing `heading_deg` clockwise
  // from north, without logging.
  Flight& start_at(double x, double y, double heading_deg);
  Flight& line(double length_m);
  Flight& transit(double length_m);
  // An arc of `angle_deg`, to the right when positive.
  Flight& turn(double radius_m, double angle_deg);
  // Straight on without logging (the logger's clock runs on).
  Flight& gap(double length_m);
  // A heading change on the spot, to the right when positive.
  Flight& corner(double angle_deg);
  Flight& lawnmower(const Lawnmower& pattern);

  double heading_deg() const { return heading_deg_; }
  const std::vector<SensorPointRecord>& points() const { return points_; }
  const std::vector<FlightMark>& marks() const { return marks_; }

 private:
  struct Pose {
    double x = 0.0;
    double y = 0.0;
    double heading_deg = 0.0;
  };
  template <typename PoseAt>
  void fly(LegKind kind, double length_m, bool logged, PoseAt pose_at);
  void straight(LegKind kind, double length_m, bool logged);

  FlightOptions options_;
  std::mt19937_64 random_;
  std::normal_distribution<double> noise_{0.0, 1.0};
  double x_ = 0.0;
  double y_ = 0.0;
  double heading_deg_ = 0.0;
  // Path length to fly before the next sample is due.
  double until_sample_m_ = 0.0;
  std::int64_t samples_ = 0;
  std::size_t legs_[3] = {0, 0, 0};
  std::vector<SensorPointRecord> points_;
  std::vector<FlightMark> marks_;
};

}  // namespace korv::testing
