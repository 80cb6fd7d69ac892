#pragma once

// Plume shapes drawn, reshaped and deleted by hand on a plumes layer, the
// clearing of their flow-rate results, and the views the shape editor and
// the map read them back from. Drawn shapes go into the layer's "(drawn)"
// file. Plumes layers have no tiles and no layer-info record, so no edit
// here touches either cache.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/bus.hpp"
#include "app/commands/layers/shape_edits.hpp"
#include "app/state.hpp"
#include "core/app_error.hpp"
#include "core/decode_declare.hpp"
#include "core/layer.hpp"
#include "storage/layer_row.hpp"

namespace korv {

struct PlumeEntry {
  std::uint32_t idx = 0;
  std::optional<std::string> name;
  // The outer ring of the first stored polygon, as stored (closed).
  std::vector<Vertex> vertices;
  std::optional<double> flow_rate_kg_per_hour;
  std::optional<double> flow_rate_mean_kg_per_hour;
  std::optional<double> flow_rate_min_kg_per_hour;
  std::optional<double> flow_rate_max_kg_per_hour;
  std::optional<double> flow_rate_spread_pct;
};

inline auto describe(decode::Tag<PlumeEntry>) {
  using R = PlumeEntry;
  return decode::strict_record(
      "PlumeEntry", decode::field("idx", &R::idx), decode::field("name", &R::name),
      decode::field("vertices", &R::vertices),
      decode::field("flowRateKgPerHour", &R::flow_rate_kg_per_hour),
      decode::field("flowRateMeanKgPerHour", &R::flow_rate_mean_kg_per_hour),
      decode::field("flowRateMinKgPerHour", &R::flow_rate_min_kg_per_hour),
      decode::field("flowRateMaxKgPerHour", &R::flow_rate_max_kg_per_hour),
      decode::field("flowRateSpreadPct", &R::flow_rate_spread_pct));
}

// An outline of at least 3 vertices, all finite, as a one-ring WKB Polygon,
// closed by repeating the first vertex when the last differs from it; the
// box covers the given vertices. The name is kept as given.
std::expected<PlumeRow, AppError> plume_vertices_to_wkb(std::optional<std::string> name,
                                                        std::span<const Vertex> vertices);

// The new shape's idx: the layer's largest plus 1, or 0.
std::expected<std::uint32_t, AppError> plume_add(AppState& state, LayerId layer,
                                                 std::optional<std::string> name,
                                                 std::span<const Vertex> vertices);
// Replaces the outline and the name (none clears it); the flow rates and
// flux planes stay until plume_reset_derived names the shape.
std::expected<void, AppError> plume_update(AppState& state, LayerId layer, std::uint32_t idx,
                                           std::optional<std::string> name,
                                           std::span<const Vertex> vertices);
// The shape's flux planes go with it; the other shapes keep their idx.
std::expected<void, AppError> plume_delete(AppState& state, LayerId layer, std::uint32_t idx);
// Clears the flow rates and flux planes of every listed shape, or, when one
// is missing, of none.
std::expected<void, AppError> plume_reset_derived(AppState& state, LayerId layer,
                                                  std::span<const std::uint32_t> idxs);
// Ascending idx; a damaged shape fails the whole list.
std::expected<std::vector<PlumeEntry>, AppError> layer_plumes_indexed(AppState& state,
                                                                      LayerId layer);
std::expected<std::string, AppError> layer_plumes_geojson(AppState& state, LayerId layer);
std::expected<std::string, AppError> layer_flux_planes_geojson(AppState& state, LayerId layer);

// The seven plume rows, on the command thread.
std::vector<CommandRow> plume_command_rows();

}  // namespace korv
