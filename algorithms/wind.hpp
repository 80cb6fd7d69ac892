#pragma once

// Wind from a multirotor's own flight log, without an anemometer. The drone
// flies through the air along the horizontal axis of its tilt, so each second
// says: ground velocity = wind + some multiple of that axis. Over a window of
// seconds flown in several directions one wind vector explains them all best.
// Pure functions over rows in memory: no store, no lock, no progress, no
// errors (unusable input gives an empty result).

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/config.hpp"
#include "core/sensor_layer_columns.hpp"
#include "core/sensor_point.hpp"
#include "core/wind_sample.hpp"

namespace korv {

// The columns the solver reads; each function over records has a form over
// a column read of these, with the same result.
inline constexpr SensorColumnSet kWindSolverColumns{
    .ts_ms = true, .altitude = true, .pitch = true, .roll = true, .heading = true};

// One whole second of usable rows.
struct WindSecond {
  std::int64_t ts_ms = 0;  // second × 1000 + 500, saturated to the i64 range
  double lat = 0.0;
  double lon = 0.0;
  double altitude_m = 0.0;  // over the finite altitudes only; NaN when none
  double pitch_deg = 0.0;
  double roll_deg = 0.0;
  double heading_deg = 0.0;  // circular mean, in (-180, 180]
};

// One window's estimate.
struct WindWindow {
  double lat = 0.0;  // medians over the window's valid seconds
  double lon = 0.0;
  std::int64_t ts_ms = 0;  // midpoint of the window's first and last seconds
  double direction_deg = 0.0;  // blowing from, clockwise from north, [0, 360)
  double speed_ms = 0.0;       // already scaled by wind_speed_correction
  double heading_diversity = 0.0;  // 1 - mean resultant length of the headings
  std::uint32_t samples = 0;       // valid seconds in the window
};

// A row is usable with a time, a finite attitude and a finite position.
// Seconds are floor(ts_ms / 1000), toward minus infinity; in ascending order,
// whatever the order of the rows.
std::vector<WindSecond> aggregate_wind_seconds(std::span<const SensorPointRecord> rows);
std::vector<WindSecond> aggregate_wind_seconds(const SensorLayerColumns& rows);

// The number of distinct whole seconds of usable rows: as many samples as the
// solver forms from the same rows.
std::uint64_t extract_wind_samples(std::span<const SensorPointRecord> rows);
std::uint64_t extract_wind_samples(const SensorLayerColumns& rows);

// The estimates of the windows [S, S + len) of one-second samples, S = 0,
// step, 2·step, …, in that order; windows that give none are left out.
std::vector<WindWindow> solve_wind_windows(std::span<const SensorPointRecord> rows,
                                           const WindSolverConfig& config);
std::vector<WindWindow> solve_wind_windows(const SensorLayerColumns& rows, const WindSolverConfig& config);
// The same over the seconds aggregate_wind_seconds made, which a caller
// solving the same rows more than once aggregates once.
std::vector<WindWindow> solve_wind_windows(std::span<const WindSecond> seconds, const WindSolverConfig& config);

// None for no windows or 0 sectors. Sector 0 is centred on north; a speed
// equal to an edge falls in the bin above it.
std::optional<WindRose> build_wind_rose(std::span<const WindWindow> windows,
                                        std::uint32_t sectors,
                                        std::span<const double> speed_bin_edges);

// Centred mean over i-2 … i+2, cut short at the ends.
std::vector<double> moving_average5(std::span<const double> values);

// Central differences over uneven times, one-sided at the ends; at least two
// values.
std::vector<double> time_derivative(std::span<const double> values, std::span<const double> times);

// The solver and then the rose (8 sectors, edges 2, 4, 6 m/s) with the mean
// speed of the windows; none with fewer than 4 windows.
std::optional<std::pair<WindRose, double>> estimate_wind_with_rose(
    std::span<const SensorPointRecord> rows, const WindSolverConfig& parameters);
std::optional<std::pair<WindRose, double>> estimate_wind_with_rose(const SensorLayerColumns& rows,
                                                                   const WindSolverConfig& parameters);
std::optional<std::pair<WindRose, double>> estimate_wind_with_rose(std::span<const WindSecond> seconds,
                                                                   const WindSolverConfig& parameters);

}  // namespace korv
