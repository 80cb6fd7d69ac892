/*
 * Three records of optional values, each paired with a describe() overload that ties its members
 * to JSON keys. The overload is the single field list: decoding a JSON value and turning a key
 * into a field number both rest on it. A new field therefore needs a member, an entry in
 * describe(), and a new "any other key" number in the comment on field_from_name. The records
 * share no state and do not depend on each other.
 */
#pragma once

// Parameter values that replace an analysis run's defaults for one run.
// Every field is optional; the empty record leaves all defaults in force.
// Value ranges are the runs' to test, not the decoders'.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "core/decode_declare.hpp"
#include "core/json_error.hpp"
#include "core/json_value.hpp"

namespace korv {

// A field holding 0 is still an override; only an empty optional means that the value was not
// given.
struct PlumeOverrides {
  std::optional<std::uint32_t> n_planes;
  std::optional<double> buffer_m;
  std::optional<double> bin_width_m;
  std::optional<double> background_quantile;
  std::optional<double> min_wind_speed_ms;
  std::optional<std::uint32_t> min_samples;
  std::optional<double> min_mean_angle_deg;

  static std::expected<PlumeOverrides, json::Error> deserialize(const json::Value& value);
  // The field's number in declaration order, or 7 for any other key.
  static std::size_t field_from_name(std::string_view key);

  // An unset field equals only another unset field, so a record with n_planes = 0 differs from the
  // empty one. A NaN in a field makes a record unequal even to itself.
  friend bool operator==(const PlumeOverrides&, const PlumeOverrides&) = default;
};

// Argument-dependent lookup can find this overload through the record type inside Tag, so it
// belongs in the record's namespace. The deduced return type means that the body must be visible
// wherever it is called.
inline auto describe(decode::Tag<PlumeOverrides>) {
  using R = PlumeOverrides;
  // The order here sets the field numbers, from nPlanes = 0 to minMeanAngleDeg = 6. Moving an
  // entry renumbers the fields after it, so keep the order the same as the members'. The keys are
  // written out by hand: renaming a member leaves its JSON key as it was.
  return decode::lenient_record("PlumeOverrides", decode::field("nPlanes", &R::n_planes),
                                decode::field("bufferM", &R::buffer_m),
                                decode::field("binWidthM", &R::bin_width_m),
                                decode::field("backgroundQuantile", &R::background_quantile),
                                decode::field("minWindSpeedMs", &R::min_wind_speed_ms),
                                decode::field("minSamples", &R::min_samples),
                                decode::field("minMeanAngleDeg", &R::min_mean_angle_deg));
}

struct TrackSegmentationOverrides {
  // The minimum and maximum are separate overrides. With one given alone, the other keeps its
  // default, and decoding does not compare the two.
  std::optional<double> heading_min_deviation_deg;
  std::optional<double> heading_max_deviation_deg;
  std::optional<double> phase_min_deviation_m;
  std::optional<double> phase_max_deviation_m;
  std::optional<double> offset_max_overlap_m;
  std::optional<double> scan_line_gap_fill_tolerance;
  // The one integer in this record; the other seven fields are doubles.
  std::optional<std::uint32_t> min_pattern_scan_lines;
  std::optional<double> decimation_step_m;

  static std::expected<TrackSegmentationOverrides, json::Error> deserialize(
      const json::Value& value);
  // The field's number in declaration order, or 8 for any other key.
  static std::size_t field_from_name(std::string_view key);

  friend bool operator==(const TrackSegmentationOverrides&,
                         const TrackSegmentationOverrides&) = default;
};

inline auto describe(decode::Tag<TrackSegmentationOverrides>) {
  using R = TrackSegmentationOverrides;
  // Numbers run from headingMinDeviationDeg = 0 to decimationStepM = 7, which leaves 8 free to
  // mean no match.
  return decode::lenient_record(
      "TrackSegmentationOverrides",
      decode::field("headingMinDeviationDeg", &R::heading_min_deviation_deg),
      decode::field("headingMaxDeviationDeg", &R::heading_max_deviation_deg),
      decode::field("phaseMinDeviationM", &R::phase_min_deviation_m),
      decode::field("phaseMaxDeviationM", &R::phase_max_deviation_m),
      decode::field("offsetMaxOverlapM", &R::offset_max_overlap_m),
      decode::field("scanLineGapFillTolerance", &R::scan_line_gap_fill_tolerance),
      decode::field("minPatternScanLines", &R::min_pattern_scan_lines),
      decode::field("decimationStepM", &R::decimation_step_m));
}

// Each field overrides the same-named value of the leak_detection section.
struct LeakDetectionOverrides {
  std::optional<double> threshold_ppm_m;
  std::optional<double> dbscan_eps_m;
  // The only count among these fields, hence unsigned; the other eight are doubles.
  std::optional<std::uint32_t> dbscan_min_samples;
  std::optional<double> wind_skip_threshold_ms;
  std::optional<double> wind_position_d_clamp_m;
  std::optional<double> downwind_cone_full_width_deg;
  std::optional<double> secondary_max_distance_m;
  std::optional<double> secondary_max_fraction;
  std::optional<double> spatial_precision_buffer_m;

  static std::expected<LeakDetectionOverrides, json::Error> deserialize(const json::Value& value);
  // The field's number in declaration order, or 9 for any other key.
  static std::size_t field_from_name(std::string_view key);

  friend bool operator==(const LeakDetectionOverrides&, const LeakDetectionOverrides&) = default;
};

inline auto describe(decode::Tag<LeakDetectionOverrides>) {
  using R = LeakDetectionOverrides;
  // thresholdPpmM is 0 and spatialPrecisionBufferM is 8. A tenth entry would take number 9, which
  // now means an unknown key.
  return decode::lenient_record(
      "LeakDetectionOverrides", decode::field("thresholdPpmM", &R::threshold_ppm_m),
      decode::field("dbscanEpsM", &R::dbscan_eps_m),
      decode::field("dbscanMinSamples", &R::dbscan_min_samples),
      decode::field("windSkipThresholdMs", &R::wind_skip_threshold_ms),
      decode::field("windPositionDClampM", &R::wind_position_d_clamp_m),
      decode::field("downwindConeFullWidthDeg", &R::downwind_cone_full_width_deg),
      decode::field("secondaryMaxDistanceM", &R::secondary_max_distance_m),
      decode::field("secondaryMaxFraction", &R::secondary_max_fraction),
      decode::field("spatialPrecisionBufferM", &R::spatial_precision_buffer_m));
}

}  // namespace korv
