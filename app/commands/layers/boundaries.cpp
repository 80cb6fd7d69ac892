/*
 * Adds, reshapes, deletes and lists the polygons of a boundaries layer. Each operation goes
 * through on_boundaries_layer, which supplies the store to a small piece of work. On the way in,
 * vertex rings are checked, boxed and encoded as WKB; on the way out, stored WKB is decoded to
 * rings or rendered as GeoJSON. Editing concerns the first polygon of a feature: entry_of shows
 * that one and reshaped replaces it, so the two must stay in step.
 */
#include "app/commands/layers/boundaries.hpp"

#include <utility>

#include "app/bus_args.hpp"
#include "app/commands/layers/layer_id_rows.hpp"
#include "storage/boundaries.hpp"
#include "tiles/geojson.hpp"

namespace korv {
namespace {

// Fixes the layer kind in one place; the command name is passed along with the work.
template <class Work>
auto on_boundaries_layer(AppState& state, LayerId layer, std::string_view command, Work&& work) {
  return on_layer_of_kind(state, layer, LayerKind::Boundaries, command, std::forward<Work>(work));
}

// The given rings, checked, with the box of the outer ring.
struct CheckedRings {
  PolygonRings rings;
  // Covers the outer ring alone, so reshaped must widen it when it keeps further polygons.
  ShapeBox box;
};

// Ring 0 is the outer ring, and both the point count and the box are taken from it. A closed
// triangle needs four points, its first corner repeated at the end, so 3 points are refused and 4
// accepted.
std::expected<CheckedRings, AppError> checked_rings(std::span<const std::vector<Vertex>> rings) {
  if (rings.empty()) {
    return std::unexpected(AppError::internal("boundary feature must have at least one ring"));
  }
  const std::vector<Vertex>& outer = rings.front();
  if (outer.size() < 4) {
    return std::unexpected(AppError::internal("outer ring needs ≥4 points (got " +
                                              std::to_string(outer.size()) + ")"));
  }
  auto box = finite_box(outer);
  if (!box) return std::unexpected(std::move(box.error()));
  CheckedRings checked{{}, *box};
  checked.rings.reserve(rings.size());
  // The order is kept, since the encoder and later readers take the first ring as the outer one.
  for (const auto& ring : rings) checked.rings.push_back(ring_of(ring));
  return checked;
}

// The fields are filled by position: both latitudes, then both longitudes. Values swapped here
// would put the feature's box in the wrong place.
BoundaryFeature feature_of(std::optional<std::string> name, std::vector<std::byte> geom_wkb,
                           const ShapeBox& box) {
  return BoundaryFeature{std::move(geom_wkb), std::move(name), box.min_lat,
                         box.max_lat,         box.min_lon,     box.max_lon};
}

// The feature that replaces `stored`: a feature of several polygons keeps
// all but its first, which the given rings replace, and its box grows over
// the kept outer rings; anything else becomes the Polygon of the given rings.
BoundaryFeature reshaped(std::optional<std::string> name, CheckedRings given,
                         std::span<const std::byte> stored) {
  // Geometry that cannot be decoded is treated like a single polygon and overwritten, so the
  // update does not fail on it.
  auto polygons = decode_wkb_polygons(stored);
  if (!polygons || polygons->size() < 2) {
    return feature_of(std::move(name), encode_wkb_polygon(given.rings), given.box);
  }
  ShapeBox box = given.box;
  // Starts at 1 because polygon 0 is being replaced and its old extent must not count. With three
  // stored polygons, 1 and 2 widen the box and the result is again a multipolygon of three.
  for (std::size_t kept = 1; kept < polygons->size(); ++kept) {
    const PolygonRings& polygon = (*polygons)[kept];
    // A polygon without rings has no front() to read.
    if (!polygon.empty()) widen_box(box, polygon.front());
  }
  polygons->front() = std::move(given.rings);
  return feature_of(std::move(name), encode_wkb_multipolygon(*polygons), box);
}

// Gives the first polygon's rings under the record's idx, the number that update and delete take.
// A geometry with no polygons gives an entry with no rings, not an error.
std::expected<BoundaryEntry, AppError> entry_of(const BoundaryRecord& record) {
  auto polygons = stored_polygons(record.feature.geom_wkb);
  if (!polygons) return std::unexpected(std::move(polygons.error()));
  BoundaryEntry entry{record.idx, record.feature.name, {}};
  if (polygons->empty()) return entry;
  entry.rings.reserve(polygons->front().size());
  for (const Ring& ring : polygons->front()) entry.rings.push_back(vertices_of(ring));
  return entry;
}

// The argument that carries a feature's rings.
struct RingsArg {
  using type = VertexRings;
  static constexpr std::string_view key = "rings";
};

}  // namespace

// Builds a single-polygon feature; rings after the first are encoded with it.
std::expected<BoundaryFeature, AppError> boundary_rings_to_wkb(
    std::optional<std::string> name, std::span<const std::vector<Vertex>> rings) {
  auto checked = checked_rings(rings);
  if (!checked) return std::unexpected(std::move(checked.error()));
  return feature_of(std::move(name), encode_wkb_polygon(checked->rings), checked->box);
}

std::expected<std::uint32_t, AppError> boundary_add(AppState& state, LayerId layer,
                                                    std::optional<std::string> name,
                                                    std::span<const std::vector<Vertex>> rings) {
  return on_boundaries_layer(
      state, layer, "boundary_add",
      [&](const ProjectStore& store) -> std::expected<std::uint32_t, AppError> {
        // The name is moved out of the captured argument, so this work is meant to run once.
        auto feature = boundary_rings_to_wkb(std::move(name), rings);
        if (!feature) return std::unexpected(std::move(feature.error()));
        return app_result_from_storage(store.add_drawn_boundary(layer, *feature));
      });
}

// The rings are checked before the store is read, so bad input changes nothing. The stored
// geometry is needed because the caller sends one polygon, and the others of a multipolygon must
// be carried over.
std::expected<void, AppError> boundary_update(AppState& state, LayerId layer, std::uint32_t idx,
                                              std::optional<std::string> name,
                                              std::span<const std::vector<Vertex>> rings) {
  return on_boundaries_layer(
      state, layer, "boundary_update",
      [&](const ProjectStore& store) -> std::expected<void, AppError> {
        auto checked = checked_rings(rings);
        if (!checked) return std::unexpected(std::move(checked.error()));
        auto stored = store.read_boundary_geometry(layer, idx);
        if (!stored) return std::unexpected(app_error_from_storage(std::move(stored.error())));
        const BoundaryFeature feature = reshaped(std::move(name), std::move(*checked), *stored);
        return app_result_from_storage(store.update_boundary(layer, idx, feature));
      });
}

std::expected<void, AppError> boundary_delete(AppState& state, LayerId layer, std::uint32_t idx) {
  return on_boundaries_layer(state, layer, "boundary_delete", [&](const ProjectStore& store) {
    return app_result_from_storage(store.delete_boundary(layer, idx));
  });
}

std::expected<std::vector<BoundaryEntry>, AppError> layer_boundaries_indexed(AppState& state,
                                                                             LayerId layer) {
  return on_boundaries_layer(state, layer, "layer_boundaries_indexed",
                             [&](const ProjectStore& store) {
                               return entries_of(store.read_boundaries_indexed(layer), &entry_of);
                             });
}

// The result is already JSON text, which is why its command row is marked RowAnswer::Text.
std::expected<std::string, AppError> layer_boundaries_geojson(AppState& state, LayerId layer) {
  return on_boundaries_layer(state, layer, "layer_boundaries_geojson",
                             [&](const ProjectStore& store) {
                               return geojson_view(store.read_boundaries_indexed(layer),
                                                   &boundaries_geojson, "boundaries");
                             });
}

// Add and update take their rings through RingsArg, which names the argument's key and type for
// the shared shape commands.
std::vector<CommandRow> boundary_command_rows() {
  constexpr auto queued = CommandMode::Queued;
  return {
      {"boundary_add", queued, &shape_add_command<RingsArg, &boundary_add>},
      {"boundary_update", queued, &shape_update_command<RingsArg, &boundary_update>},
      {"boundary_delete", queued, &layer_idx_command<&boundary_delete>},
      {"layer_boundaries_indexed", queued, &layer_id_command<&layer_boundaries_indexed>},
      {"layer_boundaries_geojson", queued,
       &layer_id_command<&layer_boundaries_geojson, RowAnswer::Text>},
  };
}

}  // namespace korv
