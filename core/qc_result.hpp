#pragma once

// The sensor quality-control result: a heading block on the layer and its
// data, then the checks, each with its verdict. Written for the front end
// and read back from it for the PDF report.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/decode_declare.hpp"
#include "core/json_error.hpp"
#include "core/json_value.hpp"
#include "core/sensor_point.hpp"

namespace korv {

enum class QcStatus : std::uint8_t { Good, Warning, Skipped };

constexpr auto describe(decode::Tag<QcStatus>) {
  return decode::enumeration<QcStatus>(
      {{"good", QcStatus::Good}, {"warning", QcStatus::Warning}, {"skipped", QcStatus::Skipped}});
}

struct QcCheck {
  QcStatus status = QcStatus::Good;
  std::string group;
  std::string name;
  std::string observation;
  std::string reference;
  std::string explanation;

  friend bool operator==(const QcCheck&, const QcCheck&) = default;
};

inline auto describe(decode::Tag<QcCheck>) {
  using R = QcCheck;
  return decode::lenient_record(
      "QcCheck", decode::field("status", &R::status), decode::field("group", &R::group),
      decode::field("name", &R::name), decode::field("observation", &R::observation),
      decode::field("reference", &R::reference), decode::field("explanation", &R::explanation));
}

struct QcResult {
  std::string layer_name;
  std::optional<std::string> sensor_model;
  std::string sensor_type_label;
  std::optional<std::string> data_time_utc;
  std::optional<std::string> data_time_local;
  std::uint32_t total_records = 0;
  // Written null when absent or not finite.
  std::optional<double> value_frequency_hz;
  std::optional<double> value_min;
  std::optional<double> value_max;
  // In group order (sort_checks_by_group).
  std::vector<QcCheck> checks;
  // True exactly when no check is a warning.
  bool overall_ok = true;

  // Members given twice in the argument's text are refused.
  static std::expected<QcResult, json::Error> deserialize(const json::Value& value);

  friend bool operator==(const QcResult&, const QcResult&) = default;
};

inline auto describe(decode::Tag<QcResult>) {
  using R = QcResult;
  return decode::lenient_record(
      "QcResult", decode::field("layerName", &R::layer_name),
      decode::field("sensorModel", &R::sensor_model),
      decode::field("sensorTypeLabel", &R::sensor_type_label),
      decode::field("dataTimeUtc", &R::data_time_utc),
      decode::field("dataTimeLocal", &R::data_time_local),
      decode::field("totalRecords", &R::total_records),
      decode::field("valueFrequencyHz", &R::value_frequency_hz),
      decode::field("valueMin", &R::value_min), decode::field("valueMax", &R::value_max),
      decode::field("checks", &R::checks), decode::field("overallOk", &R::overall_ok));
}

// Compact JSON, keys in declaration order.
std::string qc_result_json(const QcResult& result);

// "Positioning", "Readings", "Altitude", "Wind", then any other group;
// exact, case-sensitive.
bool qc_group_less(std::string_view a, std::string_view b);

// Stable: checks of one group keep the order they were created in.
void sort_checks_by_group(std::vector<QcCheck>& checks);
// Stable, by ts_ms; records without one come first, tied with ts_ms -2^63.
void sort_records_by_time(std::vector<SensorPointRecord>& records);
// Stable ascending sort of present, finite readings.
void sort_readings_ascending(std::vector<double>& readings);
// The element at n/2 of the sorted copy (the upper middle for even n).
std::optional<double> median_reading(std::vector<double> readings);

}  // namespace korv
