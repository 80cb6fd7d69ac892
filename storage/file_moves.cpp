// Moving source files between layers of one kind, and deleting them, each in
// one transaction with the kind's R*Tree kept in step.

#include "storage/file_moves.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "storage/project_store.hpp"
#include "storage/rtree_pack.hpp"

namespace korv {
namespace {

using sqlite::Statement;

// Yields "?,?,?" for n = 3 and an empty string for n = 0. The IN lists built from it are never
// empty, because move_files and delete_files both return early on an empty file list.
std::string sql_placeholders(std::size_t n) {
  std::string text;
  for (std::size_t i = 0; i < n; ++i) text += i == 0 ? "?" : ",?";
  return text;
}

// The same text serves the SELECT and the INSERT of copy_file_rows, so values carry over by
// position and the order here need not match the table's. layer_id, idx and file_idx are left out
// because a move gives each of them a new value. A column missing from this list would be lost
// when a file is moved.
std::string_view copied_columns(RowTable table) {
  switch (table) {
    case RowTable::SensorPoint:
      return "lat, lon, ts_ms, altitude, pitch, roll, heading, ground_speed, value, extras_json, "
             "alt_ttf";
    case RowTable::WindSample: return "lat, lon, ts_ms, speed_ms, direction_deg, height_m, rose_json";
    case RowTable::BoundaryFeature:
    case RowTable::Plume: return "name, geom_wkb";
  }
  return "";
}

// Must equal the number of names in copied_columns for the same table: it sets both the
// placeholder count and how many columns are bound. A sensor point has 11, which with the three
// key columns makes 14 parameters.
int copied_column_count(RowTable table) {
  switch (table) {
    case RowTable::SensorPoint: return 11;
    case RowTable::WindSample: return 7;
    case RowTable::BoundaryFeature:
    case RowTable::Plume: return 2;
  }
  return 0;
}

std::expected<Statement, CoreError> prepare(sqlite::Connection& connection, const std::string& sql) {
  return or_storage_error(Statement::prepare(connection, sql));
}

// values[i] goes to parameter first + i. Binding stops at the first failure, which is returned; an
// empty list binds nothing and succeeds.
sqlite::Result<void> bind_all(Statement& statement, int first,
                              const std::vector<std::int64_t>& values) {
  sqlite::Result<void> bound;
  for (std::size_t i = 0; i < values.size() && bound; ++i) {
    bound = statement.bind_int64(first + static_cast<int>(i), values[i]);
  }
  return bound;
}

// The value of column `from` of `source` bound as stored into `index`.
sqlite::Result<void> bind_copied(Statement& target, int index, const Statement& source, int from) {
  // Choosing by the stored type rather than the column's name keeps each value as it is. A
  // compressed extras BLOB is passed on as bytes, without being inflated and compressed again.
  switch (source.column_type(from)) {
    case Statement::ColumnType::Integer: return target.bind_int64(index, source.column_int64(from));
    case Statement::ColumnType::Real: return target.bind_double(index, source.column_double(from));
    case Statement::ColumnType::Text: return target.bind_text(index, source.column_text(from));
    case Statement::ColumnType::Blob: return target.bind_blob(index, source.column_blob(from));
    case Statement::ColumnType::Null: break;
  }
  return target.bind_null(index);
}

// An unknown layer id gives LayerNotFound, while a kind text that parse_layer_kind does not know
// is reported as a storage error. Both callers use this as their check that the layer exists,
// before they change anything.
std::expected<LayerKind, CoreError> read_layer_kind(sqlite::Connection& connection, LayerId layer) {
  auto statement = prepare(connection, "SELECT kind FROM layer WHERE id = ?");
  if (!statement) return std::unexpected(statement.error());
  if (auto b = statement->bind_int64(1, layer.value); !b) return std::unexpected(storage_error(b.error()));
  auto row = statement->step();
  if (!row) return std::unexpected(storage_error(std::move(row.error())));
  if (!*row) return std::unexpected(CoreError(CoreError::LayerNotFound{layer}));
  const std::string text = statement->column_text(0);
  auto kind = parse_layer_kind(text);
  if (!kind) {
    return std::unexpected(storage_error(sqlite::SqliteError{20, "unknown layer kind: " + text}));
  }
  return *kind;
}

// Copies the source_file row of `old_file` of src as `new_file` of dst;
// false when src has no such file.
std::expected<bool, CoreError> copy_source_file(sqlite::Connection& connection, LayerId src,
                                                LayerId dst, std::uint32_t old_file,
                                                std::uint32_t new_file) {
  auto read = prepare(connection,
                      "SELECT source_path, display_name, template_id, column_mapping_json, "
                      "row_count, ingest_ts_ms FROM source_file WHERE layer_id = ? AND file_idx = ?");
  if (!read) return std::unexpected(read.error());
  if (auto b = bind_all(*read, 1, {src.value, old_file}); !b) return std::unexpected(storage_error(b.error()));
  auto row = read->step();
  if (!row) return std::unexpected(storage_error(std::move(row.error())));
  // Not an error: move_files skips such a file and goes on with the rest of the list.
  if (!*row) return false;
  auto insert = prepare(connection,
                        "INSERT INTO source_file (layer_id, file_idx, source_path, display_name, "
                        "template_id, column_mapping_json, row_count, ingest_ts_ms) VALUES (?, ?, "
                        "?, ?, ?, ?, ?, ?)");
  if (!insert) return std::unexpected(insert.error());
  // Parameters 1 and 2 are the new key. The six columns read, 0 to 5, then go to parameters 3 to
  // 8, so the SELECT and INSERT lists must keep the same order. The ingest time is copied too, so
  // a moved file keeps its original one.
  auto bound = bind_all(*insert, 1, {dst.value, new_file});
  for (int i = 0; i < 6 && bound; ++i) bound = bind_copied(*insert, 3 + i, *read, i);
  if (bound) bound = insert->run();
  if (!bound) return std::unexpected(storage_error(std::move(bound.error())));
  return true;
}

// Where one file's rows are read from and where they go. Both layer ids and both file numbers are
// needed, since a file usually gets another number in the destination.
struct FileCopy {
  LayerId src;
  LayerId dst;
  std::uint32_t old_file = 0;
  std::uint32_t new_file = 0;
};

// A moved row's entry id in the source layer and in the destination.
struct MovedEntry {
  // The key by which move_entries finds this pair again once the tree hands back the removed
  // entry.
  std::int64_t old_id = 0;
  std::int64_t new_id = 0;
};

// Copies one file's rows numbered on from `next_idx`, noting each row's
// entry ids in `entries`.
std::expected<std::uint64_t, CoreError> copy_file_rows(sqlite::Connection& connection,
                                                       RowTable table, const FileCopy& copy,
                                                       std::uint32_t& next_idx,
                                                       std::vector<MovedEntry>& entries) {
  const std::string rows(table_name(table));
  const std::string columns(copied_columns(table));
  const int column_count = copied_column_count(table);
  // Reading by idx keeps the rows in their old order under the new numbers, and gaps close: with
  // next_idx at 500, old rows 10, 12 and 15 become 500, 501 and 502. The inserts go into the same
  // table while this SELECT is still open, but under another layer_id, so it never meets its own
  // copies. That relies on move_files refusing equal layers.
  auto row_read = prepare(connection, "SELECT idx, " + columns + " FROM " + rows + " WHERE layer_id = ? AND file_idx = ? ORDER BY idx");
  auto row_insert = prepare(connection, "INSERT INTO " + rows + " (layer_id, idx, file_idx, " + columns + ") VALUES (?, ?, ?, " + sql_placeholders(column_count) + ")");
  for (auto* s : {&row_read, &row_insert}) {
    if (!*s) return std::unexpected(s->error());
  }
  if (auto b = bind_all(*row_read, 1, {copy.src.value, copy.old_file}); !b) return std::unexpected(storage_error(b.error()));
  std::uint64_t copied = 0;
  for (;;) {
    auto row = row_read->step();
    if (!row) return std::unexpected(storage_error(std::move(row.error())));
    if (!*row) return copied;
    const auto old_idx = static_cast<std::uint32_t>(row_read->column_int64(0));
    // next_idx belongs to the caller and runs on across files, so the next file starts where this
    // one ended.
    const std::uint32_t new_idx = next_idx++;
    // SQLite refuses new bindings on a statement that has been stepped and not reset, so each row
    // starts with a reset. Every later step runs only if the one before it succeeded.
    auto step = row_insert->reset();
    if (step) step = bind_all(*row_insert, 1, {copy.dst.value, new_idx, copy.new_file});
    // Column 0 of the read is idx, so the copied columns start at 1. Parameters 1 to 3 hold the
    // new key, so they land from 4 on: for a wind sample, columns 1 to 7 go to parameters 4 to 10.
    for (int i = 0; i < column_count && step; ++i) step = bind_copied(*row_insert, 4 + i, *row_read, 1 + i);
    if (step) step = row_insert->run();
    if (!step) return std::unexpected(storage_error(std::move(step.error())));
    entries.push_back({rtree_entry_id(copy.src, old_idx), rtree_entry_id(copy.dst, new_idx)});
    ++copied;
  }
}

// The moved rows' entries out of the tree in one removal and back under
// their new ids in one batch, so that both follow the rows moved rather
// than the tree. A row without an entry stays without one.
std::expected<void, CoreError> move_entries(sqlite::Connection& connection, RowTable table,
                                            std::vector<MovedEntry> moved) {
  // A separate list of old ids is made because entry_id_ranges takes its list over, while the
  // pairs are still needed for the renumbering below.
  std::vector<std::int64_t> old_ids;
  old_ids.reserve(moved.size());
  for (const MovedEntry& entry : moved) old_ids.push_back(entry.old_id);
  std::vector<RtreeEntry> entries;
  auto removed =
      remove_rtree_entries(connection, table, entry_id_ranges(std::move(old_ids)), &entries);
  if (!removed) return std::unexpected(removed.error());
  // The pairs arrive in the order the files were listed, which need not be ascending by id, and
  // the binary search below needs them sorted. Pairs 30 to 91 and 10 to 90 become 10 to 90 and 30
  // to 91, so a removed entry 30 is found and renumbered 91. Its box is left untouched.
  std::sort(moved.begin(), moved.end(),
            [](const MovedEntry& a, const MovedEntry& b) { return a.old_id < b.old_id; });
  for (RtreeEntry& entry : entries) {
    // Every removed id is one of the moved rows': the ranges hold exactly those.
    entry.id = std::lower_bound(moved.begin(), moved.end(), entry.id,
                                [](const MovedEntry& m, std::int64_t id) { return m.old_id < id; })
                   ->new_id;
  }
  return add_rtree_entries(connection, table, std::move(entries));
}

std::expected<void, CoreError> delete_listed_files(sqlite::Connection& connection, LayerId layer,
                                                   const std::vector<std::uint32_t>& files) {
  auto statement = prepare(connection, "DELETE FROM source_file WHERE layer_id = ? AND file_idx IN (" + sql_placeholders(files.size()) + ")");
  if (!statement) return std::unexpected(statement.error());
  // The layer id is parameter 1 and the file numbers follow from 2, matching the order of the
  // placeholders. A number that is repeated or matches no file does no harm in an IN list.
  std::vector<std::int64_t> values{layer.value};
  values.insert(values.end(), files.begin(), files.end());
  auto bound = bind_all(*statement, 1, values);
  if (bound) bound = statement->run();
  return or_storage_error(std::move(bound));
}

// Keeps the first of each number and the order given: {3, 1, 3} becomes {3, 1}. Without this a
// repeated file would be copied twice, since its source row stays in place until all copies are
// made. The search is linear for each file, so the cost grows with the square of the list's
// length.
std::vector<std::uint32_t> without_repeats(const std::vector<std::uint32_t>& files) {
  std::vector<std::uint32_t> unique;
  for (std::uint32_t file : files) {
    if (std::find(unique.begin(), unique.end(), file) == unique.end()) unique.push_back(file);
  }
  return unique;
}

}  // namespace

// Copies every listed file and its rows, then moves the tree entries, then deletes the originals,
// all in one transaction. Any early return after begin leaves it uncommitted, so a half-made move
// does not remain. Listed files that the source lacks are skipped and not counted.
std::expected<MovedFiles, CoreError> ProjectStore::move_files(
    LayerId src, LayerId dst, const std::vector<std::uint32_t>& file_idxs) const {
  if (file_idxs.empty()) return MovedFiles{};
  if (src == dst) {
    return std::unexpected(CoreError::invalid_input("source and destination layers must differ"));
  }
  auto locked = lock_connection();
  if (!locked) return std::unexpected(locked.error());
  sqlite::Connection& connection = locked->connection();
  auto transaction = or_storage_error(sqlite::Transaction::begin(connection));
  if (!transaction) return std::unexpected(transaction.error());
  auto src_kind = read_layer_kind(connection, src);
  if (!src_kind) return std::unexpected(src_kind.error());
  auto dst_kind = read_layer_kind(connection, dst);
  if (!dst_kind) return std::unexpected(dst_kind.error());
  // The kinds themselves are compared, not just their tables. Sensor and Leaks layers take the
  // same record type, yet files do not move between them.
  if (*src_kind != *dst_kind) {
    return std::unexpected(CoreError::invalid_input(
        "layer kind mismatch: source is " + std::string(debug_name(*src_kind)) +
        ", destination is " + std::string(debug_name(*dst_kind))));
  }
  // Both counters are read once and then advanced here and in copy_file_rows, rather than asked
  // for again for each file.
  auto new_file = next_file_idx(connection, dst);
  if (!new_file) return std::unexpected(new_file.error());
  auto next_idx = next_row_idx(connection, *dst_kind, dst);
  if (!next_idx) return std::unexpected(next_idx.error());
  const RowTable table = row_table_of(*src_kind);
  const std::vector<std::uint32_t> files = without_repeats(file_idxs);
  MovedFiles moved;
  std::vector<MovedEntry> entries;
  for (std::uint32_t file : files) {
    auto present = copy_source_file(connection, src, dst, file, *new_file);
    if (!present) return std::unexpected(present.error());
    // The file number is not advanced for an absent file, so the numbers stay dense. With 4 as the
    // next number and files {7, 9, 8}, where 9 does not exist, 7 becomes 4, 8 becomes 5 and
    // files_moved is 2.
    if (!*present) continue;
    auto rows = copy_file_rows(connection, table, {src, dst, file, *new_file}, *next_idx, entries);
    if (!rows) return std::unexpected(rows.error());
    ++*new_file;
    ++moved.files_moved;
    moved.rows_moved += *rows;
  }
  if (auto entries_moved = move_entries(connection, table, std::move(entries)); !entries_moved) {
    return std::unexpected(entries_moved.error());
  }
  // Comes last because the copies are read from the originals.
  if (auto deleted = delete_listed_files(connection, src, files); !deleted) {
    return std::unexpected(deleted.error());
  }
  if (auto committed = transaction->commit(); !committed) {
    return std::unexpected(storage_error(std::move(committed.error())));
  }
  fold_wal_after_write(connection);
  return moved;
}

// Returns how many rows belonged to the listed files, counted by the SELECT below and not by the
// deletion. An empty list gives 0 without taking the lock.
std::expected<std::uint64_t, CoreError> ProjectStore::delete_files(
    LayerId layer, const std::vector<std::uint32_t>& file_idxs) const {
  if (file_idxs.empty()) return 0;
  auto locked = lock_connection();
  if (!locked) return std::unexpected(locked.error());
  sqlite::Connection& connection = locked->connection();
  auto transaction = or_storage_error(sqlite::Transaction::begin(connection));
  if (!transaction) return std::unexpected(transaction.error());
  auto kind = read_layer_kind(connection, layer);
  if (!kind) return std::unexpected(kind.error());
  const RowTable table = row_table_of(*kind);
  // The entry ids are computed from the rows' idx values, so they must be gathered before the
  // files are deleted. The inner block ends the SELECT before the writes begin.
  std::vector<std::int64_t> ids;
  {
    auto select = prepare(connection, "SELECT idx FROM " + std::string(table_name(table)) +
                                          " WHERE layer_id = ? AND file_idx IN (" +
                                          sql_placeholders(file_idxs.size()) + ")");
    if (!select) return std::unexpected(select.error());
    // Repeats need no removal here, unlike in move_files: IN matches a row once however often its
    // file is listed, so {2, 2} counts the rows of file 2 once.
    std::vector<std::int64_t> values{layer.value};
    values.insert(values.end(), file_idxs.begin(), file_idxs.end());
    if (auto b = bind_all(*select, 1, values); !b) return std::unexpected(storage_error(b.error()));
    for (;;) {
      auto row = select->step();
      if (!row) return std::unexpected(storage_error(std::move(row.error())));
      if (!*row) break;
      ids.push_back(rtree_entry_id(layer, static_cast<std::uint64_t>(select->column_int64(0))));
    }
  }
  // Taken now because the next call moves ids away.
  const std::uint64_t rows = ids.size();
  if (auto removed = remove_rtree_entries(connection, table, entry_id_ranges(std::move(ids)));
      !removed) {
    return std::unexpected(removed.error());
  }
  if (auto deleted = delete_listed_files(connection, layer, file_idxs); !deleted) {
    return std::unexpected(deleted.error());
  }
  if (auto committed = transaction->commit(); !committed) {
    return std::unexpected(storage_error(std::move(committed.error())));
  }
  fold_wal_after_write(connection);
  return rows;
}

}  // namespace korv
