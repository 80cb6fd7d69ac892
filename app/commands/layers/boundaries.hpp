#pragma once

// Boundary features drawn by hand, reshaped and deleted on a boundaries
// layer, and the views the shape editor and the map read them back from.
// Drawn features go into the layer's "(drawn)" file; imported ones can be
// reshaped and deleted alike and stay in their import file. Boundaries
// layers have no tiles and no layer-info record, so no edit here touches
// either cache.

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

// The outer ring first, then the holes, each a list of vertices.
using VertexRings = std::vector<std::vector<Vertex>>;

struct BoundaryEntry {
  std::uint32_t idx = 0;
  std::optional<std::string> name;
  // Every ring of the first stored polygon, as stored; none when it holds no
  // polygon.
  VertexRings rings;
};

inline auto describe(decode::Tag<BoundaryEntry>) {
  using R = BoundaryEntry;
  return decode::strict_record("BoundaryEntry", decode::field("idx", &R::idx),
                               decode::field("name", &R::name), decode::field("rings", &R::rings));
}

// At least one ring, an outer ring of at least 4 vertices, all of them
// finite, as one WKB Polygon of the rings exactly as given (never closed);
// the box covers the outer ring. Holes are stored unchecked.
std::expected<BoundaryFeature, AppError> boundary_rings_to_wkb(
    std::optional<std::string> name, std::span<const std::vector<Vertex>> rings);

// The new feature's idx: the layer's largest plus 1, or 0.
std::expected<std::uint32_t, AppError> boundary_add(AppState& state, LayerId layer,
                                                    std::optional<std::string> name,
                                                    std::span<const std::vector<Vertex>> rings);
// Replaces the name (none clears it) and the feature's shape. The editor
// edits a feature's first polygon only: on a feature of several polygons
// the rings replace the first and the others are kept, in order.
std::expected<void, AppError> boundary_update(AppState& state, LayerId layer, std::uint32_t idx,
                                              std::optional<std::string> name,
                                              std::span<const std::vector<Vertex>> rings);
// The whole feature; the other features keep their idx.
std::expected<void, AppError> boundary_delete(AppState& state, LayerId layer, std::uint32_t idx);
// Ascending idx; a damaged feature fails the whole list.
std::expected<std::vector<BoundaryEntry>, AppError> layer_boundaries_indexed(AppState& state,
                                                                             LayerId layer);
std::expected<std::string, AppError> layer_boundaries_geojson(AppState& state, LayerId layer);

// The five boundary rows, on the command thread.
std::vector<CommandRow> boundary_command_rows();

}  // namespace korv
