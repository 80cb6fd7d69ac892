/*
 * Edits and reads the plumes of a layer and answers the bus commands for them. Each operation goes
 * through on_plumes_layer, which names the required layer kind and runs the work on the project's
 * store. Drawn outlines are first turned into a closed WKB polygon with its bounding box, and
 * adding and updating share that step. Reads go the other way, from stored records to vertex lists
 * or GeoJSON text. Errors of the store are converted to AppError before they leave an operation.
 */
#include "app/commands/plumes.hpp"

#include <utility>

#include "app/bus_args.hpp"
#include "app/commands/layer_id_rows.hpp"
#include "storage/plumes.hpp"
#include "tiles/geojson.hpp"

namespace korv {
namespace {

// Fixes the layer kind to Plumes for the operations below, so none of them can forget the check.
// The command name is passed along with it, and the result type is whatever the work returns.
template <class Work>
auto on_plumes_layer(AppState& state, LayerId layer, std::string_view command, Work&& work) {
  return on_layer_of_kind(state, layer, LayerKind::Plumes, command, std::forward<Work>(work));
}

// Joins the index and flow rates of a record with the outline already decoded from its geometry.
// The initializer is positional: its order must follow the fields of PlumeEntry, and the empty
// braces hold the place of the vertices, which are filled in below.
PlumeEntry entry_of(const PlumeRecord& record, std::vector<PolygonRings> polygons) {
  const PlumeRow& row = record.row;
  PlumeEntry entry{record.idx,
                   row.name,
                   {},
                   row.flow_rate_kg_per_hour,
                   row.flow_rate_mean_kg_per_hour,
                   row.flow_rate_min_kg_per_hour,
                   row.flow_rate_max_kg_per_hour,
                   row.flow_rate_spread_pct};
  // Just the first ring of the first polygon is returned, which in WKB is the outer boundary;
  // holes and further polygons are left out. Both levels are tested before front() is used, so a
  // geometry without polygons or rings gives an entry with no vertices.
  if (!polygons.empty() && !polygons.front().empty()) {
    entry.vertices = vertices_of(polygons.front().front());
  }
  return entry;
}

}  // namespace

std::expected<PlumeRow, AppError> plume_vertices_to_wkb(std::optional<std::string> name,
                                                        std::span<const Vertex> vertices) {
  // Three vertices are the least that is accepted, counted before the ring is closed. Two give an
  // internal error whose text ends in "(got 2)".
  if (vertices.size() < 3) {
    return std::unexpected(AppError::internal("plume polygon needs at least 3 vertices (got " +
                                              std::to_string(vertices.size()) + ")"));
  }
  // The box is computed before the geometry, so an error from it ends the conversion with nothing
  // encoded.
  auto box = finite_box(vertices);
  if (!box) return std::unexpected(std::move(box.error()));
  Ring outline = ring_of(vertices);
  const RingPoint first = outline.front();
  const RingPoint last = outline.back();
  // WKB rings repeat their first point at the end. Vertices A, B, C become A, B, C, A, while A, B,
  // C, A is already closed and stays at four points. The comparison is exact, so a last point that
  // differs slightly from the first still gets the closing point.
  if (last.x != first.x || last.y != first.y) outline.push_back(first);
  // Name, geometry and box are the only fields set here. The flow rates keep the defaults of
  // PlumeRow, since a drawn outline carries none.
  PlumeRow row;
  row.name = std::move(name);
  // The span covers a single ring, so the encoded polygon has an outer boundary and no holes.
  row.geom_wkb = encode_wkb_polygon(std::span(&outline, 1));
  row.min_lat = box->min_lat;
  row.max_lat = box->max_lat;
  row.min_lon = box->min_lon;
  row.max_lon = box->max_lon;
  return row;
}

std::expected<std::uint32_t, AppError> plume_add(AppState& state, LayerId layer,
                                                 std::optional<std::string> name,
                                                 std::span<const Vertex> vertices) {
  return on_plumes_layer(
      state, layer, "plume_add",
      [&](const ProjectStore& store) -> std::expected<std::uint32_t, AppError> {
        // The name is moved out of the caller's parameter through a reference capture, so this
        // work may run only once per call; a second run would find a moved-from name. The
        // conversion comes before the store call, so a bad outline writes nothing.
        auto row = plume_vertices_to_wkb(std::move(name), vertices);
        if (!row) return std::unexpected(std::move(row.error()));
        return app_result_from_storage(store.add_drawn_plume(layer, *row));
      });
}

// The replacement row is built wholly from the arguments, and the stored plume is not read first.
// A caller that wants to keep the old name must therefore send it again, as an absent name reaches
// the store as absent.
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

// The whole list of indexes goes to the store in one call, so how unknown or repeated indexes are
// treated is decided there and not here.
std::expected<void, AppError> plume_reset_derived(AppState& state, LayerId layer,
                                                  std::span<const std::uint32_t> idxs) {
  return on_plumes_layer(state, layer, "plume_reset_derived", [&](const ProjectStore& store) {
    return app_result_from_storage(store.reset_plume_derived(layer, idxs));
  });
}

std::expected<std::vector<PlumeEntry>, AppError> layer_plumes_indexed(AppState& state,
                                                                      LayerId layer) {
  return on_plumes_layer(
      state, layer, "layer_plumes_indexed",
      [&](const ProjectStore& store) -> std::expected<std::vector<PlumeEntry>, AppError> {
        auto records = store.read_plumes_indexed(layer);
        if (!records) return std::unexpected(app_error_from_storage(std::move(records.error())));
        std::vector<PlumeEntry> entries;
        entries.reserve(records->size());
        // Entries keep the order of the records. A single geometry that cannot be decoded fails
        // the whole call, so the caller never gets a list with plumes silently missing.
        for (const PlumeRecord& record : *records) {
          auto polygons = stored_polygons(record.row.geom_wkb);
          if (!polygons) return std::unexpected(std::move(polygons.error()));
          entries.push_back(entry_of(record, std::move(*polygons)));
        }
        return entries;
      });
}

std::expected<std::string, AppError> layer_plumes_geojson(AppState& state, LayerId layer) {
  return on_plumes_layer(
      state, layer, "layer_plumes_geojson",
      [&](const ProjectStore& store) -> std::expected<std::string, AppError> {
        auto records = store.read_plumes_indexed(layer);
        if (!records) return std::unexpected(app_error_from_storage(std::move(records.error())));
        // The GeoJSON is written straight from the stored records, without the PlumeEntry step of
        // layer_plumes_indexed. A writer failure is reported as internal, with a prefix that tells
        // it apart from a storage error.
        auto text = plumes_geojson(*records);
        if (!text) {
          return std::unexpected(
              AppError::internal("plumes GeoJSON failed: " + text.error().display()));
        }
        return std::move(*text);
      });
}

// Works on the same kind of layer as the plume outlines but reads the planes through their own
// store call, so the two GeoJSON texts are independent of each other.
std::expected<std::string, AppError> layer_flux_planes_geojson(AppState& state, LayerId layer) {
  return on_plumes_layer(
      state, layer, "layer_flux_planes_geojson",
      [&](const ProjectStore& store) -> std::expected<std::string, AppError> {
        auto planes = store.read_plume_planes(layer);
        if (!planes) return std::unexpected(app_error_from_storage(std::move(planes.error())));
        auto text = flux_planes_geojson(*planes);
        if (!text) {
          return std::unexpected(
              AppError::internal("flux planes GeoJSON failed: " + text.error().display()));
        }
        return std::move(*text);
      });
}

namespace {

Reply plume_add_command(CommandCall& call) {
  auto state = call.state<AppState>("state");
  if (!state) return std::move(state.error());
  auto layer = read_arg<LayerId>(call, "layerId");
  if (!layer) return std::move(layer.error());
  // Two levels are at play here: the outer result says whether the argument could be read, the
  // inner optional whether a name was given. After the check, *name is still an optional and is
  // passed on as one.
  auto name = read_optional_arg<std::string>(call, "name");
  if (!name) return std::move(name.error());
  auto vertices = read_arg<std::vector<Vertex>>(call, "vertices");
  if (!vertices) return std::move(vertices.error());
  return result_reply(plume_add(**state, *layer, std::move(*name), *vertices));
}

Reply plume_update_command(CommandCall& call) {
  auto state = call.state<AppState>("state");
  if (!state) return std::move(state.error());
  auto layer = read_arg<LayerId>(call, "layerId");
  if (!layer) return std::move(layer.error());
  auto idx = read_arg<std::uint32_t>(call, "idx");
  if (!idx) return std::move(idx.error());
  auto name = read_optional_arg<std::string>(call, "name");
  if (!name) return std::move(name.error());
  auto vertices = read_arg<std::vector<Vertex>>(call, "vertices");
  if (!vertices) return std::move(vertices.error());
  return result_reply(plume_update(**state, *layer, *idx, std::move(*name), *vertices));
}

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

// The plain handlers above serve the commands with extra arguments; those that take a layer, or a
// layer and an index, are made from the shared templates. The two GeoJSON bodies return finished
// text and so use the text variant.
std::vector<CommandRow> plume_command_rows() {
  constexpr auto queued = CommandMode::Queued;
  return {
      {"plume_add", queued, &plume_add_command},
      {"plume_update", queued, &plume_update_command},
      {"plume_delete", queued, &layer_idx_command<&plume_delete>},
      {"plume_reset_derived", queued, &plume_reset_derived_command},
      {"layer_plumes_indexed", queued, &layer_id_command<&layer_plumes_indexed>},
      {"layer_plumes_geojson", queued, &layer_id_text_command<&layer_plumes_geojson>},
      {"layer_flux_planes_geojson", queued, &layer_id_text_command<&layer_flux_planes_geojson>},
  };
}

}  // namespace korv
