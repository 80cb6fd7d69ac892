#pragma once

// The single-feature edits shared by points, boundaries and plumes: one row
// of a kind's table with its R*Tree entry and its file's row_count, in one
// transaction on the caller's locked connection. The *_in_transaction forms
// join a transaction the caller has begun.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/core_error.hpp"
#include "core/layer.hpp"
#include "storage/layer_row.hpp"
#include "storage/layers.hpp"
#include "storage/sqlite.hpp"

namespace korv {

// Writes `row` as the layer's next idx into `file_idx` and returns that idx.
// `kind` picks the table (Sensor and Leaks share one). Runs inside the
// caller's open transaction, so it can be one step of a larger edit.
std::expected<std::uint32_t, CoreError> add_single_row_in_transaction(
    sqlite::Connection& connection, LayerKind kind, LayerId layer, std::uint32_t file_idx,
    const LayerRow& row);

// The same in a transaction of its own.
std::expected<std::uint32_t, CoreError> add_single_row(sqlite::Connection& connection,
                                                       LayerKind kind, LayerId layer,
                                                       std::uint32_t file_idx,
                                                       const LayerRow& row);

// A hand-placed feature: the layer's "(drawn)" file, created when missing,
// and `row` as its next idx, in one transaction, so a failed insert leaves no
// new empty file behind. Returns the new idx.
std::expected<std::uint32_t, CoreError> add_drawn_row(sqlite::Connection& connection,
                                                      LayerKind kind, LayerId layer,
                                                      const LayerRow& row);

// Removes row `idx` and its entry and lowers its file's row_count (never
// below 0). A missing row gives "<what> (layer, idx) not found".
std::expected<void, CoreError> delete_single_row(sqlite::Connection& connection, RowTable table,
                                                 std::string_view what, LayerId layer,
                                                 std::uint32_t idx);

// The box of a shape's entry.
struct ShapeBox {
  double min_lat = 0.0;
  double max_lat = 0.0;
  double min_lon = 0.0;
  double max_lon = 0.0;
};

// Reads name (NULL or text), geometry (a BLOB) and the four box edges from
// columns first .. first + 5 of a shape reader's row.
sqlite::Result<void> read_shape_columns(const sqlite::Statement& row, int first,
                                        std::optional<std::string>& name,
                                        std::vector<std::byte>& geom_wkb, ShapeBox& box);

// The same columns straight into a shape record (a boundary feature or a
// plume), whose box members take the entry's box.
template <class Shape>
sqlite::Result<void> read_shape(const sqlite::Statement& row, int first, Shape& shape) {
  ShapeBox box;
  if (auto read = read_shape_columns(row, first, shape.name, shape.geom_wkb, box); !read) {
    return read;
  }
  shape.min_lat = box.min_lat;
  shape.max_lat = box.max_lat;
  shape.min_lon = box.min_lon;
  shape.max_lon = box.max_lon;
  return {};
}

// An idx or plume_idx column: an integer from 0 to 2^32 - 1.
sqlite::Result<std::uint32_t> read_idx(const sqlite::Statement& row, int index);

// Replaces the name and geometry of shape `idx` of a boundary or plume table
// and moves its entry's box; its file and row_count stay. A missing row gives
// "<what> (layer, idx) not found" and writes nothing.
std::expected<void, CoreError> update_shape_row(sqlite::Connection& connection, RowTable table,
                                                std::string_view what, LayerId layer,
                                                std::uint32_t idx,
                                                const std::optional<std::string>& name,
                                                std::span<const std::byte> geom_wkb,
                                                const ShapeBox& box);

// "<what> (layer, idx) not found"
CoreError row_not_found(std::string_view what, LayerId layer, std::uint32_t idx);

}  // namespace korv
