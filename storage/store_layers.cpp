// Layers and source files: the layer and source_file tables, numbering, and
// each row table's count and R*Tree box.

#include <algorithm>
#include <array>
#include <cctype>
#include <sqlite3.h>

#include "storage/project_store.hpp"
#include "storage/rtree_pack.hpp"

namespace korv {
namespace {

using sqlite::Statement;

// The column order is fixed by layer_from_row, which reads by position. The text ends without a
// clause, so list_layers and get_layer append theirs with a leading space.
constexpr std::string_view kLayerColumns =
    "SELECT id, name, kind, visible, style_json, created_at_ms, updated_at_ms FROM layer";
// This path is the key by which find_drawn_file recognises a layer's drawn file. With another
// value, existing drawn files would no longer be found and a second one would be inserted beside
// them.
constexpr std::string_view kDrawnPath = "(drawn)";
constexpr std::string_view kDrawnName = "Drawn features";

CoreError layer_not_found(LayerId id) { return CoreError{CoreError::LayerNotFound{id}}; }

// Expects a row selected with kLayerColumns. A kind that parse_layer_kind doesn't recognise
// becomes Sensor, so one odd row doesn't make the whole listing fail; such a layer then maps to
// the sensor_point table in row_table_of.
LayerRecord layer_from_row(const Statement& row) {
  return LayerRecord{
      .id = LayerId{row.column_int64(0)},
      .name = row.column_text(1),
      .kind = parse_layer_kind(row.column_text(2)).value_or(LayerKind::Sensor),
      .visible = row.column_int64(3) != 0,
      .style_json = row.column_optional_text(4),
      .created_at_ms = row.column_int64(5),
      .updated_at_ms = row.column_int64(6),
  };
}

// Expects the eight columns in the order list_source_files selects them. The row_count here is the
// number stored with the file, not a count of the rows present.
SourceFileRecord source_file_from_row(const Statement& row) {
  return SourceFileRecord{
      .layer_id = row.column_int64(0),
      .file_idx = static_cast<std::uint32_t>(row.column_int64(1)),
      .source_path = row.column_text(2),
      .display_name = row.column_text(3),
      .template_id = row.column_optional_text(4),
      .column_mapping_json = row.column_optional_text(5),
      .row_count = static_cast<std::uint32_t>(row.column_int64(6)),
      .ingest_ts_ms = row.column_int64(7),
  };
}

std::expected<Statement, CoreError> prepare(sqlite::Connection& connection, std::string_view sql) {
  return or_storage_error(Statement::prepare(connection, sql));
}

// Table names can't be bound as SQL parameters, so they are spliced into the text. The callers
// here take them from the fixed lists in table_name and rtree_name; the layer id and range still
// go in as bound values.
std::string table_sql(std::string_view before, std::string_view table, std::string_view after) {
  std::string sql(before);
  sql += table;
  sql += after;
  return sql;
}

// Compares the primary code, so the extended constraint codes (unique, check, foreign key and so
// on) count alike. Telling them apart is left to mentions_check.
bool is_constraint(const sqlite::SqliteError& error) {
  return error.primary_code() == SQLITE_CONSTRAINT;
}

// SQLite words these failures as "CHECK constraint failed: ..." or "UNIQUE constraint failed:
// ...". Lowering the case first makes the search independent of how the message is written.
bool mentions_check(std::string_view message) {
  std::string lower(message);
  // The lambda takes an unsigned char because std::tolower is undefined for negative values, which
  // a plain char holding a non-ASCII byte of a layer name could be.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower.find("check") != std::string::npos;
}

// One "UPDATE layer SET ... WHERE id = ?" with its value at 1, the time at 2
// and the id at 3; no changed row is LayerNotFound. A constraint failure goes
// through `on_constraint` when given.
template <class BindValue>
std::expected<void, CoreError> update_layer(const ProjectStore& store, std::string_view sql,
                                            LayerId id, BindValue bind_value,
                                            std::optional<CoreError> on_constraint = {}) {
  auto locked = store.lock_connection();
  if (!locked) return std::unexpected(locked.error());
  auto statement = prepare(locked->connection(), sql);
  if (!statement) return std::unexpected(statement.error());
  // The caller's binder fills only parameter 1. The SQL text must therefore put its value first,
  // the time second and the id third, or the fixed bindings below land in the wrong places.
  if (auto bound = bind_value(*statement); !bound) return std::unexpected(storage_error(bound.error()));
  if (auto b = statement->bind_int64(2, now_ms()); !b) return std::unexpected(storage_error(b.error()));
  if (auto b = statement->bind_int64(3, id.value); !b) return std::unexpected(storage_error(b.error()));
  if (auto ran = statement->run(); !ran) {
    // Without on_constraint, a constraint failure is reported as a plain storage error like the
    // rest.
    if (on_constraint && is_constraint(ran.error())) return std::unexpected(*on_constraint);
    return std::unexpected(storage_error(std::move(ran.error())));
  }
  // SQLite counts a matched row as changed even when the new value equals the old one, so writing
  // the same name or style again succeeds. Zero means that no layer has this id.
  if (locked->connection().changes() == 0) return std::unexpected(layer_not_found(id));
  return {};
}

// The statement's first column of its one row as an integer.
std::expected<std::int64_t, CoreError> single_int64(Statement& statement) {
  auto row = statement.step();
  if (!row) return std::unexpected(storage_error(std::move(row.error())));
  // The callers run aggregates without GROUP BY, which give exactly one row even for an empty
  // table, so the 0 is only a fallback for a statement without rows.
  return *row ? statement.column_int64(0) : 0;
}

// Three outcomes: an error, success holding nullopt when the layer has no drawn file yet, or
// success holding its number. Callers have to check both levels.
std::expected<std::optional<std::uint32_t>, CoreError> find_drawn_file(
    sqlite::Connection& connection, LayerId layer) {
  auto statement = prepare(connection,
                           "SELECT file_idx FROM source_file WHERE layer_id = ? AND source_path = ?");
  if (!statement) return std::unexpected(statement.error());
  if (auto b = statement->bind_int64(1, layer.value); !b) return std::unexpected(storage_error(b.error()));
  if (auto b = statement->bind_text(2, kDrawnPath); !b) return std::unexpected(storage_error(b.error()));
  auto row = statement->step();
  if (!row) return std::unexpected(storage_error(std::move(row.error())));
  if (!*row) return std::nullopt;
  const std::int64_t file_idx = statement->column_int64(0);
  // SQLite integers have 64 bits while file numbers have 32. A stored 4294967296 would turn into 0
  // in the cast below and point at another file, so it is refused as a mismatch instead.
  if (file_idx < 0 || file_idx > 0xFFFFFFFF) {
    return std::unexpected(storage_error(sqlite::SqliteError{
        SQLITE_MISMATCH, "file_idx out of range: " + std::to_string(file_idx)}));
  }
  return static_cast<std::uint32_t>(file_idx);
}

// Takes the next free number and then inserts with it. Both steps need to run under the same held
// connection, and normally the same transaction, so that no other insert takes the number in
// between.
std::expected<std::uint32_t, CoreError> insert_drawn_file(sqlite::Connection& connection,
                                                          LayerId layer) {
  auto file_idx = next_file_idx(connection, layer);
  if (!file_idx) return file_idx;
  auto statement = prepare(connection,
                           "INSERT INTO source_file (layer_id, file_idx, source_path, display_name, "
                           "template_id, column_mapping_json, row_count, ingest_ts_ms) "
                           "VALUES (?, ?, ?, ?, NULL, NULL, 0, ?)");
  if (!statement) return std::unexpected(statement.error());
  // Gathers the five bindings and the run into one result, so the first failure stops the sequence
  // and is turned into a storage error in a single place. The row starts with a row_count of 0.
  auto ran = [&]() -> sqlite::Result<void> {
    if (auto b = statement->bind_int64(1, layer.value); !b) return b;
    if (auto b = statement->bind_int64(2, *file_idx); !b) return b;
    if (auto b = statement->bind_text(3, kDrawnPath); !b) return b;
    if (auto b = statement->bind_text(4, kDrawnName); !b) return b;
    if (auto b = statement->bind_int64(5, now_ms()); !b) return b;
    return statement->run();
  }();
  if (!ran) return std::unexpected(storage_error(std::move(ran.error())));
  return file_idx;
}

}  // namespace

// --- Row tables, entry ids and numbering -------------------------------------

RowTable row_table_of(LayerKind kind) {
  // There is no default case, so compilers that warn about unhandled enumerators point here when a
  // kind is added. Sensor and Leaks layers share sensor_point, which is also the result for a
  // value outside the enumeration.
  switch (kind) {
    case LayerKind::Wind: return RowTable::WindSample;
    case LayerKind::Boundaries: return RowTable::BoundaryFeature;
    case LayerKind::Plumes: return RowTable::Plume;
    case LayerKind::Sensor:
    case LayerKind::Leaks: break;
  }
  return RowTable::SensorPoint;
}

std::string_view table_name(RowTable table) {
  // Indexed by the enumerator's value, so the order has to follow RowTable, and a new table needs
  // an entry both here and in rtree_name. Returning a view is fine after the array is gone, since
  // it points at a string literal.
  constexpr std::array<std::string_view, 4> kNames = {"sensor_point", "wind_sample",
                                                      "boundary_feature", "plume"};
  return kNames[static_cast<std::size_t>(table)];
}

std::string_view rtree_name(RowTable table) {
  constexpr std::array<std::string_view, 4> kNames = {"sensor_rtree", "wind_rtree",
                                                      "boundary_rtree", "plume_rtree"};
  return kNames[static_cast<std::size_t>(table)];
}

// Entry ids carry the layer id in the upper 32 bits and the row number in the lower 32, so one
// layer's entries form a contiguous range, begin included and end excluded. Layer 4 spans
// 17179869184 up to, but not including, 21474836480.
std::optional<EntryIdRange> layer_entry_id_range(LayerId layer) {
  // A negative id, or one too large to pack, can't have entries. The sign is tested first because
  // the cast would turn a negative id into a huge unsigned number.
  if (layer.value < 0 || static_cast<std::uint64_t>(layer.value) > kMaxPackableLayerId) {
    return std::nullopt;
  }
  const std::uint64_t begin = static_cast<std::uint64_t>(layer.value) << 32;
  // Computed unsigned because the end can pass the signed limit: for layer 2147483647 it would be
  // 2^63, one more than int64 holds, and the min below cuts it to INT64_MAX.
  const std::uint64_t end = begin + (std::uint64_t{1} << 32);
  const std::uint64_t max = static_cast<std::uint64_t>(INT64_MAX);
  return EntryIdRange{static_cast<std::int64_t>(begin),
                      static_cast<std::int64_t>(std::min(end, max))};
}

// File numbers start at 1 and are counted per layer. With no files MAX is NULL, NULL + 1 stays
// NULL, and COALESCE gives 1; with files 1, 2 and 5 the result is 6, so gaps aren't filled.
std::expected<std::uint32_t, CoreError> next_file_idx(sqlite::Connection& connection,
                                                      LayerId layer) {
  auto statement =
      prepare(connection, "SELECT COALESCE(MAX(file_idx) + 1, 1) FROM source_file WHERE layer_id = ?");
  if (!statement) return std::unexpected(statement.error());
  if (auto b = statement->bind_int64(1, layer.value); !b) return std::unexpected(storage_error(b.error()));
  auto value = single_int64(*statement);
  if (!value) return std::unexpected(value.error());
  return static_cast<std::uint32_t>(*value);
}

// Row numbers start at 0 and follow the highest one present in the layer. Once the last row is
// deleted its number is handed out again: rows 0 to 3 give 4, and after deleting row 3 the result
// is 3.
std::expected<std::uint32_t, CoreError> next_row_idx(sqlite::Connection& connection,
                                                     LayerKind kind, LayerId layer) {
  const std::string sql = table_sql("SELECT COALESCE(MAX(idx) + 1, 0) FROM ",
                                    table_name(row_table_of(kind)), " WHERE layer_id = ?");
  auto statement = prepare(connection, sql);
  if (!statement) return std::unexpected(statement.error());
  if (auto b = statement->bind_int64(1, layer.value); !b) return std::unexpected(storage_error(b.error()));
  auto value = single_int64(*statement);
  if (!value) return std::unexpected(value.error());
  return static_cast<std::uint32_t>(*value);
}

// Counts the rows themselves, so neither the row_count kept in source_file nor a missing R*Tree
// entry affects the result. A layer that doesn't exist gives 0, not an error.
std::expected<std::int64_t, CoreError> count_layer_rows(sqlite::Connection& connection,
                                                        RowTable table, LayerId layer) {
  const std::string sql =
      table_sql("SELECT COUNT(*) FROM ", table_name(table), " WHERE layer_id = ?");
  auto statement = prepare(connection, sql);
  if (!statement) return std::unexpected(statement.error());
  if (auto b = statement->bind_int64(1, layer.value); !b) return std::unexpected(storage_error(b.error()));
  return single_int64(*statement);
}

// Takes the extremes of the layer's R*Tree entries without touching the row table, so a row that
// has no entry doesn't widen the box. The index stores 32-bit floats rounded outward, which can
// make the result slightly larger than the exact coordinates.
std::expected<std::optional<LayerBbox>, CoreError> layer_bbox_from_rtree(
    sqlite::Connection& connection, RowTable table, LayerId layer) {
  const std::optional<EntryIdRange> range = layer_entry_id_range(layer);
  if (!range) return std::nullopt;
  const std::string sql =
      table_sql("SELECT MIN(min_lat), MAX(max_lat), MIN(min_lon), MAX(max_lon) FROM ",
                rtree_name(table), " WHERE id >= ? AND id < ?");
  auto statement = prepare(connection, sql);
  if (!statement) return std::unexpected(statement.error());
  if (auto b = statement->bind_int64(1, range->begin); !b) return std::unexpected(storage_error(b.error()));
  if (auto b = statement->bind_int64(2, range->end); !b) return std::unexpected(storage_error(b.error()));
  auto row = statement->step();
  if (!row) return std::unexpected(storage_error(std::move(row.error())));
  if (!*row) return std::nullopt;
  // An aggregate gives one row even when nothing matched, with NULL in its columns. This test, not
  // the missing-row test above, is what recognises a layer without entries; otherwise the NULLs
  // would read as a box at 0, 0.
  for (int column = 0; column < 4; ++column) {
    if (statement->column_is_null(column)) return std::nullopt;
  }
  return LayerBbox{statement->column_double(0), statement->column_double(1),
                   statement->column_double(2), statement->column_double(3)};
}

// --- Layers ------------------------------------------------------------------

std::expected<std::vector<LayerRecord>, CoreError> ProjectStore::list_layers() const {
  auto locked = lock_connection();
  if (!locked) return std::unexpected(locked.error());
  auto statement = prepare(locked->connection(), std::string(kLayerColumns) + " ORDER BY id");
  if (!statement) return std::unexpected(statement.error());
  std::vector<LayerRecord> layers;
  for (;;) {
    auto row = statement->step();
    // An error partway through drops the layers gathered so far; the caller gets the full list or
    // the error.
    if (!row) return std::unexpected(storage_error(std::move(row.error())));
    if (!*row) return layers;
    layers.push_back(layer_from_row(*statement));
  }
}

std::expected<LayerRecord, CoreError> ProjectStore::get_layer(LayerId id) const {
  auto locked = lock_connection();
  if (!locked) return std::unexpected(locked.error());
  auto statement = prepare(locked->connection(), std::string(kLayerColumns) + " WHERE id = ?");
  if (!statement) return std::unexpected(statement.error());
  if (auto b = statement->bind_int64(1, id.value); !b) return std::unexpected(storage_error(b.error()));
  auto row = statement->step();
  if (!row) return std::unexpected(storage_error(std::move(row.error())));
  if (!*row) return std::unexpected(layer_not_found(id));
  return layer_from_row(*statement);
}

std::expected<LayerId, CoreError> ProjectStore::create_layer(std::string_view name,
                                                             LayerKind kind) const {
  auto locked = lock_connection();
  if (!locked) return std::unexpected(locked.error());
  // Read once so that created_at_ms and updated_at_ms of a new layer are equal.
  const std::int64_t now = now_ms();
  auto statement = prepare(locked->connection(),
                           "INSERT INTO layer (name, kind, visible, created_at_ms, updated_at_ms) "
                           "VALUES (?, ?, 1, ?, ?)");
  if (!statement) return std::unexpected(statement.error());
  auto ran = [&]() -> sqlite::Result<void> {
    if (auto b = statement->bind_text(1, name); !b) return b;
    if (auto b = statement->bind_text(2, as_str(kind)); !b) return b;
    if (auto b = statement->bind_int64(3, now); !b) return b;
    if (auto b = statement->bind_int64(4, now); !b) return b;
    return statement->run();
  }();
  // Read while this call still holds the connection, because the value belongs to the connection
  // and changes with its next insert.
  if (ran) return LayerId{sqlite3_last_insert_rowid(locked->connection().handle())};
  if (!is_constraint(ran.error())) return std::unexpected(storage_error(std::move(ran.error())));
  // Both failures arrive as SQLITE_CONSTRAINT. A CHECK failure means the database's schema doesn't
  // accept this kind, and renaming wouldn't help, so it gets its own message; the remaining
  // constraint failures are reported as a name conflict.
  if (mentions_check(ran.error().message)) {
    return std::unexpected(CoreError::invalid_input(
        "layer kind " + std::string(debug_name(kind)) +
        " rejected by DB CHECK constraint (schema migration needed): " + ran.error().message));
  }
  return std::unexpected(CoreError{CoreError::LayerNameConflict{kind, std::string(name)}});
}

// Removes a layer's index entries and its row in one transaction. The transaction is declared
// after the lock and so is destroyed before it, which means that a rollback on an early return
// still happens with the connection held.
std::expected<void, CoreError> ProjectStore::delete_layer(LayerId id) const {
  auto locked = lock_connection();
  if (!locked) return std::unexpected(locked.error());
  sqlite::Connection& connection = locked->connection();
  auto transaction = or_storage_error(sqlite::Transaction::begin(connection));
  if (!transaction) return std::unexpected(transaction.error());
  // R*Tree tables are virtual and can't take part in foreign keys, so their entries have to be
  // removed by id range. An id too large to pack has no range and goes straight to the DELETE.
  if (const std::optional<EntryIdRange> range = layer_entry_id_range(id)) {
    // Goes through the row tables without looking up the layer's kind; for a table that holds
    // nothing of this layer, the range matches no entries.
    for (RowTable table : kAllRowTables) {
      if (auto removed = remove_rtree_entries(connection, table, {&*range, 1}); !removed) {
        return std::unexpected(removed.error());
      }
    }
  }
  auto statement = prepare(connection, "DELETE FROM layer WHERE id = ?");
  if (!statement) return std::unexpected(statement.error());
  if (auto b = statement->bind_int64(1, id.value); !b) return std::unexpected(storage_error(b.error()));
  if (auto ran = statement->run(); !ran) return std::unexpected(storage_error(std::move(ran.error())));
  // SQLite's change count covers the rows this DELETE removed directly, not those removed by
  // foreign key actions, so it tells whether the layer itself existed.
  if (connection.changes() == 0) return std::unexpected(layer_not_found(id));  // rolled back
  if (auto committed = or_storage_error(transaction->commit()); !committed) return committed;
  // Reached only after a successful commit; a failed or rolled-back delete returns earlier.
  fold_wal_after_write(connection);
  return {};
}

// A clash comes back as invalid input carrying the new name, whereas create_layer reports
// LayerNameConflict, which also needs the kind, and that isn't known here.
std::expected<void, CoreError> ProjectStore::rename_layer(LayerId id, std::string_view name) const {
  return update_layer(
      *this, "UPDATE layer SET name = ?, updated_at_ms = ? WHERE id = ?", id,
      [&](Statement& statement) { return statement.bind_text(1, name); },
      CoreError::invalid_input("layer name conflict: " + std::string(name)));
}

std::expected<void, CoreError> ProjectStore::set_layer_style(
    LayerId id, std::optional<std::string_view> style_json) const {
  return update_layer(*this, "UPDATE layer SET style_json = ?, updated_at_ms = ? WHERE id = ?", id,
                      [&](Statement& statement) {
                        // No style writes NULL, which layer_from_row reads back as an absent
                        // style.
                        return style_json ? statement.bind_text(1, *style_json)
                                          : statement.bind_null(1);
                      });
}

std::expected<void, CoreError> ProjectStore::set_layer_visible(LayerId id, bool visible) const {
  return update_layer(*this, "UPDATE layer SET visible = ?, updated_at_ms = ? WHERE id = ?", id,
                      [&](Statement& statement) { return statement.bind_int64(1, visible ? 1 : 0); });
}

// --- Source files ------------------------------------------------------------

std::expected<std::vector<SourceFileRecord>, CoreError> ProjectStore::list_source_files(
    LayerId layer) const {
  auto locked = lock_connection();
  if (!locked) return std::unexpected(locked.error());
  auto statement = prepare(locked->connection(),
                           "SELECT layer_id, file_idx, source_path, display_name, template_id, "
                           "column_mapping_json, row_count, ingest_ts_ms FROM source_file "
                           "WHERE layer_id = ? ORDER BY file_idx");
  if (!statement) return std::unexpected(statement.error());
  if (auto b = statement->bind_int64(1, layer.value); !b) return std::unexpected(storage_error(b.error()));
  std::vector<SourceFileRecord> files;
  for (;;) {
    auto row = statement->step();
    if (!row) return std::unexpected(storage_error(std::move(row.error())));
    if (!*row) return files;
    files.push_back(source_file_from_row(*statement));
  }
}

// Opens no transaction of its own, so a caller can put the lookup, the insert and its own writes
// into one. Calling it again for the same layer returns the same number without writing.
std::expected<std::uint32_t, CoreError> find_or_insert_drawn_file(sqlite::Connection& connection,
                                                                  LayerId layer) {
  auto found = find_drawn_file(connection, layer);
  if (!found) return std::unexpected(found.error());
  if (*found) return **found;
  return insert_drawn_file(connection, layer);
}

// The transaction spans the lookup and the insert, so they act on one state of the table. If
// either fails, the early return leaves it uncommitted and no file row remains.
std::expected<std::uint32_t, CoreError> ProjectStore::drawn_features_file(LayerId layer) const {
  auto locked = lock_connection();
  if (!locked) return std::unexpected(locked.error());
  sqlite::Connection& connection = locked->connection();
  auto transaction = or_storage_error(sqlite::Transaction::begin(connection));
  if (!transaction) return std::unexpected(transaction.error());
  auto file_idx = find_or_insert_drawn_file(connection, layer);
  if (!file_idx) return file_idx;
  if (auto committed = or_storage_error(transaction->commit()); !committed) {
    return std::unexpected(committed.error());
  }
  return file_idx;
}

// --- Counts and boxes --------------------------------------------------------

namespace {

// Holds the connection for a single count. The table is set by the calling method and isn't
// checked against the layer's kind.
std::expected<std::int64_t, CoreError> locked_count(const ProjectStore& store, RowTable table,
                                                    LayerId layer) {
  auto locked = store.lock_connection();
  if (!locked) return std::unexpected(locked.error());
  return count_layer_rows(locked->connection(), table, layer);
}

std::expected<std::optional<LayerBbox>, CoreError> locked_bbox(const ProjectStore& store,
                                                               RowTable table, LayerId layer) {
  auto locked = store.lock_connection();
  if (!locked) return std::unexpected(locked.error());
  return layer_bbox_from_rtree(locked->connection(), table, layer);
}

}  // namespace

// Also the count for Leaks layers, whose rows are in sensor_point too.
std::expected<std::int64_t, CoreError> ProjectStore::count_sensor_points(LayerId layer) const {
  return locked_count(*this, RowTable::SensorPoint, layer);
}
std::expected<std::int64_t, CoreError> ProjectStore::count_wind_samples(LayerId layer) const {
  return locked_count(*this, RowTable::WindSample, layer);
}
std::expected<std::int64_t, CoreError> ProjectStore::count_boundary_features(LayerId layer) const {
  return locked_count(*this, RowTable::BoundaryFeature, layer);
}
std::expected<std::int64_t, CoreError> ProjectStore::count_plumes(LayerId layer) const {
  return locked_count(*this, RowTable::Plume, layer);
}
// Success with nullopt means that the layer has no index entries, so callers should test for it
// before using the box.
std::expected<std::optional<LayerBbox>, CoreError> ProjectStore::sensor_layer_bbox(
    LayerId layer) const {
  return locked_bbox(*this, RowTable::SensorPoint, layer);
}
std::expected<std::optional<LayerBbox>, CoreError> ProjectStore::wind_layer_bbox(
    LayerId layer) const {
  return locked_bbox(*this, RowTable::WindSample, layer);
}
std::expected<std::optional<LayerBbox>, CoreError> ProjectStore::boundary_layer_bbox(
    LayerId layer) const {
  return locked_bbox(*this, RowTable::BoundaryFeature, layer);
}
std::expected<std::optional<LayerBbox>, CoreError> ProjectStore::plume_layer_bbox(
    LayerId layer) const {
  return locked_bbox(*this, RowTable::Plume, layer);
}

}  // namespace korv
