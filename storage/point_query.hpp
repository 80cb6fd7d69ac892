#pragma once

// Shared steps of the point-layer reads: binding a layer's entry range with
// a box, and collecting every row or none.

#include <expected>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/color_attribute.hpp"
#include "core/core_error.hpp"
#include "storage/layers.hpp"
#include "storage/project_store.hpp"
#include "storage/sqlite.hpp"

namespace korv::point_query {

enum class BindLayer : bool { No, Yes };

// Binds layer_id (unless BindLayer::No), the range's begin and end, then the
// box as max_lat, min_lat, max_lon, min_lon, from `first_index`. Returns the
// next index.
std::expected<int, CoreError> bind_layer_box(sqlite::Statement& statement, int first_index,
                                             LayerId layer, const EntryIdRange& range,
                                             const LayerBbox& bbox,
                                             BindLayer with_layer = BindLayer::Yes);

// The statements of the raw, top-N and grid tile queries.
std::string tile_raw_sql(ColorAttribute column, bool with_stride);
std::string tile_top_n_sql(ColorAttribute column);
std::string tile_grid_sql(ColorAttribute column);

// Steps to the end handing each mapped row to `visit`, one at a time; a
// visit that answers false stops the walk early (the caller keeps why).
template <class Map, class Visit>
std::expected<void, CoreError> visit_rows(sqlite::Statement& statement, Map map, Visit&& visit) {
  for (;;) {
    auto stepped = statement.step();
    if (!stepped) return std::unexpected(storage_error(std::move(stepped.error())));
    if (!*stepped) return {};
    auto row = map(statement);
    if (!row) return std::unexpected(storage_error(std::move(row.error())));
    if (!visit(std::move(*row))) return {};
  }
}

// Steps to the end mapping each row; one bad row fails the whole list.
template <class T, class Map>
std::expected<std::vector<T>, CoreError> collect(sqlite::Statement& statement, Map map) {
  std::vector<T> rows;
  auto visited = visit_rows(statement, map, [&](auto&& row) {
    rows.push_back(std::forward<decltype(row)>(row));
    return true;
  });
  if (!visited) return std::unexpected(std::move(visited.error()));
  return rows;
}

// Runs `sql` with the layer id as its one bind, handing over each row.
template <class Map, class Visit>
std::expected<void, CoreError> visit_layer_rows(const ProjectStore& store, LayerId layer,
                                                std::string_view sql, Map map, Visit&& visit) {
  auto locked = store.lock_connection();
  if (!locked) return std::unexpected(locked.error());
  auto statement = or_storage_error(sqlite::Statement::prepare(locked->connection(), sql));
  if (!statement) return std::unexpected(statement.error());
  if (auto b = statement->bind_int64(1, layer.value); !b) {
    return std::unexpected(storage_error(std::move(b.error())));
  }
  return visit_rows(*statement, map, std::forward<Visit>(visit));
}

// The list form of a streaming read: every row `visit_all` hands to its
// visitor, collected in order.
template <class T, class VisitAll>
std::expected<std::vector<T>, CoreError> collect_visited(VisitAll&& visit_all) {
  std::vector<T> rows;
  auto visited = visit_all([&](T&& row) {
    rows.push_back(std::move(row));
    return true;
  });
  if (!visited) return std::unexpected(std::move(visited.error()));
  return rows;
}

// The same for a read of records whose `part` member is the row wanted (a
// row read with its idx, listed without it).
template <class Record, auto part, class VisitAll>
auto collect_visited_parts(VisitAll&& visit_all) {
  using Part = std::remove_cvref_t<decltype(std::declval<Record&>().*part)>;
  std::vector<Part> parts;
  auto visited = visit_all([&](Record&& record) {
    parts.push_back(std::move(record.*part));
    return true;
  });
  if (!visited) return std::expected<std::vector<Part>, CoreError>(std::unexpected(std::move(visited.error())));
  return std::expected<std::vector<Part>, CoreError>(std::move(parts));
}

// Runs `sql` with the layer id as its one bind and collects the rows.
template <class T, class Map>
std::expected<std::vector<T>, CoreError> read_layer_rows(const ProjectStore& store, LayerId layer,
                                                         std::string_view sql, Map map) {
  return collect_visited<T>(
      [&](auto visit) { return visit_layer_rows(store, layer, sql, map, std::move(visit)); });
}

}  // namespace korv::point_query
