/*
 * Brings a project's SQLite database to the current schema, whether it is new, older or already
 * current. migrate_schema holds the store's connection lock throughout, reads the stored version
 * and refuses a newer one before anything is written. After that, upgrade rebuilds the layer table
 * if its definition is outdated, creates tables, adds columns, creates indexes and R*Trees, and
 * records the version last. The steps share no state but the database itself. Each looks at what
 * is there first, so a run that failed partway can simply be repeated.
 */
#include "storage/schema.hpp"

#include <algorithm>
#include <array>
#include <set>
#include <vector>

#include "core/log.hpp"
#include "storage/project_store.hpp"

namespace korv {
namespace {

constexpr std::string_view kLogTarget = log::target::schema;

// One definition serves both the fresh layer table and the rebuilt one, so the two cannot drift
// apart. The rebuild passes false: a layer_new already present then fails the batch instead of
// being filled on top of its rows. The kind 'flux_planes' is not in the CHECK, so rows of that
// kind must be gone before rows are copied into a table made from this text.
std::string layer_table_sql(std::string_view name, bool if_not_exists) {
  std::string sql = if_not_exists ? "CREATE TABLE IF NOT EXISTS " : "CREATE TABLE ";
  sql += name;
  sql += R"( (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL,
  kind TEXT NOT NULL CHECK (kind IN ('sensor', 'wind', 'boundaries', 'plumes', 'leaks')),
  visible INTEGER NOT NULL DEFAULT 1,
  palette_json TEXT,
  filter_expr TEXT,
  style_json TEXT,
  created_at_ms INTEGER NOT NULL,
  updated_at_ms INTEGER NOT NULL,
  UNIQUE (name, kind)
);)";
  return sql;
}

// The tables of the schema, in the schema's order. Indexes and R*Trees come
// only after the column additions: idx_sensor_agg names alt_ttf, which an
// older sensor_point gains only there.
constexpr std::string_view kTablesAfterLayer = R"(
CREATE TABLE IF NOT EXISTS source_file (
  layer_id INTEGER NOT NULL REFERENCES layer(id) ON DELETE CASCADE,
  file_idx INTEGER NOT NULL,
  source_path TEXT NOT NULL,
  display_name TEXT NOT NULL,
  template_id TEXT,
  column_mapping_json TEXT,
  row_count INTEGER NOT NULL DEFAULT 0,
  ingest_ts_ms INTEGER NOT NULL,
  PRIMARY KEY (layer_id, file_idx)
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS sensor_point (
  layer_id INTEGER NOT NULL,
  idx INTEGER NOT NULL,
  file_idx INTEGER NOT NULL,
  lat REAL NOT NULL,
  lon REAL NOT NULL,
  ts_ms INTEGER,
  altitude REAL,
  alt_ttf REAL,
  pitch REAL,
  roll REAL,
  heading REAL,
  ground_speed REAL,
  value REAL,
  extras_json TEXT,
  PRIMARY KEY (layer_id, idx),
  FOREIGN KEY (layer_id, file_idx) REFERENCES source_file(layer_id, file_idx) ON DELETE CASCADE
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS wind_sample (
  layer_id INTEGER NOT NULL,
  idx INTEGER NOT NULL,
  file_idx INTEGER NOT NULL,
  lat REAL NOT NULL,
  lon REAL NOT NULL,
  ts_ms INTEGER,
  speed_ms REAL NOT NULL,
  direction_deg REAL NOT NULL,
  height_m REAL,
  rose_json TEXT,
  PRIMARY KEY (layer_id, idx),
  FOREIGN KEY (layer_id, file_idx) REFERENCES source_file(layer_id, file_idx) ON DELETE CASCADE
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS boundary_feature (
  layer_id INTEGER NOT NULL,
  idx INTEGER NOT NULL,
  file_idx INTEGER NOT NULL,
  name TEXT,
  geom_wkb BLOB NOT NULL,
  PRIMARY KEY (layer_id, idx),
  FOREIGN KEY (layer_id, file_idx) REFERENCES source_file(layer_id, file_idx) ON DELETE CASCADE
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS plume (
  layer_id INTEGER NOT NULL,
  idx INTEGER NOT NULL,
  file_idx INTEGER NOT NULL,
  name TEXT,
  geom_wkb BLOB NOT NULL,
  flow_rate_kg_per_hour REAL,
  flow_rate_mean_kg_per_hour REAL,
  flow_rate_min_kg_per_hour REAL,
  flow_rate_max_kg_per_hour REAL,
  flow_rate_spread_pct REAL,
  PRIMARY KEY (layer_id, idx),
  FOREIGN KEY (layer_id, file_idx) REFERENCES source_file(layer_id, file_idx) ON DELETE CASCADE
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS plume_plane (
  layer_id INTEGER NOT NULL,
  plume_idx INTEGER NOT NULL,
  seq INTEGER NOT NULL,
  q_kg_per_hour REAL NOT NULL,
  with_signal INTEGER NOT NULL,
  geom_wkb BLOB NOT NULL,
  PRIMARY KEY (layer_id, plume_idx, seq),
  FOREIGN KEY (layer_id, plume_idx) REFERENCES plume(layer_id, idx) ON DELETE CASCADE
) WITHOUT ROWID;
)";

// R*Trees are virtual tables and take no foreign keys, so ON DELETE CASCADE never reaches their
// entries; whoever deletes rows must delete the entries too.
constexpr std::string_view kIndexesAndRtrees = R"(
CREATE INDEX IF NOT EXISTS idx_source_file_layer ON source_file(layer_id);
CREATE INDEX IF NOT EXISTS idx_sensor_point_time ON sensor_point(layer_id, ts_ms);
CREATE INDEX IF NOT EXISTS idx_sensor_point_file ON sensor_point(layer_id, file_idx);
CREATE INDEX IF NOT EXISTS idx_sensor_agg ON sensor_point(layer_id, idx, lat, lon, value, altitude, alt_ttf, file_idx);
CREATE VIRTUAL TABLE IF NOT EXISTS sensor_rtree USING rtree ( id INTEGER PRIMARY KEY, min_lat REAL, max_lat REAL, min_lon REAL, max_lon REAL );
CREATE INDEX IF NOT EXISTS idx_wind_sample_file ON wind_sample(layer_id, file_idx);
CREATE VIRTUAL TABLE IF NOT EXISTS wind_rtree USING rtree ( id INTEGER PRIMARY KEY, min_lat REAL, max_lat REAL, min_lon REAL, max_lon REAL );
CREATE INDEX IF NOT EXISTS idx_boundary_feature_file ON boundary_feature(layer_id, file_idx);
CREATE VIRTUAL TABLE IF NOT EXISTS boundary_rtree USING rtree ( id INTEGER PRIMARY KEY, min_lat REAL, max_lat REAL, min_lon REAL, max_lon REAL );
CREATE INDEX IF NOT EXISTS idx_plume_file ON plume(layer_id, file_idx);
CREATE VIRTUAL TABLE IF NOT EXISTS plume_rtree USING rtree ( id INTEGER PRIMARY KEY, min_lat REAL, max_lat REAL, min_lon REAL, max_lon REAL );
)";

// Tables that hold rows of a layer; names come only from here, never from text.
enum class LayerRowTable { SourceFile, SensorPoint, WindSample, BoundaryFeature, Plume, PlumePlane };
enum class LayerRtree { Sensor, Wind, Boundary, Plume };

// A new table with a layer_id column belongs in this list as well, or the rebuild would leave its
// rows behind under a removed id. The order is free because the deletes run with foreign keys off.
constexpr std::array kLayerRowTables = {LayerRowTable::SourceFile,      LayerRowTable::SensorPoint,
                                        LayerRowTable::WindSample,      LayerRowTable::BoundaryFeature,
                                        LayerRowTable::Plume,           LayerRowTable::PlumePlane};
constexpr std::array kLayerRtrees = {LayerRtree::Sensor, LayerRtree::Wind, LayerRtree::Boundary,
                                     LayerRtree::Plume};

// A table name cannot be a bound parameter in SQL, so it is concatenated into the statement;
// taking it from an enum keeps it to these fixed names. The switch has no default, which lets the
// compiler warn when an enumerator is added without a name.
constexpr std::string_view table_name(LayerRowTable table) {
  switch (table) {
    case LayerRowTable::SourceFile: return "source_file";
    case LayerRowTable::SensorPoint: return "sensor_point";
    case LayerRowTable::WindSample: return "wind_sample";
    case LayerRowTable::BoundaryFeature: return "boundary_feature";
    case LayerRowTable::Plume: return "plume";
    case LayerRowTable::PlumePlane: return "plume_plane";
  }
  return "";
}

constexpr std::string_view table_name(LayerRtree table) {
  switch (table) {
    case LayerRtree::Sensor: return "sensor_rtree";
    case LayerRtree::Wind: return "wind_rtree";
    case LayerRtree::Boundary: return "boundary_rtree";
    case LayerRtree::Plume: return "plume_rtree";
  }
  return "";
}

using sqlite::Connection;
using sqlite::Statement;

// Requires that layer exists, since preparing the query fails otherwise; the rebuild is reached
// only when it does. The ids are gathered into a vector so that this statement is finished before
// rows are deleted and the table is dropped.
std::expected<std::vector<std::int64_t>, CoreError> flux_plane_layer_ids(Connection& connection) {
  auto statement = Statement::prepare(connection, "SELECT id FROM layer WHERE kind = 'flux_planes'");
  if (!statement) return std::unexpected(storage_error(std::move(statement.error())));
  std::vector<std::int64_t> ids;
  for (;;) {
    auto row = statement->step();
    if (!row) return std::unexpected(storage_error(std::move(row.error())));
    if (!*row) return ids;
    ids.push_back(statement->column_int64(0));
  }
}

// The AUTOINCREMENT counter of layer: the larger of sqlite_sequence's value
// and the largest id present.
std::expected<std::int64_t, CoreError> layer_id_counter(Connection& connection) {
  std::int64_t counter = 0;
  // SQLite creates sqlite_sequence with the first AUTOINCREMENT table, so it may be absent, and
  // querying it then would be an error rather than an empty result.
  auto has_sequence = or_storage_error(connection.table_exists("sqlite_sequence"));
  if (!has_sequence) return std::unexpected(std::move(has_sequence.error()));
  if (*has_sequence) {
    auto seq = or_storage_error(
        connection.query_int64("SELECT seq FROM sqlite_sequence WHERE name = 'layer'"));
    if (!seq) return std::unexpected(std::move(seq.error()));
    // No row for layer counts as 0, which leaves the decision to the largest id below.
    counter = seq->value_or(0);
  }
  auto largest = or_storage_error(connection.query_int64("SELECT MAX(id) FROM layer"));
  if (!largest) return std::unexpected(std::move(largest.error()));
  // If layers 8 and 9 were deleted and 7 is the largest left, the sequence says 9 and MAX(id) says
  // 7. The answer is 9, so the next layer gets 10 and no deleted id comes back.
  return std::max(counter, largest->value_or(0));
}

// Prepares one statement, binds `params` in order to ?1, ?2 and so on, and runs it to the end.
// Despite the name it serves any statement with integer parameters: restore_layer_counter uses it
// for an UPDATE and an INSERT.
std::expected<void, CoreError> delete_by_id(Connection& connection, std::string sql,
                                            std::initializer_list<std::int64_t> params) {
  auto statement = Statement::prepare(connection, sql);
  if (!statement) return std::unexpected(storage_error(std::move(statement.error())));
  // SQLite numbers bound parameters from 1, not 0.
  int index = 1;
  for (std::int64_t param : params) {
    if (auto bound = statement->bind_int64(index++, param); !bound) {
      return std::unexpected(storage_error(std::move(bound.error())));
    }
  }
  return or_storage_error(statement->run());
}

// With foreign keys off nothing cascades, so a removed layer's files, rows and
// R*Tree entries are removed by hand; otherwise a later layer reusing the id
// would inherit them.
std::expected<void, CoreError> delete_layer_leftovers(Connection& connection, std::int64_t id) {
  for (LayerRowTable table : kLayerRowTables) {
    const std::string_view name = table_name(table);
    auto exists = or_storage_error(connection.table_exists(name));
    if (!exists) return std::unexpected(std::move(exists.error()));
    // The rebuild runs before create_schema, so an older database may lack some of these tables; a
    // missing one has nothing to delete.
    if (!*exists) continue;
    auto deleted = delete_by_id(connection, "DELETE FROM " + std::string(name) + " WHERE layer_id = ?1", {id});
    if (!deleted) return deleted;
  }
  // An entry id carries the layer id in its upper 32 bits, so a layer's entries form one
  // contiguous range. For layer 3 it runs from 12884901888 up to, but not including, 17179869184,
  // where layer 4 begins.
  const auto first_entry = static_cast<std::int64_t>(static_cast<std::uint64_t>(id) << 32);
  const auto past_last = static_cast<std::int64_t>(static_cast<std::uint64_t>(id + 1) << 32);
  for (LayerRtree table : kLayerRtrees) {
    const std::string_view name = table_name(table);
    auto exists = or_storage_error(connection.table_exists(name));
    if (!exists) return std::unexpected(std::move(exists.error()));
    if (!*exists) continue;
    auto deleted = delete_by_id(connection,
                                "DELETE FROM " + std::string(name) + " WHERE id >= ?1 AND id < ?2",
                                {first_entry, past_last});
    if (!deleted) return deleted;
  }
  return {};
}

// DROP TABLE plus the rename resets the counter to the largest surviving id;
// put the noted value back so deleted ids stay unused.
std::expected<void, CoreError> restore_layer_counter(Connection& connection, std::int64_t counter) {
  // A counter of 0 means that no layer id has been given out, so there is nothing to protect.
  if (counter <= 0) return {};
  auto updated = delete_by_id(connection, "UPDATE sqlite_sequence SET seq = ?1 WHERE name = 'layer'",
                              {counter});
  // A failed UPDATE returns here before changes() is asked. Zero changed rows means
  // sqlite_sequence has no row for layer, and one is inserted below. An INSERT OR REPLACE could
  // not do both, because sqlite_sequence has no unique key on name and would gain a second row.
  if (!updated || connection.changes() > 0) return updated;
  return delete_by_id(connection, "INSERT INTO sqlite_sequence (name, seq) VALUES ('layer', ?1)",
                      {counter});
}

// Expects an open transaction and foreign keys off, both set up by rebuild_layer_table.
// `removed_layers` is written only once every step has succeeded.
std::expected<void, CoreError> rebuild_layer_table_in(Connection& connection,
                                                      std::size_t& removed_layers) {
  auto ids = flux_plane_layer_ids(connection);
  if (!ids) return std::unexpected(std::move(ids.error()));
  // Read before anything is deleted, so that the ids of the layers about to go still count as
  // used.
  auto counter = layer_id_counter(connection);
  if (!counter) return std::unexpected(std::move(counter.error()));
  for (std::int64_t id : *ids) {
    if (auto deleted = delete_layer_leftovers(connection, id); !deleted) return deleted;
  }
  // The order matters. The flux-plane rows go first because the new CHECK would reject them during
  // the copy. Ids are copied explicitly, so child rows keep pointing at their layers. The old
  // table is dropped and the new one takes its name, because renaming the old one away could make
  // SQLite rewrite the children's REFERENCES layer. With layers 1 (sensor), 2 (flux_planes) and 3
  // (wind), layers 1 and 3 survive under the same ids.
  const std::string batch = "DELETE FROM layer WHERE kind = 'flux_planes';"
                            "DROP TABLE IF EXISTS flux_plane_rtree;"
                            "DROP TABLE IF EXISTS flux_plane;" +
                            layer_table_sql("layer_new", false) +
                            "INSERT INTO layer_new (id, name, kind, visible, palette_json, "
                            "filter_expr, style_json, created_at_ms, updated_at_ms) "
                            "SELECT id, name, kind, visible, palette_json, filter_expr, "
                            "style_json, created_at_ms, updated_at_ms FROM layer;"
                            "DROP TABLE layer;"
                            "ALTER TABLE layer_new RENAME TO layer;";
  if (auto ran = or_storage_error(connection.execute(batch)); !ran) return ran;
  if (auto restored = restore_layer_counter(connection, *counter); !restored) return restored;
  removed_layers = ids->size();
  return {};
}

// Gives layer the current CHECK (with 'leaks'), drops the former flux-plane
// layers and tables. A failure rolls the transaction back, so the old layer
// table survives.
std::expected<std::size_t, CoreError> rebuild_layer_table(Connection& connection) {
  if (auto off = or_storage_error(connection.execute("PRAGMA foreign_keys=OFF;")); !off) {
    return std::unexpected(std::move(off.error()));
  }
  std::size_t removed_layers = 0;
  {
    auto transaction = or_storage_error(sqlite::Transaction::begin(connection));
    if (!transaction) return std::unexpected(std::move(transaction.error()));
    if (auto rebuilt = rebuild_layer_table_in(connection, removed_layers); !rebuilt) {
      return std::unexpected(std::move(rebuilt.error()));
    }
    if (auto committed = or_storage_error(transaction->commit()); !committed) {
      return std::unexpected(std::move(committed.error()));
    }
  }
  if (auto on = or_storage_error(connection.execute("PRAGMA foreign_keys=ON;")); !on) {
    return std::unexpected(std::move(on.error()));
  }
  return removed_layers;
}

// SQLite cannot change a CHECK in place, so an outdated one calls for a new table. The test reads
// the stored CREATE TABLE text, not the schema version. After a rebuild the text names 'leaks' and
// flux_plane is gone, so the next run answers false.
std::expected<bool, CoreError> layer_table_needs_rebuild(Connection& connection) {
  auto layer_sql = or_storage_error(
      connection.query_text("SELECT sql FROM sqlite_master WHERE type='table' AND name='layer'"));
  if (!layer_sql) return std::unexpected(std::move(layer_sql.error()));
  if (!*layer_sql) return false;  // a new database
  auto flux_plane = or_storage_error(
      connection.query_int64("SELECT 1 FROM sqlite_master WHERE type='table' AND name='flux_plane'"));
  if (!flux_plane) return std::unexpected(std::move(flux_plane.error()));
  // The quotes are part of the search, so it looks for the SQL literal in the CHECK and not for
  // the bare word.
  const bool old_check = !(*layer_sql)->contains("'leaks'");
  return old_check || flux_plane->has_value();
}

std::expected<std::set<std::string>, CoreError> column_names(Connection& connection,
                                                             std::string_view pragma) {
  auto statement = Statement::prepare(connection, pragma);
  if (!statement) return std::unexpected(storage_error(std::move(statement.error())));
  std::set<std::string> names;
  for (;;) {
    auto row = statement->step();
    if (!row) return std::unexpected(storage_error(std::move(row.error())));
    if (!*row) return names;
    // Column 0 of table_info is the column's position; its name is column 1.
    names.insert(statement->column_text(1));
  }
}

// `column` is the name looked for and `statement` the ALTER TABLE that adds it. Nothing checks
// that they agree: with a mismatch the ALTER would run again on the next pass and fail on a
// duplicate column.
struct ColumnAddition {
  std::string_view column;
  std::string_view statement;
};

// SQLite has no ADD COLUMN IF NOT EXISTS, so the present names are read once and only absent
// columns are added. An added column goes to the end of the table: alt_ttf follows altitude in a
// new sensor_point but comes last in an upgraded one. Statements should therefore name their
// columns and not rely on position.
std::expected<void, CoreError> add_missing_columns(Connection& connection, std::string_view pragma,
                                                   std::initializer_list<ColumnAddition> additions) {
  auto present = column_names(connection, pragma);
  if (!present) return std::unexpected(std::move(present.error()));
  for (const ColumnAddition& addition : additions) {
    if (present->contains(std::string(addition.column))) continue;
    if (auto added = or_storage_error(connection.execute(addition.statement)); !added) return added;
  }
  return {};
}

// CREATE TABLE IF NOT EXISTS leaves an existing table as it is, even if columns are missing, which
// is why the migrate functions follow it. On a new database they find every column present and
// change nothing.
std::expected<void, CoreError> create_schema(Connection& connection) {
  const std::string tables = "CREATE TABLE IF NOT EXISTS project_meta (key TEXT PRIMARY KEY, "
                             "value TEXT NOT NULL) WITHOUT ROWID;" +
                             layer_table_sql("layer", true) + std::string(kTablesAfterLayer);
  if (auto created = or_storage_error(connection.execute(tables)); !created) return created;
  if (auto added = migrate_plume_flow_rate_columns(connection); !added) return added;
  if (auto added = migrate_alt_ttf_column(connection); !added) return added;
  if (auto added = migrate_wind_rose_column(connection); !added) return added;
  return or_storage_error(connection.execute(kIndexesAndRtrees));
}

// Runs in full whatever `version` is; the number only decides whether the upgrade is logged.
// `store` is used only for the directory in that message.
std::expected<void, CoreError> upgrade(Connection& connection, const ProjectStore& store,
                                       std::int32_t version) {
  // Must come before create_schema, whose IF NOT EXISTS would keep an old layer table with its old
  // CHECK.
  auto needs_rebuild = layer_table_needs_rebuild(connection);
  if (!needs_rebuild) return std::unexpected(std::move(needs_rebuild.error()));
  std::size_t removed_layers = 0;
  if (*needs_rebuild) {
    auto removed = rebuild_layer_table(connection);
    if (!removed) return std::unexpected(std::move(removed.error()));
    removed_layers = *removed;
  }
  if (auto created = create_schema(connection); !created) return created;
  if (version < kSchemaVersion) {
    log::info(kLogTarget, "upgraded project {}: removed {} former flux-plane layers",
              store.dir().string(), removed_layers);
  }
  // Written last, so a failure in any earlier step leaves the old version on record and the next
  // run still sees an upgrade to do.
  return or_storage_error(connection.execute(
      "INSERT OR REPLACE INTO project_meta (key, value) VALUES ('schema_version', ?)",
      {schema_version_text()}));
}

}  // namespace

// read_schema_version parses this text back and migrate_schema compares it with kSchemaVersion, so
// both must be the same number. If the text were higher, the next run would refuse the project; if
// lower, every run would log an upgrade.
std::string_view schema_version_text() { return "2"; }

std::string IntParseError::display() const {
  switch (kind) {
    case Kind::Empty: return "cannot parse integer from empty string";
    case Kind::InvalidDigit: return "invalid digit found in string";
    case Kind::PosOverflow: return "number too large to fit in target type";
    case Kind::NegOverflow: return "number too small to fit in target type";
  }
  return {};
}

// The text says ParseIntError although the type is IntParseError. `pretty` spreads it over three
// lines with a four-space indent and a trailing comma; otherwise it is a single line.
std::string IntParseError::debug(bool pretty) const {
  std::string_view name;
  switch (kind) {
    case Kind::Empty: name = "Empty"; break;
    case Kind::InvalidDigit: name = "InvalidDigit"; break;
    case Kind::PosOverflow: name = "PosOverflow"; break;
    case Kind::NegOverflow: name = "NegOverflow"; break;
  }
  if (pretty) return "ParseIntError {\n    kind: " + std::string(name) + ",\n}";
  return "ParseIntError { kind: " + std::string(name) + " }";
}

// Accepts one optional sign followed by decimal digits and nothing else, not even spaces. An empty
// text is Empty, while a sign on its own is InvalidDigit.
std::expected<std::int32_t, IntParseError> parse_i32(std::string_view text) {
  using Kind = IntParseError::Kind;
  if (text.empty()) return std::unexpected(IntParseError{Kind::Empty});
  const bool negative = text.front() == '-';
  if (text.front() == '+' || negative) text.remove_prefix(1);
  if (text.empty()) return std::unexpected(IntParseError{Kind::InvalidDigit});
  // Left to right, as the digits come: an overflow found before a bad digit wins.
  std::int64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::unexpected(IntParseError{Kind::InvalidDigit});
    // The range is checked after every digit, so value never exceeds ten times the int32 limit
    // plus nine and cannot overflow int64. "2147483648" fails at its last digit, while
    // "-2147483648" passes because it equals INT32_MIN. "99999999999x" reports PosOverflow, since
    // the x is never reached.
    value = value * 10 + (c - '0');
    if (!negative && value > INT32_MAX) return std::unexpected(IntParseError{Kind::PosOverflow});
    if (negative && -value < INT32_MIN) return std::unexpected(IntParseError{Kind::NegOverflow});
  }
  // Negated while still 64 bits wide, because 2147483648 has no int32 form before the sign is
  // applied.
  return static_cast<std::int32_t>(negative ? -value : value);
}

// Answers 0 both for a database without project_meta and for one without a version row, so either
// counts as older than any numbered version. A stored text that is not an int32 is an error and
// never taken for 0.
std::expected<std::int32_t, CoreError> read_schema_version(Connection& connection) {
  auto tables = or_storage_error(connection.query_int64(
      "SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name='project_meta'"));
  if (!tables) return std::unexpected(std::move(tables.error()));
  // Selecting from a missing table would fail, so its absence is settled here first.
  if (tables->value_or(0) == 0) return 0;
  auto text = or_storage_error(
      connection.query_text("SELECT value FROM project_meta WHERE key = 'schema_version'"));
  if (!text) return std::unexpected(std::move(text.error()));
  if (!*text) return 0;
  auto version = parse_i32(**text);
  if (!version) return std::unexpected(CoreError::storage(version.error()));
  return *version;
}

// `locked` keeps the connection locked until this function returns, and `connection` is a
// reference obtained through it, so it must outlive the call to upgrade.
std::expected<void, CoreError> migrate_schema(const ProjectStore& store) {
  auto locked = store.lock_connection();
  if (!locked) return std::unexpected(std::move(locked.error()));
  Connection& connection = locked->connection();
  auto version = read_schema_version(connection);
  if (!version) return std::unexpected(std::move(version.error()));
  // Refused before any write, so a project from a newer schema stays untouched.
  if (*version > kSchemaVersion) {
    return std::unexpected(
        CoreError(CoreError::SchemaVersionUnsupported{*version, kSchemaVersion}));
  }
  if (*version < kSchemaVersion) {
    log::info(kLogTarget, "upgrading project {} from schema version {}", store.dir().string(),
              *version);
  }
  // Called for a current version too, so a table, column or index that is missing is put back.
  return upgrade(connection, store, *version);
}

// Needs the plume table to exist, as do the migrate functions below for theirs. The columns are
// checked one by one: a table that has only flow_rate_kg_per_hour gains the other four. They have
// no default, so existing plumes read NULL in them.
std::expected<void, CoreError> migrate_plume_flow_rate_columns(Connection& connection) {
  return add_missing_columns(
      connection, "PRAGMA table_info(plume)",
      {{"flow_rate_kg_per_hour", "ALTER TABLE plume ADD COLUMN flow_rate_kg_per_hour REAL;"},
       {"flow_rate_mean_kg_per_hour", "ALTER TABLE plume ADD COLUMN flow_rate_mean_kg_per_hour REAL;"},
       {"flow_rate_min_kg_per_hour", "ALTER TABLE plume ADD COLUMN flow_rate_min_kg_per_hour REAL;"},
       {"flow_rate_max_kg_per_hour", "ALTER TABLE plume ADD COLUMN flow_rate_max_kg_per_hour REAL;"},
       {"flow_rate_spread_pct", "ALTER TABLE plume ADD COLUMN flow_rate_spread_pct REAL;"}});
}

// Existing points read NULL for alt_ttf until something writes a value.
std::expected<void, CoreError> migrate_alt_ttf_column(Connection& connection) {
  return add_missing_columns(connection, "PRAGMA table_info(sensor_point)",
                             {{"alt_ttf", "ALTER TABLE sensor_point ADD COLUMN alt_ttf REAL;"}});
}

std::expected<void, CoreError> migrate_wind_rose_column(Connection& connection) {
  return add_missing_columns(connection, "PRAGMA table_info(wind_sample)",
                             {{"rose_json", "ALTER TABLE wind_sample ADD COLUMN rose_json TEXT;"}});
}

}  // namespace korv
