#pragma once

// The checks of sensor quality control (positioning, readings, altitude,
// wind), each with its thresholds and texts. Every check takes the figures
// it judges, so each verdict and text can be reached directly;
// assess_sensor_records computes the figures from the records and puts the
// result together.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "algorithms/qc.hpp"
#include "core/config.hpp"
#include "core/qc_result.hpp"
#include "core/sensor_layer_columns.hpp"
#include "core/sensor_point.hpp"
#include "core/wind_sample.hpp"

namespace korv {

// ---- header texts ---------------------------------------------------------

// "Unknown" without a sensor type; "tdlas" and "sniffer" by their long
// names; any other text as it is.
std::string sensor_type_label(const std::optional<std::string>& style_json);

// Hours east of UTC from a mean longitude: lon / 15 to the nearest whole
// hour (halves away from zero), held within -12 … +14.
int local_offset_hours(double mean_lon);

struct QcTimeTexts {
  std::optional<std::string> utc;
  std::optional<std::string> local;
};

// "2024-05-14 08:02:11 – 09:47:30 UTC" and the same range shifted to the
// local offset, "… (UTC-5)"; the local text needs a mean longitude. Both are
// absent without a time range. Any i64 milliseconds are written.
QcTimeTexts qc_time_texts(std::optional<std::pair<std::int64_t, std::int64_t>> range_ms,
                          std::optional<double> mean_lon);

// ---- figures --------------------------------------------------------------

// The fewest decimals k (0 … 7) that hold |x| to within 1e-10; 8 when none do.
std::uint32_t coordinate_decimal_places(double x);

// Readings per second pooled over source files: each file with at least two
// timed readings that count over a positive span adds its readings and its
// span. None when no file does.
// `file_idx` holds each row's source file.
std::optional<double> logging_rate_hz(std::span<const SensorPointRecord> rows,
                                      std::span<const std::uint32_t> file_idx);

// ---- the checks -----------------------------------------------------------

QcCheck coordinates_check(double missing_pct);
QcCheck coordinate_precision_check(std::uint32_t decimals);
QcCheck start_position_check(const std::optional<SurveyStartCounts>& counts);
QcCheck value_check(double missing_pct);
QcCheck sampling_frequency_check(std::optional<double> rate_hz);
// Over the TTF values that count, at least one.
QcCheck ttf_stability_check(std::span<const double> ttf);
// Only for a layer without TTF values; none unless the altitude barely varies.
std::optional<QcCheck> barometric_check(std::span<const double> altitudes);
// Only for a sensor model that names a Falcon, over at least one TTF value.
std::optional<QcCheck> sensor_range_check(std::span<const double> ttf,
                                          const std::optional<std::string>& sensor_model);

// The estimated wind: the rose of the windows and their mean speed.
struct QcWind {
  WindRose rose;
  double mean_speed_ms = 0.0;
};
QcCheck wind_direction_check(const std::optional<QcWind>& wind);
QcCheck wind_speed_check(const std::optional<QcWind>& wind);

// ---- the run --------------------------------------------------------------

// What a run reads from the project.
struct QcInput {
  std::string layer_name;
  std::optional<std::string> sensor_model;
  std::string sensor_type_label;
  SensorLayerColumns rows;  // in idx order, every column but ground_speed
  WindSolverConfig wind_solver;
};

// The result over records already read; there is at least one.
QcResult assess_sensor_records(QcInput input);

}  // namespace korv
