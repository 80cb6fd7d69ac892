#pragma once

// Drone flights with a known wind, for the wind solver's tests and benchmark.
//
// The drone keeps a constant airspeed along legs of several bearings, turning
// smoothly between them, and the wind carries it. Its attitude is the one a
// multirotor takes to fly through the air that way: the thrust tilts toward
// the air velocity by an angle that grows with airspeed, nose-down pitch flies
// forward, right-wing-down roll flies right (yaw, then pitch, then roll), and
// the nose swings up to a set angle off the air velocity.

#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

#include "core/sensor_point.hpp"

namespace korv::testing {

constexpr double kEarthRadiusM = 6371000.0;

struct WindFlightSpec {
  double wind_speed_ms = 4.0;
  double wind_from_deg = 250.0;
  double airspeed_ms = 8.0;
  int bearings = 6;        // leg bearings 0, 360/bearings, …
  double leg_s = 40.0;     // straight flight per leg
  double turn_s = 8.0;     // turning to the next bearing
  double duration_s = 1200.0;
  double rate_hz = 10.0;
  double altitude_m = 40.0;
  double tilt_deg_per_ms = 0.8;
  double yaw_off_deg = 40.0;  // nose off the air velocity, at most
  std::int64_t start_ms = 1'709'640'000'000;
  double lat0 = 51.0;
  double lon0 = 7.0;
};

inline double radians(double degrees) { return degrees * std::numbers::pi / 180.0; }
inline double degrees(double radians) { return radians * 180.0 / std::numbers::pi; }

// Metres east and north of (lat0, lon0) on the sphere the solver assumes.
inline SensorPointRecord at_offset(double lat0, double lon0, double east_m, double north_m) {
  SensorPointRecord row;
  row.lat = lat0 + degrees(north_m / kEarthRadiusM);
  row.lon = lon0 + degrees(east_m / (kEarthRadiusM * std::cos(radians(lat0))));
  return row;
}

// Attitude that tilts the thrust by `tilt_deg` toward `bearing_deg` with the
// nose at `heading_deg`: yaw, then pitch (positive nose up), then roll
// (positive right wing down).
inline void set_attitude(SensorPointRecord& row, double heading_deg, double bearing_deg, double tilt_deg) {
  const double off = radians(bearing_deg - heading_deg);  // air velocity right of the nose
  const double tilt = radians(tilt_deg);
  const double roll = std::asin(std::sin(tilt) * std::sin(off));
  const double pitch = std::asin(-std::sin(tilt) * std::cos(off) / std::cos(roll));
  row.pitch = degrees(pitch);
  row.roll = degrees(roll);
  row.heading = std::fmod(heading_deg + 720.0, 360.0);
}

// The bearing of the air velocity at `t` seconds into the flight.
inline double air_bearing_deg(const WindFlightSpec& spec, double t) {
  const double cycle = spec.leg_s + spec.turn_s;
  const double leg = std::floor(t / cycle);
  const double into = t - leg * cycle;
  const double step = 360.0 / spec.bearings;
  const double turned = into <= spec.leg_s ? 0.0 : (into - spec.leg_s) / spec.turn_s;
  return (leg + turned) * step;
}

inline std::vector<SensorPointRecord> wind_flight(const WindFlightSpec& spec) {
  const double wind_to = radians(spec.wind_from_deg + 180.0);
  const double wind_east = spec.wind_speed_ms * std::sin(wind_to);
  const double wind_north = spec.wind_speed_ms * std::cos(wind_to);
  const double dt = 1.0 / spec.rate_hz;
  const auto count = static_cast<std::size_t>(spec.duration_s * spec.rate_hz);
  std::vector<SensorPointRecord> rows;
  rows.reserve(count);
  double east = 0.0, north = 0.0;
  for (std::size_t i = 0; i < count; ++i) {
    const double t = static_cast<double>(i) * dt;
    const double bearing = air_bearing_deg(spec, t);
    const double heading = bearing - spec.yaw_off_deg * std::sin(2.0 * std::numbers::pi * t / 23.0);
    SensorPointRecord row = at_offset(spec.lat0, spec.lon0, east, north);
    set_attitude(row, heading, bearing, spec.tilt_deg_per_ms * spec.airspeed_ms);
    row.altitude = spec.altitude_m;
    row.ts_ms = spec.start_ms + static_cast<std::int64_t>(i) * static_cast<std::int64_t>(1000.0 * dt);
    rows.push_back(row);
    // Midpoint step to the next row.
    const double mid = radians(air_bearing_deg(spec, t + dt / 2.0));
    east += (wind_east + spec.airspeed_ms * std::sin(mid)) * dt;
    north += (wind_north + spec.airspeed_ms * std::cos(mid)) * dt;
  }
  return rows;
}

// Due east at `speed_ms` over the ground, one row in the middle of each
// second, the nose turned 47° further every second so the tilt axes point
// everywhere; the first and last three seconds fly below 15 m. With the same
// wind the drone hangs in the air, so every axis fits that wind exactly.
inline std::vector<SensorPointRecord> straight_east_flight(int seconds, double speed_ms = 5.0,
                                                           std::int64_t start_ms = 1'709'640'000'000) {
  std::vector<SensorPointRecord> rows;
  for (int s = 0; s < seconds; ++s) {
    SensorPointRecord row = at_offset(51.0, 7.0, speed_ms * s, 0.0);
    row.pitch = -5.0;
    row.roll = 3.0;
    row.heading = std::fmod(47.0 * s, 360.0);
    row.altitude = s < 3 || s >= seconds - 3 ? 5.0 : 40.0;
    row.ts_ms = start_ms + s * 1000 + 500;
    rows.push_back(row);
  }
  return rows;
}

// Difference of two directions in degrees, in [0, 180].
inline double angle_between(double a_deg, double b_deg) {
  const double d = std::fmod(std::fabs(a_deg - b_deg), 360.0);
  return d > 180.0 ? 360.0 - d : d;
}

}  // namespace korv::testing
