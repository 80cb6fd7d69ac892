/*
 * Holds the settings as plain records, one per section, gathered in AppConfig. Each record and
 * enum has a describe() overload that ties text keys or names to its members or values; the decode
 * templates are handed a Tag of the type to pick the overload. The YAML defaults and the JSON
 * snapshots go through the same descriptions, so both use the same keys. A new setting needs a
 * member, a decode::field line in the matching describe() and an entry in the embedded defaults.
 */
#pragma once

// The application's tunable parameters. The built-in values live only in the
// embedded defaults text; each project keeps its own JSON copy.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "core/core_error.hpp"
#include "core/decode_declare.hpp"

namespace korv {

// The texts in describe() stand for these values in a snapshot, not their numbers, so reordering
// the enumerators leaves stored projects readable.
enum class PaletteKind : std::uint8_t { Rainbow, Blackhot };
enum class PaletteMinSource : std::uint8_t { Quantile, Fixed };

// No member of these records has a default initializer: a plain `IngestConfig c;` leaves its
// numbers indeterminate. Start from AppConfig::defaults() or from_json() to get real values.
struct IngestConfig {
  std::uint32_t header_window_lines;
  std::uint32_t batch_size;
  bool operator==(const IngestConfig&) const = default;
};

struct SensorDisplayConfig {
  PaletteKind palette_kind;
  PaletteMinSource palette_min_source;
  double palette_min_quantile;
  double palette_max_quantile;
  // Doubles are compared exactly, so two configurations that differ only by rounding are unequal,
  // and one holding a NaN is not even equal to itself.
  bool operator==(const SensorDisplayConfig&) const = default;
};

struct WindDisplayConfig {
  std::uint32_t arrow_zoom_anchor;
  double arrow_pixels_per_speed_at_anchor;
  double arrow_speed_for_anchor_ms;
  bool operator==(const WindDisplayConfig&) const = default;
};

// Two members of the same type: swapping them would still compile wherever the record is
// brace-initialized by position, with the values exchanged.
struct BoundaryDisplayConfig {
  double fill_opacity;
  double outline_opacity;
  bool operator==(const BoundaryDisplayConfig&) const = default;
};

struct TilesConfig {
  std::uint32_t zoom_cutoff;
  double grid_cell_size_deg;
  bool operator==(const TilesConfig&) const = default;
};

// The sample count is the one integer among eight doubles. As the doubles convert to one another
// silently, add or move members with an eye to positional initializers.
struct LeakDetectionConfig {
  double threshold_ppm_m;
  double dbscan_eps_m;
  std::uint32_t dbscan_min_samples;
  double wind_skip_threshold_ms;
  double wind_position_d_clamp_m;
  double downwind_cone_full_width_deg;
  double secondary_max_distance_m;
  double secondary_max_fraction;
  double spatial_precision_buffer_m;
  bool operator==(const LeakDetectionConfig&) const = default;
};

// All seven members are doubles, so neither the compiler nor the decoder's types can tell one from
// another; only the key in describe() does.
struct WindSolverConfig {
  double window_length_s;
  double window_step_s;
  double heading_diversity_gate;
  double min_altitude_m;
  double min_ground_speed_ms;
  double min_tilt_deg;
  double wind_speed_correction;
  bool operator==(const WindSolverConfig&) const = default;
};

// Each section is held by value, so a copy of the configuration is independent of the one it came
// from.
struct AppConfig {
  IngestConfig ingest;
  SensorDisplayConfig sensor_display;
  WindDisplayConfig wind_display;
  BoundaryDisplayConfig boundary_display;
  TilesConfig tiles;
  LeakDetectionConfig leak_detection;
  WindSolverConfig wind_solver;
  // Compares section by section. A section type without its own operator== would make this one
  // deleted, so a new section has to declare it too.
  bool operator==(const AppConfig&) const = default;

  // Reads the embedded defaults text anew on every call; a fault in it is
  // Storage holding the YAML error.
  static std::expected<AppConfig, CoreError> defaults();
  // Reads a snapshot strictly; faults are Storage holding the JSON reader's error.
  static std::expected<AppConfig, CoreError> from_json(std::string_view text);
  // The compact snapshot form, sections and fields in declaration order.
  std::expected<std::string, CoreError> to_json() const;
};

// Declarations for the decoders: every configuration record is strict.
inline auto describe(decode::Tag<PaletteKind>) {
  // Both directions use this table: an enumerator missing from it would have no text to be read
  // from or written as.
  return decode::enumeration<PaletteKind>(
      {{"rainbow", PaletteKind::Rainbow}, {"blackhot", PaletteKind::Blackhot}});
}

inline auto describe(decode::Tag<PaletteMinSource>) {
  return decode::enumeration<PaletteMinSource>(
      {{"quantile", PaletteMinSource::Quantile}, {"fixed", PaletteMinSource::Fixed}});
}

// The return type is deduced, so the body must be visible before any use and has to stay in the
// header; inline lets several sources include it.
inline auto describe(decode::Tag<IngestConfig>) {
  using R = IngestConfig;
  // The keys are spelled out apart from the members. Renaming a member in C++ keeps old snapshots
  // readable, while changing a key string does not.
  return decode::strict_record("IngestConfig",
                               decode::field("header_window_lines", &R::header_window_lines),
                               decode::field("batch_size", &R::batch_size));
}

inline auto describe(decode::Tag<SensorDisplayConfig>) {
  using R = SensorDisplayConfig;
  // The two palette enums are described by their own overloads above, so only their keys appear
  // here.
  return decode::strict_record("SensorDisplayConfig",
                               decode::field("palette_kind", &R::palette_kind),
                               decode::field("palette_min_source", &R::palette_min_source),
                               decode::field("palette_min_quantile", &R::palette_min_quantile),
                               decode::field("palette_max_quantile", &R::palette_max_quantile));
}

inline auto describe(decode::Tag<WindDisplayConfig>) {
  using R = WindDisplayConfig;
  return decode::strict_record(
      "WindDisplayConfig", decode::field("arrow_zoom_anchor", &R::arrow_zoom_anchor),
      decode::field("arrow_pixels_per_speed_at_anchor", &R::arrow_pixels_per_speed_at_anchor),
      decode::field("arrow_speed_for_anchor_ms", &R::arrow_speed_for_anchor_ms));
}

inline auto describe(decode::Tag<BoundaryDisplayConfig>) {
  using R = BoundaryDisplayConfig;
  return decode::strict_record("BoundaryDisplayConfig",
                               decode::field("fill_opacity", &R::fill_opacity),
                               decode::field("outline_opacity", &R::outline_opacity));
}

inline auto describe(decode::Tag<TilesConfig>) {
  using R = TilesConfig;
  return decode::strict_record("TilesConfig", decode::field("zoom_cutoff", &R::zoom_cutoff),
                               decode::field("grid_cell_size_deg", &R::grid_cell_size_deg));
}

inline auto describe(decode::Tag<LeakDetectionConfig>) {
  using R = LeakDetectionConfig;
  // Listed in the order of the struct. Keep the two in step, since to_json() promises declaration
  // order.
  return decode::strict_record(
      "LeakDetectionConfig", decode::field("threshold_ppm_m", &R::threshold_ppm_m),
      decode::field("dbscan_eps_m", &R::dbscan_eps_m),
      decode::field("dbscan_min_samples", &R::dbscan_min_samples),
      decode::field("wind_skip_threshold_ms", &R::wind_skip_threshold_ms),
      decode::field("wind_position_d_clamp_m", &R::wind_position_d_clamp_m),
      decode::field("downwind_cone_full_width_deg", &R::downwind_cone_full_width_deg),
      decode::field("secondary_max_distance_m", &R::secondary_max_distance_m),
      decode::field("secondary_max_fraction", &R::secondary_max_fraction),
      decode::field("spatial_precision_buffer_m", &R::spatial_precision_buffer_m));
}

inline auto describe(decode::Tag<WindSolverConfig>) {
  using R = WindSolverConfig;
  return decode::strict_record("WindSolverConfig",
                               decode::field("window_length_s", &R::window_length_s),
                               decode::field("window_step_s", &R::window_step_s),
                               decode::field("heading_diversity_gate", &R::heading_diversity_gate),
                               decode::field("min_altitude_m", &R::min_altitude_m),
                               decode::field("min_ground_speed_ms", &R::min_ground_speed_ms),
                               decode::field("min_tilt_deg", &R::min_tilt_deg),
                               decode::field("wind_speed_correction", &R::wind_speed_correction));
}

inline auto describe(decode::Tag<AppConfig>) {
  using R = AppConfig;
  // Each member here is itself a described record, which makes the snapshot a nested object:
  // "tiles" holds "zoom_cutoff" and "grid_cell_size_deg".
  return decode::strict_record("AppConfig", decode::field("ingest", &R::ingest),
                               decode::field("sensor_display", &R::sensor_display),
                               decode::field("wind_display", &R::wind_display),
                               decode::field("boundary_display", &R::boundary_display),
                               decode::field("tiles", &R::tiles),
                               decode::field("leak_detection", &R::leak_detection),
                               decode::field("wind_solver", &R::wind_solver));
}

// The embedded defaults text, byte for byte as in the source tree.
std::string_view config_defaults_text();

}  // namespace korv
