/*
 * Adds, deletes and rewrites single rows so that a kind's table, its R*Tree index and the owning
 * file's row_count change together or not at all. Public edits open a transaction, run their steps
 * in it and commit last; an early return drops the uncommitted transaction, which undoes the steps
 * already done. Adding goes through IngestSink, while deletes and updates run their own SQL. The
 * connection is shared by all the helpers, so each one finishes its statements before the commit.
 * The two readers at the start of the public part only convert columns of a row that the caller
 * has already stepped to.
 */
#include "storage/row_edit.hpp"

#include <string>
#include <utility>

#include "storage/column_read.hpp"
#include "storage/ingest_sink.hpp"
#include "storage/project_store.hpp"

namespace korv {
namespace {

std::expected<sqlite::Statement, CoreError> prepare(sqlite::Connection& connection,
                                                    const std::string& sql) {
  return or_storage_error(sqlite::Statement::prepare(connection, sql));
}

// Binds the integers from index 1 and steps to the end.
std::expected<void, CoreError> run_with(sqlite::Connection& connection, const std::string& sql,
                                        std::initializer_list<std::int64_t> values) {
  auto statement = prepare(connection, sql);
  if (!statement) return std::unexpected(statement.error());
  // SQLite numbers its parameters from 1, so the list order must match the order of the question
  // marks in the SQL.
  int index = 1;
  for (std::int64_t value : values) {
    if (auto bound = statement->bind_int64(index++, value); !bound) {
      return std::unexpected(storage_error(std::move(bound.error())));
    }
  }
  return or_storage_error(statement->run());
}

// The arithmetic happens inside the UPDATE, so no count is read out and written back. Going down
// stops at zero: a stored 0 gives MAX(-1, 0) = 0.
std::expected<void, CoreError> step_row_count(sqlite::Connection& connection, LayerId layer,
                                              std::uint32_t file_idx, bool up) {
  const std::string sql = up ? "UPDATE source_file SET row_count = row_count + 1 "
                               "WHERE layer_id = ? AND file_idx = ?"
                             : "UPDATE source_file SET row_count = MAX(row_count - 1, 0) "
                               "WHERE layer_id = ? AND file_idx = ?";
  return run_with(connection, sql, {layer.value, file_idx});
}

// The row's file_idx; none when the row is missing.
std::expected<std::optional<std::uint32_t>, CoreError> file_of_row(sqlite::Connection& connection,
                                                                   RowTable table, LayerId layer,
                                                                   std::uint32_t idx) {
  // SQLite can bind values but not table names, so the name is joined into the text and the two
  // keys stay parameters.
  const std::string sql = "SELECT file_idx FROM " + std::string(table_name(table)) +
                          " WHERE layer_id = ? AND idx = ?";
  auto statement = prepare(connection, sql);
  if (!statement) return std::unexpected(statement.error());
  auto bound = statement->bind_int64(1, layer.value);
  if (bound) bound = statement->bind_int64(2, idx);
  if (!bound) return std::unexpected(storage_error(std::move(bound.error())));
  auto row = statement->step();
  if (!row) return std::unexpected(storage_error(std::move(row.error())));
  // Success holding no value, which lets the caller tell a missing row from a failed read.
  if (!*row) return std::nullopt;
  const std::int64_t file_idx = statement->column_int64(0);
  // SQLite integers have 64 bits, so the range is checked before narrowing. Without this, a stored
  // 4294967296 would become 0 and the count of another file would be changed.
  if (file_idx < 0 || file_idx > 0xFFFFFFFFll) {
    return std::unexpected(storage_error(sqlite::SqliteError{
        20, "integral value out of range: file_idx " + std::to_string(file_idx)}));
  }
  return static_cast<std::uint32_t>(file_idx);
}

// Runs `step` between BEGIN and COMMIT; any failure rolls back.
template <class Step>
std::expected<std::uint32_t, CoreError> in_own_transaction(sqlite::Connection& connection,
                                                           Step step) {
  auto transaction = or_storage_error(sqlite::Transaction::begin(connection));
  if (!transaction) return std::unexpected(transaction.error());
  auto idx = step();
  if (!idx) return idx;
  // The idx is handed out only after the commit succeeds, so a caller never gets the number of a
  // row that was not kept.
  if (auto committed = transaction->commit(); !committed) {
    return std::unexpected(storage_error(std::move(committed.error())));
  }
  return idx;
}

}  // namespace

// Columns are read at fixed offsets: with first = 3 the name is column 3, the geometry 4 and the
// edges 5 to 8. The outputs count only on success, since name and geometry are already filled when
// a bad edge ends the read.
sqlite::Result<void> read_shape_columns(const sqlite::Statement& row, int first,
                                        std::optional<std::string>& name,
                                        std::vector<std::byte>& geom_wkb, ShapeBox& box) {
  auto read_name = sqlite::read_optional_text(row, first);
  if (!read_name) return std::unexpected(std::move(read_name.error()));
  // Checked first because SQLite would also hand out text as blob bytes, and a NULL as an empty
  // blob.
  if (row.column_type(first + 1) != sqlite::Statement::ColumnType::Blob) {
    return std::unexpected(sqlite::invalid_column_type(row, first + 1));
  }
  const auto geometry = row.column_blob(first + 1);
  // SQLite's blob memory lasts only until the statement moves on or ends, so the bytes are copied.
  geom_wkb.assign(geometry.begin(), geometry.end());
  name = std::move(*read_name);
  // This order is the column order, each minimum before its maximum and latitude before longitude;
  // a query feeding this reader must select the edges the same way.
  double* edges[] = {&box.min_lat, &box.max_lat, &box.min_lon, &box.max_lon};
  for (int i = 0; i < 4; ++i) {
    auto edge = sqlite::read_f64(row, first + 2 + i);
    if (!edge) return std::unexpected(std::move(edge.error()));
    *edges[i] = *edge;
  }
  return {};
}

sqlite::Result<std::uint32_t> read_idx(const sqlite::Statement& row, int index) {
  auto idx = sqlite::read_i64(row, index);
  if (!idx) return std::unexpected(std::move(idx.error()));
  // 4294967295 is the last value accepted; -1 and 4294967296 are errors instead of wrapping to
  // some other row's idx.
  if (*idx < 0 || *idx > 0xFFFFFFFFll) {
    return std::unexpected(sqlite::conversion_failure(sqlite::Statement::ColumnType::Integer,
                                                      index, "out of range for u32"));
  }
  return static_cast<std::uint32_t>(*idx);
}

CoreError row_not_found(std::string_view what, LayerId layer, std::uint32_t idx) {
  return CoreError::invalid_input(std::string(what) + " (" + std::to_string(layer.value) + ", " +
                                  std::to_string(idx) + ") not found");
}

// Nothing is undone here on failure: the row may already be written when raising the count fails,
// so the caller must then let its transaction roll back and not commit.
std::expected<std::uint32_t, CoreError> add_single_row_in_transaction(
    sqlite::Connection& connection, LayerKind kind, LayerId layer, std::uint32_t file_idx,
    const LayerRow& row) {
  auto idx = next_row_idx(connection, kind, layer);
  if (!idx) return std::unexpected(idx.error());
  {
    // The sink's statements must be finalised before the caller's COMMIT.
    auto sink = IngestSink::create(connection, layer, kind, file_idx, *idx);
    if (!sink) return std::unexpected(sink.error());
    if (auto pushed = sink->push_row(row); !pushed) return std::unexpected(pushed.error());
  }
  if (auto counted = step_row_count(connection, layer, file_idx, true); !counted) {
    return std::unexpected(counted.error());
  }
  return *idx;
}

std::expected<std::uint32_t, CoreError> add_single_row(sqlite::Connection& connection,
                                                       LayerKind kind, LayerId layer,
                                                       std::uint32_t file_idx,
                                                       const LayerRow& row) {
  return in_own_transaction(connection, [&] {
    return add_single_row_in_transaction(connection, kind, layer, file_idx, row);
  });
}

std::expected<std::uint32_t, CoreError> add_drawn_row(sqlite::Connection& connection,
                                                      LayerKind kind, LayerId layer,
                                                      const LayerRow& row) {
  return in_own_transaction(connection, [&]() -> std::expected<std::uint32_t, CoreError> {
    auto file_idx = find_or_insert_drawn_file(connection, layer);
    if (!file_idx) return file_idx;
    // The form without its own BEGIN is needed, because SQLite refuses a BEGIN inside an open
    // transaction.
    return add_single_row_in_transaction(connection, kind, layer, *file_idx, row);
  });
}

std::expected<void, CoreError> delete_single_row(sqlite::Connection& connection, RowTable table,
                                                 std::string_view what, LayerId layer,
                                                 std::uint32_t idx) {
  auto transaction = or_storage_error(sqlite::Transaction::begin(connection));
  if (!transaction) return std::unexpected(transaction.error());
  // Must come before the DELETE, since the row itself is where its file is recorded and the count
  // is lowered with it afterwards.
  auto file_idx = file_of_row(connection, table, layer, idx);
  if (!file_idx) return std::unexpected(file_idx.error());
  if (!*file_idx) return std::unexpected(row_not_found(what, layer, idx));
  const std::string row_delete =
      "DELETE FROM " + std::string(table_name(table)) + " WHERE layer_id = ? AND idx = ?";
  if (auto done = run_with(connection, row_delete, {layer.value, idx}); !done) {
    return std::unexpected(done.error());
  }
  // The R*Tree is a separate table keyed by one integer made from layer and idx. Its entry has to
  // be removed explicitly, or box searches would still find the deleted row.
  const std::string entry_delete = "DELETE FROM " + std::string(rtree_name(table)) + " WHERE id = ?";
  if (auto done = run_with(connection, entry_delete, {rtree_entry_id(layer, idx)}); !done) {
    return std::unexpected(done.error());
  }
  // Two dereferences: the first passes the error wrapper, the second the optional checked above.
  if (auto counted = step_row_count(connection, layer, **file_idx, false); !counted) {
    return std::unexpected(counted.error());
  }
  return or_storage_error(transaction->commit());
}

std::expected<void, CoreError> update_shape_row(sqlite::Connection& connection, RowTable table,
                                                std::string_view what, LayerId layer,
                                                std::uint32_t idx,
                                                const std::optional<std::string>& name,
                                                std::span<const std::byte> geom_wkb,
                                                const ShapeBox& box) {
  auto transaction = or_storage_error(sqlite::Transaction::begin(connection));
  if (!transaction) return std::unexpected(transaction.error());
  {
    auto statement = prepare(connection, "UPDATE " + std::string(table_name(table)) +
                                             " SET name = ?, geom_wkb = ? WHERE layer_id = ? AND "
                                             "idx = ?");
    if (!statement) return std::unexpected(statement.error());
    auto bound = name ? statement->bind_text(1, *name) : statement->bind_null(1);
    // Each step runs only if the one before it succeeded, so the first error is kept and the
    // UPDATE never runs with a parameter left unbound.
    if (bound) bound = statement->bind_blob(2, geom_wkb);
    if (bound) bound = statement->bind_int64(3, layer.value);
    if (bound) bound = statement->bind_int64(4, idx);
    if (bound) bound = statement->run();
    if (!bound) return std::unexpected(storage_error(std::move(bound.error())));
    // SQLite counts matched rows even when the new values equal the old, so 0 means there is no
    // such row. The count belongs to the latest statement and must be read before the entry's
    // UPDATE.
    if (connection.changes() == 0) return std::unexpected(row_not_found(what, layer, idx));
  }
  {
    auto statement = prepare(connection, "UPDATE " + std::string(rtree_name(table)) +
                                             " SET min_lat = ?, max_lat = ?, min_lon = ?, "
                                             "max_lon = ? WHERE id = ?");
    if (!statement) return std::unexpected(statement.error());
    // A default-constructed result is a success, so the loop starts binding; the edges take
    // parameters 1 to 4 and the entry id takes 5.
    sqlite::Result<void> bound;
    int index = 1;
    for (double edge : {box.min_lat, box.max_lat, box.min_lon, box.max_lon}) {
      if (bound) bound = statement->bind_double(index++, edge);
    }
    if (bound) bound = statement->bind_int64(5, rtree_entry_id(layer, idx));
    if (bound) bound = statement->run();
    if (!bound) return std::unexpected(storage_error(std::move(bound.error())));
  }
  return or_storage_error(transaction->commit());
}

}  // namespace korv
