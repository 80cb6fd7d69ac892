/*
 * Writes one source file into a layer: each row goes into the table of the layer's kind and its
 * bounding box into that table's R*Tree, both under the same row number. SourceFileWrite holds the
 * connection lock, the transaction and the IngestSink that does the row work. The order is begin,
 * which claims the numbers and inserts the source_file row with a count of 0, then pushes through
 * the sink, then commit, which flushes the held-back tree entries, records the real count and
 * commits. For sensor points the sink also builds an in-memory copy in columns, handed over at the
 * end.
 */
#include "storage/ingest_sink.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "storage/project_store.hpp"

namespace korv {
namespace {

using sqlite::Statement;

// Held-back entries reserved ahead of a bounded block.
constexpr std::size_t kMaxEntryReserve = 65536;

// IngestSink::create picks a text by the numeric value of RowTable, so the order here must follow
// that enum. The column order in each text is the order in which the write methods pass their
// values to execute. In the sensor row alt_ttf comes right after altitude, so its value must be
// passed there as well.
constexpr std::array<std::string_view, 4> kRowInserts = {
    "INSERT INTO sensor_point (layer_id, idx, file_idx, lat, lon, ts_ms, altitude, alt_ttf, "
    "pitch, roll, heading, ground_speed, value, extras_json) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
    "INSERT INTO wind_sample (layer_id, idx, file_idx, lat, lon, ts_ms, speed_ms, direction_deg, "
    "height_m, rose_json) VALUES (?,?,?,?,?,?,?,?,?,?)",
    "INSERT INTO boundary_feature (layer_id, idx, file_idx, name, geom_wkb) VALUES (?,?,?,?,?)",
    "INSERT INTO plume (layer_id, idx, file_idx, name, geom_wkb) VALUES (?,?,?,?,?)",
};

// The order is id, then a min and max pair for each axis, latitude first. insert_entry binds in
// this same order.
std::string rtree_insert_sql(RowTable table) {
  std::string sql = "INSERT INTO ";
  sql += rtree_name(table);
  sql += " (id, min_lat, max_lat, min_lon, max_lon) VALUES (?,?,?,?,?)";
  return sql;
}

// An empty optional is stored as NULL, so an absent reading stays distinct from 0. The overloads
// below do the same for integers and text, and optional() relies on them to choose the bind call
// by type.
sqlite::Result<void> bind_optional(Statement& statement, int index,
                                   const std::optional<double>& value) {
  return value ? statement.bind_double(index, *value) : statement.bind_null(index);
}

sqlite::Result<void> bind_optional(Statement& statement, int index,
                                   const std::optional<std::int64_t>& value) {
  return value ? statement.bind_int64(index, *value) : statement.bind_null(index);
}

sqlite::Result<void> bind_optional(Statement& statement, int index,
                                   const std::optional<std::string>& value) {
  return value ? statement.bind_text(index, *value) : statement.bind_null(index);
}

// Binds in order from index 1, then runs; the first failure ends it.
template <class... Binds>
std::expected<void, CoreError> execute(Statement& statement, Binds&&... binds) {
  auto ran = [&]() -> sqlite::Result<void> {
    // The statement is reused for each row, and SQLite accepts no new bindings after a step until
    // it is reset.
    if (auto reset = statement.reset(); !reset) return reset;
    sqlite::Result<void> bound;
    // The fold over && runs the binds from left to right and stops at the first that fails. Each
    // one that runs takes the next index, so the n-th argument fills the n-th placeholder and
    // arguments must follow the column list exactly.
    int index = 1;
    ((bound = binds(statement, index++)) && ...);
    if (!bound) return bound;
    return statement.run();
  }();
  if (!ran) return std::unexpected(storage_error(std::move(ran.error())));
  return {};
}

// This and the helpers below return a small function that execute calls with the statement and the
// index, so callers list values without numbering them.
auto i64(std::int64_t value) {
  return [value](Statement& s, int i) { return s.bind_int64(i, value); };
}
auto f64(double value) {
  return [value](Statement& s, int i) { return s.bind_double(i, value); };
}
// Holds a reference, not a copy, so the optional must live until execute returns. Passing a row's
// field or a named local is fine.
template <class T>
auto optional(const std::optional<T>& value) {
  return [&value](Statement& s, int i) { return bind_optional(s, i, value); };
}
// Only the span is held, so the bytes behind it must stay in place until the statement has run.
auto blob(std::span<const std::byte> bytes) {
  return [bytes](Statement& s, int i) { return s.bind_blob(i, bytes); };
}

// Tells whether the row's variant holds the record type this kind stores. Sensor and Leaks share
// one type, so a sensor point is accepted by both.
bool takes(LayerKind kind, const LayerRow& row) {
  switch (kind) {
    case LayerKind::Sensor:
    case LayerKind::Leaks: return std::holds_alternative<SensorPointRecord>(row);
    case LayerKind::Wind: return std::holds_alternative<WindSampleRecord>(row);
    case LayerKind::Boundaries: return std::holds_alternative<BoundaryFeature>(row);
    case LayerKind::Plumes: return std::holds_alternative<PlumeRow>(row);
  }
  return false;
}

}  // namespace

// --- IngestSink --------------------------------------------------------------

IngestSink::IngestSink(sqlite::Connection& connection, LayerId layer, LayerKind kind,
                       std::uint32_t file_idx, std::uint32_t first_idx, Statement row_insert,
                       Statement rtree_insert)
    : connection_(&connection),
      layer_(layer),
      kind_(kind),
      table_(row_table_of(kind)),
      file_idx_(file_idx),
      next_idx_(first_idx),
      row_insert_(std::move(row_insert)),
      rtree_insert_(std::move(rtree_insert)) {
  // Only a sink on the sensor point table keeps the column copy. For the other tables mirror_
  // stays empty, and finish hands over nothing in its place.
  if (table_ == RowTable::SensorPoint) mirror_.emplace();
}

// Both statements are prepared once here, so writing a row costs only a reset, the binds and a
// step. The caller supplies the file number and the first row number, and rows are numbered
// upwards from there.
std::expected<IngestSink, CoreError> IngestSink::create(sqlite::Connection& connection,
                                                        LayerId layer, LayerKind kind,
                                                        std::uint32_t file_idx,
                                                        std::uint32_t first_idx) {
  const RowTable table = row_table_of(kind);
  auto row_insert = Statement::prepare(connection, kRowInserts[static_cast<std::size_t>(table)]);
  if (!row_insert) return std::unexpected(storage_error(std::move(row_insert.error())));
  auto rtree_insert = Statement::prepare(connection, rtree_insert_sql(table));
  if (!rtree_insert) return std::unexpected(storage_error(std::move(rtree_insert.error())));
  return IngestSink(connection, layer, kind, file_idx, first_idx, std::move(*row_insert),
                    std::move(*rtree_insert));
}

std::expected<void, CoreError> IngestSink::push_row(const LayerRow& row) {
  // Checked before anything is written, so a row of the wrong type leaves neither a table row nor
  // a tree entry.
  if (!takes(kind_, row)) {
    return std::unexpected(CoreError::invalid_input("row variant does not match layer kind " +
                                                    std::string(debug_name(kind_))));
  }
  return std::visit(
      [this](const auto& record) -> std::expected<void, CoreError> {
        using T = std::decay_t<decltype(record)>;
        // The branches are resolved at compile time, one for each record type. A type added to
        // LayerRow needs a branch here and a case in takes.
        if constexpr (std::is_same_v<T, SensorPointRecord>) return write_sensor_row(record);
        if constexpr (std::is_same_v<T, WindSampleRecord>) return write_wind_row(record);
        if constexpr (std::is_same_v<T, BoundaryFeature>) return write_boundary_row(record);
        if constexpr (std::is_same_v<T, PlumeRow>) return write_plume_row(record);
      },
      row);
}

// For callers that compressed the extras beforehand, which spares this sink's compressor. A row
// that is not a sensor point, or does not suit the layer, goes to push_row, which writes it or
// reports the mismatch; the extras argument is then ignored.
std::expected<void, CoreError> IngestSink::push_encoded_row(const LayerRow& row,
                                                            const EncodedExtras& extras) {
  const auto* point = std::get_if<SensorPointRecord>(&row);
  if (point == nullptr || !takes(kind_, row)) return push_row(row);
  return write_encoded_sensor_row(*point, extras);
}

// The write methods can be reached without push_row and its type check, so each tests the table
// for itself before inserting.
std::expected<void, CoreError> IngestSink::check_table(RowTable table,
                                                       std::string_view what) const {
  if (table_ != table) {
    return std::unexpected(CoreError::invalid_input("sink not initialized for " + std::string(what)));
  }
  return {};
}

std::expected<void, CoreError> IngestSink::insert_entry(double min_lat, double max_lat,
                                                        double min_lon, double max_lon) {
  // Uses the current row number, so this must run before count_row; otherwise the entry would
  // carry the next row's id.
  const std::int64_t id = rtree_entry_id(layer_, next_idx_);
  // A block size of 0 means entries are not held back and go straight into the tree.
  if (entry_block_rows_ == 0) {
    return execute(rtree_insert_, i64(id), f64(min_lat), f64(max_lat), f64(min_lon), f64(max_lon));
  }
  // Rounded now, as the module would round it on insert.
  pending_entries_.push_back(rtree_entry(id, min_lat, max_lat, min_lon, max_lon));
  // With a block size of 3, the first two entries only wait and the third sends all three.
  // Whatever is left after the last row needs a flush_entries call.
  if (pending_entries_.size() < entry_block_rows_) return {};
  return flush_entries();
}

// The reserve is capped because the block may be far larger than the file: a block of 1,000,000
// reserves room for 65,536 entries, a block of 1,000 for just 1,000. The vector still grows beyond
// that if needed.
void IngestSink::defer_entries(std::size_t block_rows) {
  entry_block_rows_ = block_rows;
  pending_entries_.reserve(std::min(block_rows, kMaxEntryReserve));
}

std::expected<void, CoreError> IngestSink::flush_entries() {
  // Makes repeated calls harmless, and lets commit flush without asking whether anything is
  // waiting.
  if (pending_entries_.empty()) return {};
  // The block goes as a whole; its memory is released with it.
  auto entries = std::exchange(pending_entries_, {});
  if (new_layer_) return add_new_layer_rtree_entries(*connection_, table_, std::move(entries));
  return add_rtree_entries(*connection_, table_, std::move(entries));
}

// A hint that changes no results. Each reserve is made only while its container is empty, since
// the column copy is replaced outright and rows already in it would be lost. With a block of 1,000
// and 5,000 rows expected, room for 1,000 entries is enough, as the block is sent when full.
void IngestSink::reserve_rows(std::size_t rows) {
  if (mirror_ && mirror_->size() == 0) *mirror_ = SensorColumns::with_capacity(rows);
  if (entry_block_rows_ > 0 && pending_entries_.empty()) {
    pending_entries_.reserve(std::min(rows, entry_block_rows_));
  }
}

// The last step of each write, reached only when the table row and its tree entry were both
// accepted. The two counters move together, so next_idx_ is the first row number plus
// rows_written_.
void IngestSink::count_row() {
  ++next_idx_;
  ++rows_written_;
}

std::expected<void, CoreError> IngestSink::write_sensor_row(const SensorPointRecord& row) {
  // The empty EncodedExtras is only a filler: the callee looks at row.extras first and never reads
  // it.
  if (!row.extras) return write_encoded_sensor_row(row, EncodedExtras{});
  // The encoded bytes lie in the compressor's buffer and last until its next call. They are bound
  // and stepped within this call, before another row can overwrite them.
  return write_encoded_sensor_row(row, compressor_.encode(*row.extras));
}

std::expected<void, CoreError> IngestSink::write_encoded_sensor_row(const SensorPointRecord& row,
                                                                    const EncodedExtras& extras) {
  // Whether the row has extras is decided by the record, not by the encoded argument. If it has
  // some and encoding failed, for instance on a text over the size limit, the row is refused
  // before any insert.
  if (!row.extras) return insert_sensor_row(row, std::nullopt);
  if (!extras) return std::unexpected(extras.error());
  return insert_sensor_row(row, *extras);
}

std::expected<void, CoreError> IngestSink::write_stored_sensor_row(const SensorPointRecord& row,
                                                                   std::span<const std::byte> stored_extras) {
  // An empty span stands for NULL. That is unambiguous, because even an empty text compresses to a
  // zstd frame of several bytes. row.extras is not consulted here; the stored bytes alone decide.
  if (stored_extras.empty()) return insert_sensor_row(row, std::nullopt);
  return insert_sensor_row(row, stored_extras);
}

std::expected<void, CoreError> IngestSink::insert_sensor_row(
    const SensorPointRecord& row, std::optional<std::span<const std::byte>> extras) {
  if (auto checked = check_table(RowTable::SensorPoint, "sensor"); !checked) return checked;
  // Kept as a bind function so that it can take its place as the last value, extras_json, in the
  // list below.
  auto extras_bind = [&](Statement& s, int i) {
    // The encoded bytes outlive the step; the next row rebinds before stepping.
    return extras ? s.bind_blob_unowned(i, *extras) : s.bind_null(i);
  };
  auto inserted = execute(row_insert_, i64(layer_.value), i64(next_idx_), i64(file_idx_),
                          f64(row.lat), f64(row.lon), optional(row.ts_ms), optional(row.altitude),
                          optional(row.alt_ttf), optional(row.pitch), optional(row.roll),
                          optional(row.heading), optional(row.ground_speed), optional(row.value),
                          extras_bind);
  if (!inserted) return inserted;
  // A point's box has equal minimum and maximum on both axes.
  if (auto entry = insert_entry(row.lat, row.lat, row.lon, row.lon); !entry) return entry;
  // Follows both inserts, so the column copy never holds a row that the database refused.
  if (mirror_) mirror_->push(row, file_idx_);
  count_row();
  return {};
}

std::expected<void, CoreError> IngestSink::write_wind_row(const WindSampleRecord& row) {
  // Declared outside the execute call because optional() keeps a reference to it. It stays empty,
  // and is stored as NULL, when the sample has no rose.
  std::optional<std::string> rose_json;
  if (row.rose) rose_json = rose_to_json(*row.rose);
  if (auto checked = check_table(RowTable::WindSample, "wind"); !checked) return checked;
  auto inserted = execute(row_insert_, i64(layer_.value), i64(next_idx_), i64(file_idx_),
                          f64(row.lat), f64(row.lon), optional(row.ts_ms), f64(row.speed_ms),
                          f64(row.direction_deg), optional(row.height_m), optional(rose_json));
  if (!inserted) return inserted;
  if (auto entry = insert_entry(row.lat, row.lat, row.lon, row.lon); !entry) return entry;
  count_row();
  return {};
}

// Shared by boundaries and plumes, whose INSERT texts list the same five columns. It writes only
// the table row; the caller adds the tree entry and counts the row.
std::expected<void, CoreError> IngestSink::insert_shape(const std::optional<std::string>& name,
                                                        const std::vector<std::byte>& geom_wkb) {
  return execute(row_insert_, i64(layer_.value), i64(next_idx_), i64(file_idx_), optional(name),
                 blob(geom_wkb));
}

std::expected<void, CoreError> IngestSink::write_boundary_row(const BoundaryFeature& row) {
  if (auto checked = check_table(RowTable::BoundaryFeature, "boundary"); !checked) return checked;
  if (auto inserted = insert_shape(row.name, row.geom_wkb); !inserted) return inserted;
  // The box comes from the record's own fields and is not worked out from the WKB, so whoever
  // fills the record must keep the two in agreement.
  if (auto entry = insert_entry(row.min_lat, row.max_lat, row.min_lon, row.max_lon); !entry) {
    return entry;
  }
  count_row();
  return {};
}

std::expected<void, CoreError> IngestSink::write_plume_row(const PlumeRow& row) {
  if (auto checked = check_table(RowTable::Plume, "plume"); !checked) return checked;
  if (auto inserted = insert_shape(row.name, row.geom_wkb); !inserted) return inserted;
  if (auto entry = insert_entry(row.min_lat, row.max_lat, row.min_lon, row.max_lon); !entry) {
    return entry;
  }
  count_row();
  return {};
}

// Ends the sink's use and moves the column copy out. It does not flush held-back entries, so
// flush_entries must come first, as in SourceFileWrite::commit.
IngestSink::Finished IngestSink::finish() && {
  // The statements and the compressor go with the sink.
  return Finished{rows_written_, std::move(mirror_)};
}

// Wraps a CoreError as an IngestError, for callers that work with the ingest error type. The
// record is moved into the row variant, so no copy is made.
std::expected<void, IngestError> push_wind_row(WindSampleRecord record, IngestSink& sink) {
  auto pushed = sink.push_row(LayerRow(std::move(record)));
  if (!pushed) return std::unexpected(IngestError::core(std::move(pushed.error())));
  return {};
}

// --- SourceFileWrite ---------------------------------------------------------

namespace {

std::expected<void, CoreError> insert_source_file(sqlite::Connection& connection,
                                                  const NewSourceFile& file,
                                                  std::uint32_t file_idx) {
  auto statement = Statement::prepare(
      connection,
      "INSERT INTO source_file (layer_id, file_idx, source_path, display_name, template_id, "
      "column_mapping_json, row_count, ingest_ts_ms) VALUES (?, ?, ?, ?, ?, ?, 0, ?)");
  if (!statement) return std::unexpected(storage_error(std::move(statement.error())));
  // These hold views into file, which outlives the execute call below.
  auto text = [](std::string_view value) {
    return [value](Statement& s, int i) { return s.bind_text(i, value); };
  };
  auto optional_text = [](std::optional<std::string_view> value) {
    return [value](Statement& s, int i) { return value ? s.bind_text(i, *value) : s.bind_null(i); };
  };
  // Seven values for eight columns: row_count is the literal 0 in the text, so now_ms() is the
  // seventh parameter. record_row_count replaces the 0 once the number of rows is known.
  return execute(*statement, i64(file.layer_id.value), i64(file_idx), text(file.source_path),
                 text(file.display_name), optional_text(file.template_id),
                 optional_text(file.column_mapping_json), i64(now_ms()));
}

std::expected<void, CoreError> record_row_count(sqlite::Connection& connection, LayerId layer,
                                                std::uint32_t file_idx, std::uint32_t rows) {
  auto statement = Statement::prepare(
      connection, "UPDATE source_file SET row_count = ? WHERE layer_id = ? AND file_idx = ?");
  if (!statement) return std::unexpected(storage_error(std::move(statement.error())));
  // The count comes first here, because SET precedes WHERE in the text.
  return execute(*statement, i64(rows), i64(layer.value), i64(file_idx));
}

}  // namespace

// The steps depend on each other: the lock gives the connection, the transaction covers everything
// written after it, and the file and row numbers are read inside it. An error on the way drops the
// partly built write, and with it the transaction and the lock.
std::expected<SourceFileWrite, CoreError> SourceFileWrite::begin(const ProjectStore& store,
                                                                 const NewSourceFile& file,
                                                                 LayerKind kind) {
  SourceFileWrite write;
  auto locked = store.lock_connection();
  if (!locked) return std::unexpected(locked.error());
  write.lock_.emplace(std::move(*locked));
  sqlite::Connection& connection = write.connection();
  auto transaction = sqlite::Transaction::begin(connection);
  if (!transaction) return std::unexpected(storage_error(std::move(transaction.error())));
  write.transaction_.emplace(std::move(*transaction));
  // Armed as soon as the transaction is open, so that a write ending in a rollback still gets its
  // WAL folded. commit disarms it on success, having folded by then.
  write.fold_after_rollback_ = FoldAfterRollback(connection);
  write.layer_ = file.layer_id;
  auto file_idx = next_file_idx(connection, file.layer_id);
  if (!file_idx) return std::unexpected(file_idx.error());
  auto first_idx = next_row_idx(connection, kind, file.layer_id);
  if (!first_idx) return std::unexpected(first_idx.error());
  write.file_idx_ = *file_idx;
  write.first_idx_ = *first_idx;
  if (auto inserted = insert_source_file(connection, file, *file_idx); !inserted) {
    return std::unexpected(inserted.error());
  }
  auto sink = IngestSink::create(connection, file.layer_id, kind, *file_idx, *first_idx);
  if (!sink) return std::unexpected(sink.error());
  write.sink_.emplace(std::move(*sink));
  // No entry reaches the tree while rows are being pushed; they gather in memory and go in at
  // commit. Memory use therefore grows with the number of rows in the file.
  write.sink_->defer_entries(IngestSink::kWholeFile);
  return write;
}

void SourceFileWrite::FoldAfterRollback::run() {
  // The pointer is cleared before the fold starts, so a second run does nothing.
  if (connection_ != nullptr) fold_wal_after_write(*std::exchange(connection_, nullptr));
}

SourceFileWrite::CacheSizeRestore& SourceFileWrite::CacheSizeRestore::operator=(
    CacheSizeRestore&& other) noexcept {
  if (this != &other) {
    // Takes over the present state, and its destructor at the end of this block restores that
    // size. Assigning an empty CacheSizeRestore therefore restores the cache at once, which is how
    // commit uses it.
    CacheSizeRestore dropped(std::move(*this));
    connection_ = std::exchange(other.connection_, nullptr);
    size_ = other.size_;
  }
  return *this;
}

SourceFileWrite::CacheSizeRestore::~CacheSizeRestore() {
  // A failure only leaves the larger cache in place.
  if (connection_ != nullptr) {
    (void)connection_->execute("PRAGMA cache_size = " + std::to_string(size_));
  }
}

// SQLite reads a negative cache_size as KiB and a positive one as pages, hence the minus sign:
// 65536 asks for 64 MiB.
std::expected<void, CoreError> SourceFileWrite::enlarge_page_cache(std::int64_t kib) {
  sqlite::Connection& connection = this->connection();
  // Read before the change, since afterwards the old size could not be found. If this is called
  // twice, the second reading is the already enlarged size; it is dropped because a restore is
  // active by then.
  auto current = or_storage_error(connection.query_int64("PRAGMA cache_size"));
  if (!current) return std::unexpected(current.error());
  if (auto set = or_storage_error(
          connection.execute("PRAGMA cache_size = -" + std::to_string(kib)));
      !set) {
    return set;
  }
  // Only the size found before the first enlargement is restored.
  if (!cache_size_.active()) cache_size_ = CacheSizeRestore(connection, current->value_or(-2000));
  return {};
}

std::expected<InsertedFile, CoreError> SourceFileWrite::commit() && {
  // The result is kept rather than returned at once, so that the clean-up below runs on failure
  // too. The flush must precede finish, which uses up the sink.
  auto flushed = sink_->flush_entries();
  IngestSink::Finished finished = std::move(*sink_).finish();
  // Lets go of the prepared statements before the transaction ends.
  sink_.reset();
  // Returns the first failure among the flush, the row count and the commit; after one, the later
  // steps are skipped. On success the WAL is folded here, while the lock is still held.
  auto committed = [&]() -> std::expected<void, CoreError> {
    if (!flushed) return flushed;
    auto counted = record_row_count(connection(), layer_, file_idx_, finished.rows_written);
    if (!counted) return counted;
    auto done = or_storage_error(transaction_->commit());
    if (done) fold_wal_after_write(connection());
    return done;
  }();
  // Rolled back if not committed, and then folded; either way the lock goes
  // before returning.
  transaction_.reset();
  cache_size_ = CacheSizeRestore();
  if (committed) fold_after_rollback_.disarm();
  // Does nothing after a successful commit. After a failure the transaction has just been rolled
  // back, so the fold no longer runs inside it.
  fold_after_rollback_.run();
  lock_.reset();
  if (!committed) return std::unexpected(committed.error());
  // The file's rows are numbered without gaps from first_idx_: with 120 as the first number and 30
  // rows written, they are 120 to 149.
  return InsertedFile{std::move(finished.mirror), file_idx_, finished.rows_written, first_idx_};
}

// The row goes through the same steps as a full ingest. The layer's actual kind is passed on, so a
// layer that is not of kind Wind fails in push_row with the mismatch error.
std::expected<InsertedFile, CoreError> ProjectStore::insert_single_row_file(
    const NewSourceFile& file, WindSampleRecord row) const {
  auto layer = get_layer(file.layer_id);
  if (!layer) return std::unexpected(layer.error());
  auto write = SourceFileWrite::begin(*this, file, layer->kind);
  if (!write) return std::unexpected(write.error());
  // Returning here leaves the write uncommitted, so the source_file row inserted by begin is
  // rolled back and no empty file remains.
  if (auto pushed = push_wind_row(std::move(row), write->sink()); !pushed) {
    return std::unexpected(CoreError::storage(std::move(pushed.error())));
  }
  return std::move(*write).commit();
}

}  // namespace korv
