// Plume shapes (the plume members of the single-feature edits), their flow
// rates and their flux planes. A geometry edit keeps the flow rates and the
// planes: clearing them is the separate reset_plume_derived.

#include "storage/plumes.hpp"

#include <utility>

#include "storage/column_read.hpp"
#include "storage/point_query.hpp"
#include "storage/project_store.hpp"
#include "storage/row_edit.hpp"

namespace korv {
namespace {

// The noun in the "not found" texts, shared by the update, the delete and the flow rate write so
// that they name a missing shape alike.
constexpr std::string_view kWhat = "plume feature";

// Reads a shape whose columns start at `first`: name, geometry and the four box edges take first
// to first + 5, the five rates first + 6 to first + 10. With first = 1, as record_from_row passes,
// the rates are columns 7 to 11 of the SELECT in visit_plumes.
sqlite::Result<PlumeRow> plume_from_row(const sqlite::Statement& row, int first) {
  PlumeRow plume;
  if (auto read = read_shape(row, first, plume); !read) {
    return std::unexpected(std::move(read.error()));
  }
  // Matched to columns by position alone, so this order has to stay that of the rate columns in
  // visit_plumes; a swap would still compile and put, say, the minimum into the mean.
  std::optional<double>* rates[] = {
      &plume.flow_rate_kg_per_hour, &plume.flow_rate_mean_kg_per_hour,
      &plume.flow_rate_min_kg_per_hour, &plume.flow_rate_max_kg_per_hour,
      &plume.flow_rate_spread_pct};
  for (int i = 0; i < 5; ++i) {
    // A shape without computed rates is valid: its NULLs come back as none rather than as an error
    // or a zero.
    auto rate = sqlite::read_optional_f64(row, first + 6 + i);
    if (!rate) return std::unexpected(std::move(rate.error()));
    *rates[i] = *rate;
  }
  return plume;
}

// The idx sits ahead of the shape in column 0, which is why the shape is read from 1. Handed to
// visit_layer_rows as its row mapper, so an error here ends the whole walk.
sqlite::Result<PlumeRecord> record_from_row(const sqlite::Statement& row) {
  auto idx = read_idx(row, 0);
  if (!idx) return std::unexpected(std::move(idx.error()));
  auto plume = plume_from_row(row, 1);
  if (!plume) return std::unexpected(std::move(plume.error()));
  return PlumeRecord{*idx, std::move(*plume)};
}

// Maps a row of the SELECT in read_plume_planes by fixed positions: plume_idx, rate, signal flag,
// geometry. The seq column is only sorted by and not selected, so the order of the list is all
// that carries it.
sqlite::Result<PlumePlaneRecord> plane_from_row(const sqlite::Statement& row) {
  PlumePlaneRecord plane;
  auto plume_idx = read_idx(row, 0);
  if (!plume_idx) return std::unexpected(std::move(plume_idx.error()));
  auto q = sqlite::read_f64(row, 1);
  if (!q) return std::unexpected(std::move(q.error()));
  // Checked by hand because SQLite converts on reading: a text such as 'abc' would come back from
  // column_int64 as 0 and pass for a plane without signal.
  if (row.column_type(2) != sqlite::Statement::ColumnType::Integer) {
    return std::unexpected(sqlite::invalid_column_type(row, 2));
  }
  if (row.column_type(3) != sqlite::Statement::ColumnType::Blob) {
    return std::unexpected(sqlite::invalid_column_type(row, 3));
  }
  plane.plume_idx = *plume_idx;
  plane.q_kg_per_hour = *q;
  // Any nonzero integer counts as true, though insert_planes writes only 1 or 0.
  plane.with_signal = row.column_int64(2) != 0;
  const auto geometry = row.column_blob(3);
  // Copied out, since SQLite keeps a column's bytes valid only until the statement steps on, and
  // the record outlives that.
  plane.geom_wkb.assign(geometry.begin(), geometry.end());
  return plane;
}

// Having no planes to delete is a success, so this cannot tell a missing plume from one without
// planes. It opens no transaction; both paths that reach it hold one.
std::expected<void, CoreError> delete_planes(sqlite::Connection& connection, LayerId layer,
                                             std::uint32_t plume_idx) {
  auto removed = or_storage_error(sqlite::Statement::prepare(
      connection, "DELETE FROM plume_plane WHERE layer_id = ? AND plume_idx = ?"));
  if (!removed) return std::unexpected(removed.error());
  // Each step runs only if the one before it succeeded, so `ran` ends up holding the first error,
  // and the DELETE does not run with a parameter left unbound.
  auto ran = removed->bind_int64(1, layer.value);
  if (ran) ran = removed->bind_int64(2, plume_idx);
  if (ran) ran = removed->run();
  if (!ran) return std::unexpected(storage_error(std::move(ran.error())));
  return {};
}

// Replaces the plume's planes, numbering the new ones by their place in the vector. The old rows
// go first: if three planes (seq 0, 1, 2) are replaced by two, seq 2 would otherwise stay behind
// the new 0 and 1. An empty vector just clears them. The caller's transaction is what keeps a
// failure halfway from losing the old planes.
std::expected<void, CoreError> insert_planes(sqlite::Connection& connection, LayerId layer,
                                             std::uint32_t plume_idx,
                                             const std::vector<PlumePlaneRecord>& planes) {
  if (auto removed = delete_planes(connection, layer, plume_idx); !removed) return removed;
  auto insert = or_storage_error(sqlite::Statement::prepare(
      connection,
      "INSERT INTO plume_plane (layer_id, plume_idx, seq, q_kg_per_hour, with_signal, geom_wkb) "
      "VALUES (?,?,?,?,?,?)"));
  if (!insert) return std::unexpected(insert.error());
  for (std::size_t seq = 0; seq < planes.size(); ++seq) {
    const PlumePlaneRecord& plane = planes[seq];
    // One prepared statement serves all planes. SQLite refuses new binds on a statement that has
    // been stepped and not reset, so the reset comes first, harmless on the first pass.
    auto step = insert->reset();
    if (step) step = insert->bind_int64(1, layer.value);
    if (step) step = insert->bind_int64(2, plume_idx);
    if (step) step = insert->bind_int64(3, static_cast<std::int64_t>(seq));
    if (step) step = insert->bind_double(4, plane.q_kg_per_hour);
    if (step) step = insert->bind_int64(5, plane.with_signal ? 1 : 0);
    if (step) step = insert->bind_blob(6, plane.geom_wkb);
    if (step) step = insert->run();
    if (!step) return std::unexpected(storage_error(std::move(step.error())));
  }
  return {};
}

// Five numbers, or five NULLs when `rate` is none; a missing shape is
// "plume feature (layer, idx) not found".
std::expected<void, CoreError> write_flow_rate(sqlite::Connection& connection, LayerId layer,
                                               std::uint32_t idx,
                                               const std::optional<PlumeFlowRate>& rate) {
  auto statement = or_storage_error(sqlite::Statement::prepare(
      connection,
      "UPDATE plume SET flow_rate_kg_per_hour = ?, flow_rate_mean_kg_per_hour = ?, "
      "flow_rate_min_kg_per_hour = ?, flow_rate_max_kg_per_hour = ?, flow_rate_spread_pct = ? "
      "WHERE layer_id = ? AND idx = ?"));
  if (!statement) return std::unexpected(statement.error());
  // Starts out as success, which lets the loops below run; from then on it keeps the first
  // failure.
  sqlite::Result<void> bound;
  if (rate) {
    // In the order of the SET list. SQLite numbers parameters from 1, so values[0] goes to
    // parameter 1 and values[4] to 5, leaving 6 and 7 for the key.
    const double values[] = {rate->flow_rate_kg_per_hour, rate->flow_rate_mean_kg_per_hour,
                             rate->flow_rate_min_kg_per_hour, rate->flow_rate_max_kg_per_hour,
                             rate->flow_rate_spread_pct};
    for (int i = 0; i < 5 && bound; ++i) bound = statement->bind_double(i + 1, values[i]);
  } else {
    for (int i = 0; i < 5 && bound; ++i) bound = statement->bind_null(i + 1);
  }
  if (bound) bound = statement->bind_int64(6, layer.value);
  if (bound) bound = statement->bind_int64(7, idx);
  if (bound) bound = statement->run();
  if (!bound) return std::unexpected(storage_error(std::move(bound.error())));
  // SQLite counts the rows matched by an UPDATE even when the values stay the same, so zero means
  // that the shape does not exist. Clearing rates that are already NULL therefore succeeds.
  if (connection.changes() == 0) return std::unexpected(row_not_found(kWhat, layer, idx));
  return {};
}

}  // namespace

std::expected<std::uint32_t, CoreError> ProjectStore::add_plume(LayerId layer,
                                                                std::uint32_t file_idx,
                                                                const PlumeRow& plume) const {
  auto locked = lock_connection();
  if (!locked) return std::unexpected(locked.error());
  return add_single_row(locked->connection(), LayerKind::Plumes, layer, file_idx,
                        LayerRow(plume));
}

std::expected<std::uint32_t, CoreError> ProjectStore::add_drawn_plume(LayerId layer,
                                                                      const PlumeRow& plume) const {
  auto locked = lock_connection();
  if (!locked) return std::unexpected(locked.error());
  return add_drawn_row(locked->connection(), LayerKind::Plumes, layer, LayerRow(plume));
}

// Only the name, the geometry and the box are passed on. Rates set in `plume` are ignored here
// without an error; set_plume_flow_rate is the way to store them.
std::expected<void, CoreError> ProjectStore::update_plume(LayerId layer, std::uint32_t idx,
                                                          const PlumeRow& plume) const {
  auto locked = lock_connection();
  if (!locked) return std::unexpected(locked.error());
  return update_shape_row(locked->connection(), RowTable::Plume, kWhat, layer, idx, plume.name,
                          plume.geom_wkb,
                          {plume.min_lat, plume.max_lat, plume.min_lon, plume.max_lon});
}

std::expected<void, CoreError> ProjectStore::delete_plume(LayerId layer, std::uint32_t idx) const {
  auto locked = lock_connection();
  if (!locked) return std::unexpected(locked.error());
  return delete_single_row(locked->connection(), RowTable::Plume, kWhat, layer, idx);
}

// None clears all five rates. A single UPDATE is atomic by itself in SQLite, so no transaction is
// opened.
std::expected<void, CoreError> ProjectStore::set_plume_flow_rate(
    LayerId layer, std::uint32_t idx, const std::optional<PlumeFlowRate>& rate) const {
  auto locked = lock_connection();
  if (!locked) return std::unexpected(locked.error());
  return write_flow_rate(locked->connection(), layer, idx, rate);
}

// Clears rates and planes of all the listed plumes or of none, since the commit is reached only
// after each index succeeded. With {3, 9} and no plume 9, the call fails and the clearing of 3 is
// not committed. A repeated index does no harm: its second pass finds the shape again and no
// planes.
std::expected<void, CoreError> ProjectStore::reset_plume_derived(
    LayerId layer, std::span<const std::uint32_t> idxs) const {
  if (idxs.empty()) return {};
  auto locked = lock_connection();
  if (!locked) return std::unexpected(locked.error());
  sqlite::Connection& connection = locked->connection();
  // Declared after `locked`, so it is destroyed before it on every return, and the transaction is
  // over by the time the connection is released.
  auto transaction = or_storage_error(sqlite::Transaction::begin(connection));
  if (!transaction) return std::unexpected(transaction.error());
  for (const std::uint32_t idx : idxs) {
    // Ahead of the planes because this is the step that notices a missing shape; delete_planes
    // would accept it.
    if (auto cleared = write_flow_rate(connection, layer, idx, std::nullopt); !cleared) {
      return cleared;
    }
    if (auto removed = delete_planes(connection, layer, idx); !removed) return removed;
  }
  return or_storage_error(transaction->commit());
}

// Deleting and inserting share one transaction, so other connections see either the old planes or
// the complete new set.
std::expected<void, CoreError> ProjectStore::replace_plume_planes(
    LayerId layer, std::uint32_t plume_idx, const std::vector<PlumePlaneRecord>& planes) const {
  auto locked = lock_connection();
  if (!locked) return std::unexpected(locked.error());
  auto transaction = or_storage_error(sqlite::Transaction::begin(locked->connection()));
  if (!transaction) return std::unexpected(transaction.error());
  if (auto inserted = insert_planes(locked->connection(), layer, plume_idx, planes); !inserted) {
    return inserted;
  }
  return or_storage_error(transaction->commit());
}

std::expected<std::vector<PlumeRecord>, CoreError> ProjectStore::read_plumes_indexed(
    LayerId layer) const {
  return point_query::collect_visited<PlumeRecord>(
      [&](const RowVisitor<PlumeRecord>& visit) { return visit_plumes(layer, visit); });
}

// The store's connection stays locked for the whole walk, the calls to `visit` included, so a slow
// visitor holds up other users of the store. The box comes from the R*Tree, joined by the entry id
// that rtree_entry_id packs: layer 2, idx 5 gives 2 * 4294967296 + 5 = 8589934597. A shape without
// its entry is left out by the join, and the edges are those the tree stores, widened to float.
std::expected<void, CoreError> ProjectStore::visit_plumes(LayerId layer,
                                                          const RowVisitor<PlumeRecord>& visit) const {
  return point_query::visit_layer_rows(
      *this, layer,
      "SELECT f.idx, f.name, f.geom_wkb, r.min_lat, r.max_lat, r.min_lon, r.max_lon, "
      "f.flow_rate_kg_per_hour, f.flow_rate_mean_kg_per_hour, f.flow_rate_min_kg_per_hour, "
      "f.flow_rate_max_kg_per_hour, f.flow_rate_spread_pct FROM plume AS f JOIN plume_rtree AS r "
      "ON r.id = (f.layer_id << 32) | (f.idx & 0xFFFFFFFF) WHERE f.layer_id = ? ORDER BY f.idx",
      record_from_row, visit);
}

// Drops each idx, so a place in this list is not an idx: with shapes 0, 2 and 5, element 1 is
// shape 2. Edits by idx need read_plumes_indexed.
std::expected<std::vector<PlumeRow>, CoreError> ProjectStore::read_plumes(LayerId layer) const {
  return point_query::collect_visited_parts<PlumeRecord, &PlumeRecord::row>(
      [&](const RowVisitor<PlumeRecord>& visit) { return visit_plumes(layer, visit); });
}

// One flat list for the whole layer: the planes of a plume stand together, in the order in which
// they were given to replace_plume_planes.
std::expected<std::vector<PlumePlaneRecord>, CoreError> ProjectStore::read_plume_planes(
    LayerId layer) const {
  return point_query::read_layer_rows<PlumePlaneRecord>(
      *this, layer,
      "SELECT plume_idx, q_kg_per_hour, with_signal, geom_wkb FROM plume_plane WHERE layer_id = ? "
      "ORDER BY plume_idx, seq",
      plane_from_row);
}

}  // namespace korv
