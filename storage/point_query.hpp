#pragma once

// Shared steps of the point-layer reads: binding a layer's entry range with
// a box, and collecting every row or none.

#include <expected>
#include <string>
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

// Steps to the end mapping each row; one bad row fails the whole list.
template <class T, class Map>
std::expected<std::vector<T>, CoreError> collect(sqlite::Statement& statement, Map map) {
  std::vector<T> rows;
  for (;;) {
    auto stepped = statement.step();
    if (!stepped) return std::unexpected(storage_error(std::move(stepped.error())));
    if (!*stepped) return rows;
    auto row = map(statement);
    if (!row) return std::unexpected(storage_error(std::move(row.error())));
    rows.push_back(std::move(*row));
  }
}

// Runs `sql` with the layer id as its one bind and collects the rows.
template <class T, class Map>
std::expected<std::vector<T>, CoreError> read_layer_rows(const ProjectStore& store, LayerId layer,
                                                         std::string_view sql, Map map) {
  auto locked = store.lock_connection();
  if (!locked) return std::unexpected(locked.error());
  auto statement = or_storage_error(sqlite::Statement::prepare(locked->connection(), sql));
  if (!statement) return std::unexpected(statement.error());
  if (auto b = statement->bind_int64(1, layer.value); !b) {
    return std::unexpected(storage_error(std::move(b.error())));
  }
  return collect<T>(*statement, map);
}

}  // namespace korv::point_query
