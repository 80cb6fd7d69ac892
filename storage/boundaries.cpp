// Single boundary features: add, update, delete, the two readers and the
// one-feature geometry read. The box returned is the entry's, never
// recomputed from the geometry.

#include "storage/boundaries.hpp"

#include <utility>

#include "storage/column_read.hpp"
#include "storage/point_query.hpp"
#include "storage/project_store.hpp"
#include "storage/row_edit.hpp"

namespace korv {
namespace {

// Turns boundary rows into features and carries out the store's boundary edits and reads. The
// edits and the geometry read lock the connection themselves and pass it to shared row helpers,
// with kWhat as the wording for the kind of row. The listing methods take no lock here: both go
// through visit_boundaries, which passes the store itself to point_query and has record_from_row
// build each record.
constexpr std::string_view kWhat = "boundary feature";

// The feature's columns start at `first`, which is 1 for the query in visit_boundaries because idx
// takes column 0.
sqlite::Result<BoundaryFeature> feature_from_row(const sqlite::Statement& row, int first) {
  BoundaryFeature feature;
  if (auto read = read_shape(row, first, feature); !read) {
    return std::unexpected(std::move(read.error()));
  }
  return feature;
}

// Depends on the column order of the SELECT in visit_boundaries, so change the two together. A bad
// idx is reported before a bad feature column.
sqlite::Result<BoundaryRecord> record_from_row(const sqlite::Statement& row) {
  auto idx = read_idx(row, 0);
  if (!idx) return std::unexpected(std::move(idx.error()));
  auto feature = feature_from_row(row, 1);
  if (!feature) return std::unexpected(std::move(feature.error()));
  return BoundaryRecord{*idx, std::move(*feature)};
}

}  // namespace

std::expected<std::uint32_t, CoreError> ProjectStore::add_boundary(
    LayerId layer, std::uint32_t file_idx, const BoundaryFeature& feature) const {
  // `locked` must outlive the helper call, which works on the connection borrowed from it.
  auto locked = lock_connection();
  if (!locked) return std::unexpected(locked.error());
  return add_single_row(locked->connection(), LayerKind::Boundaries, layer, file_idx,
                        LayerRow(feature));
}

std::expected<std::uint32_t, CoreError> ProjectStore::add_drawn_boundary(
    LayerId layer, const BoundaryFeature& feature) const {
  auto locked = lock_connection();
  if (!locked) return std::unexpected(locked.error());
  return add_drawn_row(locked->connection(), LayerKind::Boundaries, layer, LayerRow(feature));
}

std::expected<void, CoreError> ProjectStore::update_boundary(
    LayerId layer, std::uint32_t idx, const BoundaryFeature& feature) const {
  auto locked = lock_connection();
  if (!locked) return std::unexpected(locked.error());
  // The box goes in as the caller filled it, latitudes before longitudes; nothing here derives it
  // from geom_wkb.
  return update_shape_row(locked->connection(), RowTable::BoundaryFeature, kWhat, layer, idx,
                          feature.name, feature.geom_wkb,
                          {feature.min_lat, feature.max_lat, feature.min_lon, feature.max_lon});
}

std::expected<void, CoreError> ProjectStore::delete_boundary(LayerId layer,
                                                             std::uint32_t idx) const {
  auto locked = lock_connection();
  if (!locked) return std::unexpected(locked.error());
  return delete_single_row(locked->connection(), RowTable::BoundaryFeature, kWhat, layer, idx);
}

std::expected<std::vector<std::byte>, CoreError> ProjectStore::read_boundary_geometry(
    LayerId layer, std::uint32_t idx) const {
  auto locked = lock_connection();
  if (!locked) return std::unexpected(locked.error());
  return read_shape_geometry(locked->connection(), RowTable::BoundaryFeature, kWhat, layer, idx);
}

std::expected<std::vector<BoundaryRecord>, CoreError> ProjectStore::read_boundaries_indexed(
    LayerId layer) const {
  return point_query::collect_visited<BoundaryRecord>(
      [&](const RowVisitor<BoundaryRecord>& visit) { return visit_boundaries(layer, visit); });
}

std::expected<void, CoreError> ProjectStore::visit_boundaries(
    LayerId layer, const RowVisitor<BoundaryRecord>& visit) const {
  // The box entry's id packs both keys: layer 3, idx 5 gives 3 * 4294967296 + 5 = 12884901893.
  // SQLite gives <<, & and | equal precedence, so without the parentheses the mask would also
  // strip the layer bits. The inner join leaves out a feature that has no box entry.
  return point_query::visit_layer_rows(
      *this, layer,
      "SELECT f.idx, f.name, f.geom_wkb, r.min_lat, r.max_lat, r.min_lon, r.max_lon FROM "
      "boundary_feature AS f JOIN boundary_rtree AS r ON r.id = (f.layer_id << 32) | (f.idx & "
      "0xFFFFFFFF) WHERE f.layer_id = ? ORDER BY f.idx",
      record_from_row, visit);
}

std::expected<std::vector<BoundaryFeature>, CoreError> ProjectStore::read_boundaries(
    LayerId layer) const {
  // Keeps only the feature of each record, still in idx order, so gaps in the numbering can't be
  // seen from the result.
  return point_query::collect_visited_parts<BoundaryRecord, &BoundaryRecord::feature>(
      [&](const RowVisitor<BoundaryRecord>& visit) { return visit_boundaries(layer, visit); });
}

}  // namespace korv
