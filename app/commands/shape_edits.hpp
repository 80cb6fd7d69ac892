#pragma once

// What the plume and boundary edits share: vertices as the front end sends
// them, the box and finiteness check over a list of them, the reading of a
// stored shape, and the order every edit runs in (the project lock, then the
// kind check naming the command, then the work, all under one hold).

#include <array>
#include <cstddef>
#include <expected>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "app/state.hpp"
#include "core/app_error.hpp"
#include "core/layer.hpp"
#include "ingest/wkb/wkb.hpp"
#include "storage/project_store.hpp"
#include "storage/row_edit.hpp"
#include "tiles/layer_access.hpp"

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

}  // namespace korv
