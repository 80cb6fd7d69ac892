#pragma once

// What the plume and boundary edits share: vertices as the front end sends
// them, the box and finiteness check over a list of them, the reading of a
// stored shape, the order every edit runs in (the project lock, then the
// kind check naming the command, then the work, all under one hold), the
// two views and the rows of the add and update commands.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/bus.hpp"
#include "app/bus_args.hpp"
#include "app/state.hpp"
#include "core/app_error.hpp"
#include "core/layer.hpp"
#include "ingest/wkb/wkb.hpp"
#include "storage/project_store.hpp"
#include "storage/row_edit.hpp"
#include "tiles/layer_access.hpp"
#include "tiles/tile_error.hpp"

namespace korv {

// [x, y]: longitude, then latitude, in degrees.
using Vertex = std::array<double, 2>;

// The box of `vertices`, from +inf/-inf; the first vertex with a non-finite
// x or y fails with Internal "non-finite coordinate ({x}, {y})".
std::expected<ShapeBox, AppError> finite_box(std::span<const Vertex> vertices);

// Grows `box` over `ring`; coordinates that are NaN leave it as it was.
void widen_box(ShapeBox& box, const Ring& ring);

Ring ring_of(std::span<const Vertex> vertices);
std::vector<Vertex> vertices_of(const Ring& ring);

// The polygons of a stored geometry; a damaged one fails with Internal
// "WKB decode failed: {decoder's text}".
std::expected<std::vector<PolygonRings>, AppError> stored_polygons(
    std::span<const std::byte> geom_wkb);

// Locks the open project, checks that `layer` is of `kind` (the error names
// `command`) and runs `work(store)`, which answers std::expected<T, AppError>,
// before the lock is let go.
template <class Work>
auto on_layer_of_kind(AppState& state, LayerId layer, LayerKind kind, std::string_view command,
                      Work&& work) -> decltype(work(std::declval<const ProjectStore&>())) {
  auto project = lock_open_project(state);
  if (!project) return std::unexpected(std::move(project.error()));
  const ProjectStore& store = project->store();
  if (auto checked = require_layer_kind(store, layer, kind, command); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  return work(store);
}

// One entry per record, in order; the first record `entry_of` refuses
// fails the whole list.
template <class Entry, class Record>
std::expected<std::vector<Entry>, AppError> entries_of(
    std::expected<std::vector<Record>, CoreError> records,
    std::expected<Entry, AppError> (*entry_of)(const Record&)) {
  if (!records) return std::unexpected(app_error_from_storage(std::move(records.error())));
  std::vector<Entry> entries;
  entries.reserve(records->size());
  for (const Record& record : *records) {
    auto entry = entry_of(record);
    if (!entry) return std::unexpected(std::move(entry.error()));
    entries.push_back(std::move(*entry));
  }
  return entries;
}

// The GeoJSON text of the records; a writer's failure is Internal
// "{what} GeoJSON failed: {writer's text}".
template <class Record>
std::expected<std::string, AppError> geojson_view(
    std::expected<std::vector<Record>, CoreError> records,
    std::expected<std::string, TileError> (*writer)(std::span<const Record>),
    std::string_view what) {
  if (!records) return std::unexpected(app_error_from_storage(std::move(records.error())));
  auto text = writer(*records);
  if (!text) {
    return std::unexpected(
        AppError::internal(std::string(what) + " GeoJSON failed: " + text.error().display()));
  }
  return std::move(*text);
}

// The rows of an add (layerId, name, shape) and an update (layerId, idx,
// name, shape), read in that order; `Shape` names the shape's argument
// (`key`) and its type.
template <class Shape, auto add>
Reply shape_add_command(CommandCall& call) {
  auto state = call.state<AppState>("state");
  if (!state) return std::move(state.error());
  auto layer = read_arg<LayerId>(call, "layerId");
  if (!layer) return std::move(layer.error());
  auto name = read_optional_arg<std::string>(call, "name");
  if (!name) return std::move(name.error());
  auto shape = read_arg<typename Shape::type>(call, Shape::key);
  if (!shape) return std::move(shape.error());
  return result_reply(add(**state, *layer, std::move(*name), *shape));
}

template <class Shape, auto update>
Reply shape_update_command(CommandCall& call) {
  auto state = call.state<AppState>("state");
  if (!state) return std::move(state.error());
  auto layer = read_arg<LayerId>(call, "layerId");
  if (!layer) return std::move(layer.error());
  auto idx = read_arg<std::uint32_t>(call, "idx");
  if (!idx) return std::move(idx.error());
  auto name = read_optional_arg<std::string>(call, "name");
  if (!name) return std::move(name.error());
  auto shape = read_arg<typename Shape::type>(call, Shape::key);
  if (!shape) return std::move(shape.error());
  return result_reply(update(**state, *layer, *idx, std::move(*name), *shape));
}

}  // namespace korv
