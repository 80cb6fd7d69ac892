/*
 * Turns plume outlines into stored polygons and back, and serves plumes and their flux planes as
 * entries or GeoJSON text. Adding and updating share plume_vertices_to_wkb, which checks the
 * outline, closes it and computes its bounding box before the store sees the row. Reading goes the
 * other way through entry_of, which decodes the stored polygon into vertices. Each operation hands
 * its store work to on_plumes_layer together with its command name, and the store's errors become
 * the application's on the way out.
 */
#include "app/commands/layers/plumes.hpp"

#include <utility>

#include "app/bus_args.hpp"
#include "app/commands/layers/layer_id_rows.hpp"
#include "storage/plumes.hpp"
#include "tiles/geojson.hpp"

namespace korv {
namespace {

// Fixes the layer kind for the operations below. The return type is deduced because the callers
// answer different types: an index, nothing, a list or a text.
template <class Work>
auto on_plumes_layer(AppState& state, LayerId layer, std::string_view command, Work&& work) {
  return on_layer_of_kind(state, layer, LayerKind::Plumes, command, std::forward<Work>(work));
}

// Geometry that cannot be decoded is an error for this plume; geometry that decodes to nothing
// still gives an entry, with no vertices.
std::expected<PlumeEntry, AppError> entry_of(const PlumeRecord& record) {
  auto polygons = stored_polygons(record.row.geom_wkb);
  if (!polygons) return std::unexpected(std::move(polygons.error()));
  const PlumeRow& row = record.row;
  // Filled by position, so the order must follow PlumeEntry's members. The bare {} holds the place
  // of the vertices, which are set below only when there is an outline.
  PlumeEntry entry{record.idx,
                   row.name,
                   {},
                   row.flow_rate_kg_per_hour,
                   row.flow_rate_mean_kg_per_hour,
                   row.flow_rate_min_kg_per_hour,
                   row.flow_rate_max_kg_per_hour,
                   row.flow_rate_spread_pct};
  // Both levels are tested because front() on an empty vector is undefined: there may be no
  // polygon, or a polygon without rings. Only the first ring of the first polygon is taken, so
  // holes and further polygons do not reach the entry.
  if (!polygons->empty() && !polygons->front().empty()) {
    entry.vertices = vertices_of(polygons->front().front());
  }
  return entry;
}

// The argument that carries a plume's outline.
struct VerticesArg {
  using type = std::vector<Vertex>;
  // The shape command templates take this struct as a parameter, which gives them both the
  // argument's name and its type.
  static constexpr std::string_view key = "vertices";
};

}  // namespace

// Expects an open or closed outline and returns a row with its ring closed. The derived figures,
// such as flow rates, are not set here.
std::expected<PlumeRow, AppError> plume_vertices_to_wkb(std::optional<std::string> name,
                                                        std::span<const Vertex> vertices) {
  // The count is taken before the ring is closed, so an open triangle with 3 vertices passes and 2
  // are refused. It also guarantees that front() and back() below have a point to return.
  if (vertices.size() < 3) {
    return std::unexpected(AppError::internal("plume polygon needs at least 3 vertices (got " +
                                              std::to_string(vertices.size()) + ")"));
  }
  auto box = finite_box(vertices);
  if (!box) return std::unexpected(std::move(box.error()));
  Ring outline = ring_of(vertices);
  // Copied, not referenced: push_back may reallocate the ring, and the first point is needed for
  // that very call.
  const RingPoint first = outline.front();
  const RingPoint last = outline.back();
  // A polygon ring must end on its starting point. The corners (0,0), (0,1), (1,1) become four
  // points ending in (0,0), while an outline already ending in (0,0) is left alone. The comparison
  // is exact, so a last point that is merely close still gets a closing one.
  if (last.x != first.x || last.y != first.y) outline.push_back(first);
  PlumeRow row;
  row.name = std::move(name);
  // The span covers just this one ring, so the polygon has an outer boundary and no holes.
  row.geom_wkb = encode_wkb_polygon(std::span(&outline, 1));
  // The box was computed from the vertices as given; the closing point repeats one of them and
  // cannot widen it.
  row.min_lat = box->min_lat;
  row.max_lat = box->max_lat;
  row.min_lon = box->min_lon;
  row.max_lon = box->max_lon;
  return row;
}

// The outline is converted inside the work, so whatever on_layer_of_kind refuses beforehand is
// reported ahead of a bad outline. A refused outline returns before the store is called.
std::expected<std::uint32_t, AppError> plume_add(AppState& state, LayerId layer,
                                                 std::optional<std::string> name,
                                                 std::span<const Vertex> vertices) {
  return on_plumes_layer(state, layer, "plume_add",
                         [&](const ProjectStore& store) -> std::expected<std::uint32_t, AppError> {
                           auto row = plume_vertices_to_wkb(std::move(name), vertices);
                           if (!row) return std::unexpected(std::move(row.error()));
                           return app_result_from_storage(store.add_drawn_plume(layer, *row));
                         });
}

// The whole outline is passed and checked as for a new plume, not as a change to single vertices.
// An absent name goes to the store as absent.
std::expected<void, AppError> plume_update(AppState& state, LayerId layer, std::uint32_t idx,
                                           std::optional<std::string> name,
                                           std::span<const Vertex> vertices) {
  return on_plumes_layer(state, layer, "plume_update",
                         [&](const ProjectStore& store) -> std::expected<void, AppError> {
                           auto row = plume_vertices_to_wkb(std::move(name), vertices);
                           if (!row) return std::unexpected(std::move(row.error()));
                           return app_result_from_storage(store.update_plume(layer, idx, *row));
                         });
}

std::expected<void, AppError> plume_delete(AppState& state, LayerId layer, std::uint32_t idx) {
  return on_plumes_layer(state, layer, "plume_delete", [&](const ProjectStore& store) {
    return app_result_from_storage(store.delete_plume(layer, idx));
  });
}

std::expected<void, AppError> plume_reset_derived(AppState& state, LayerId layer,
                                                  std::span<const std::uint32_t> idxs) {
  return on_plumes_layer(state, layer, "plume_reset_derived", [&](const ProjectStore& store) {
    return app_result_from_storage(store.reset_plume_derived(layer, idxs));
  });
}

// Each record read goes through entry_of, so the vertices shown are decoded from the stored
// geometry and not kept separately.
std::expected<std::vector<PlumeEntry>, AppError> layer_plumes_indexed(AppState& state,
                                                                      LayerId layer) {
  return on_plumes_layer(state, layer, "layer_plumes_indexed", [&](const ProjectStore& store) {
    return entries_of(store.read_plumes_indexed(layer), &entry_of);
  });
}

// Uses the same store read as the indexed list, but hands the records to a GeoJSON writer instead
// of building entries.
std::expected<std::string, AppError> layer_plumes_geojson(AppState& state, LayerId layer) {
  return on_plumes_layer(state, layer, "layer_plumes_geojson", [&](const ProjectStore& store) {
    return geojson_view(store.read_plumes_indexed(layer), &plumes_geojson, "plumes");
  });
}

// Reads the planes rather than the plume outlines, yet is still asked of a plumes layer.
std::expected<std::string, AppError> layer_flux_planes_geojson(AppState& state, LayerId layer) {
  return on_plumes_layer(state, layer, "layer_flux_planes_geojson", [&](const ProjectStore& store) {
    return geojson_view(store.read_plume_planes(layer), &flux_planes_geojson, "flux planes");
  });
}

namespace {

Reply plume_reset_derived_command(CommandCall& call) {
  auto state = call.state<AppState>("state");
  if (!state) return std::move(state.error());
  auto layer = read_arg<LayerId>(call, "layerId");
  if (!layer) return std::move(layer.error());
  auto idxs = read_arg<std::vector<std::uint32_t>>(call, "idxs");
  if (!idxs) return std::move(idxs.error());
  return result_reply(plume_reset_derived(**state, *layer, *idxs));
}

}  // namespace

// The two GeoJSON rows need RowAnswer::Text: their bodies already return finished text, which the
// default would send through result_reply instead of text_reply.
std::vector<CommandRow> plume_command_rows() {
  constexpr auto queued = CommandMode::Queued;
  return {
      {"plume_add", queued, &shape_add_command<VerticesArg, &plume_add>},
      {"plume_update", queued, &shape_update_command<VerticesArg, &plume_update>},
      {"plume_delete", queued, &layer_idx_command<&plume_delete>},
      {"plume_reset_derived", queued, &plume_reset_derived_command},
      {"layer_plumes_indexed", queued, &layer_id_command<&layer_plumes_indexed>},
      {"layer_plumes_geojson", queued, &layer_id_command<&layer_plumes_geojson, RowAnswer::Text>},
      {"layer_flux_planes_geojson", queued,
       &layer_id_command<&layer_flux_planes_geojson, RowAnswer::Text>},
  };
}

}  // namespace korv
