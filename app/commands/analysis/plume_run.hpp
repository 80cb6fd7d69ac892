#pragma once

// The plume flow-rate run: every drawn shape of a plumes layer evaluated by
// flux planes against a sensor layer and the mean of a wind layer. The
// front end's command and the assistant's tool both call it.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "app/state.hpp"
#include "core/app_error.hpp"
#include "core/decode_declare.hpp"
#include "core/layer.hpp"
#include "core/run_overrides.hpp"

namespace korv {

struct PlumeQRunArgs {
  LayerId source_layer_id{0};  // SENSOR: the measured columns
  LayerId wind_layer_id{0};    // WIND: reduced to one speed and direction
  LayerId plume_layer_id{0};   // PLUMES: every drawn shape is evaluated
  std::optional<PlumeOverrides> overrides;
};

// One shape's outcome. The five rates are all present or all absent; a
// failed shape has only its idx, name and error.
struct PlumeShapeQ {
  std::uint32_t idx = 0;
  std::optional<std::string> name;
  std::optional<double> q_kg_per_hour;  // median over the planes with signal
  std::optional<double> mean_q_kg_per_hour;
  std::optional<double> min_q_kg_per_hour;
  std::optional<double> max_q_kg_per_hour;
  std::optional<double> spread_pct;
  std::uint32_t n_planes_total = 0;
  std::uint32_t n_planes_with_signal = 0;
  std::optional<double> background_ppm_m;
  std::optional<double> polygon_downwind_extent_m;
  std::optional<std::string> error;
};

inline auto describe(decode::Tag<PlumeShapeQ>) {
  using R = PlumeShapeQ;
  return decode::strict_record(
      "PlumeShapeQ", decode::field("idx", &R::idx), decode::field("name", &R::name),
      decode::field("qKgPerHour", &R::q_kg_per_hour),
      decode::field("meanQKgPerHour", &R::mean_q_kg_per_hour),
      decode::field("minQKgPerHour", &R::min_q_kg_per_hour),
      decode::field("maxQKgPerHour", &R::max_q_kg_per_hour),
      decode::field("spreadPct", &R::spread_pct), decode::field("nPlanesTotal", &R::n_planes_total),
      decode::field("nPlanesWithSignal", &R::n_planes_with_signal),
      decode::field("backgroundPpmM", &R::background_ppm_m),
      decode::field("polygonDownwindExtentM", &R::polygon_downwind_extent_m),
      decode::field("error", &R::error));
}

struct PlumeQResult {
  LayerId plume_layer_id{0};
  std::string plume_layer_name;
  double wind_speed_ms = 0.0;
  double wind_direction_deg = 0.0;  // blowing from, [0, 360)
  std::vector<PlumeShapeQ> shapes;  // idx order
};

inline auto describe(decode::Tag<PlumeQResult>) {
  using R = PlumeQResult;
  return decode::strict_record(
      "PlumeQResult", decode::field("plumeLayerId", &R::plume_layer_id),
      decode::field("plumeLayerName", &R::plume_layer_name),
      decode::field("windSpeedMs", &R::wind_speed_ms),
      decode::field("windDirectionDeg", &R::wind_direction_deg), decode::field("shapes", &R::shapes));
}

// Reads the layers under the project lock, computes every shape's flux
// planes with no lock held, then stores each shape's rates and plane chords
// in turn. A shape's own failure is its entry's error; the run's refusals
// are Internal texts beginning "plume: ". A shape edited meanwhile is left
// as the edit made it.
std::expected<PlumeQResult, AppError> run_plume_q(AppState& state, const PlumeQRunArgs& args);

}  // namespace korv
