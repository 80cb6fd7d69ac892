#pragma once

// The one writer of a source file's rows, and the write protocol around it.
//
//   auto write = SourceFileWrite::begin(store, file, LayerKind::Sensor);
//   for (...) if (auto pushed = write->sink().push_row(row); !pushed) return ...;
//   auto inserted = std::move(*write).commit();
//
// Dropping the write before commit() rolls the whole file back.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/core_error.hpp"
#include "core/layer.hpp"
#include "core/sensor_columns.hpp"
#include "ingest/errors/ingest_error.hpp"
#include "storage/extras_codec.hpp"
#include "storage/layer_row.hpp"
#include "storage/layers.hpp"
#include "storage/rtree_pack.hpp"
#include "storage/sqlite.hpp"

namespace korv {

class ProjectStore;

// Writes the rows of one source file, each with its R*Tree entry, into the
// caller's open transaction. The sink only moves forward: after a failure
// the caller stops and rolls back.
class IngestSink {
 public:
  // Prepares the row and R*Tree inserts of the kind's tables.
  static std::expected<IngestSink, CoreError> create(sqlite::Connection& connection, LayerId layer,
                                                     LayerKind kind, std::uint32_t file_idx,
                                                     std::uint32_t first_idx);

  // Checks the variant against the kind: Sensor and Leaks take SensorPointRecord.
  std::expected<void, CoreError> push_row(const LayerRow& row);
  // As push_row, with a sensor row's extras already encoded elsewhere
  // (ExtrasCompressor::encode); ignored for rows without extras.
  std::expected<void, CoreError> push_encoded_row(const LayerRow& row,
                                                  const EncodedExtras& extras);
  std::expected<void, CoreError> write_sensor_row(const SensorPointRecord& row);
  // A sensor row with its extras as another row stored them (the row's own
  // extras text is not read): the bytes are written unchanged, NULL when empty.
  std::expected<void, CoreError> write_stored_sensor_row(const SensorPointRecord& row,
                                                         std::span<const std::byte> stored_extras);
  std::expected<void, CoreError> write_wind_row(const WindSampleRecord& row);
  std::expected<void, CoreError> write_boundary_row(const BoundaryFeature& row);
  std::expected<void, CoreError> write_plume_row(const PlumeRow& row);

  // From here on the R*Tree entries are held back and written in blocks of
  // `block_rows`, each after its rows, by add_rtree_entries: a large block
  // goes into the tree packed rather than entry by entry (kWholeFile holds
  // the whole file as one block). The entries of a block not yet full wait
  // until flush_entries(), which must run before the transaction commits
  // (SourceFileWrite::commit does).
  static constexpr std::size_t kWholeFile = SIZE_MAX;
  void defer_entries(std::size_t block_rows);
  std::expected<void, CoreError> flush_entries();

  // Sizes the mirror of written points and the held-back entries for about
  // `rows` rows at once, so that a large file grows them in place rather
  // than by doubling (whose freed steps stay resident in the heap). Only
  // before the first row; a short estimate only means the usual growth past it.
  void reserve_rows(std::size_t rows);

  // Keeps no mirror of the written points, for a write whose caller has no
  // use for it (a result layer): the file's rows are then not held twice.
  void skip_mirror() { mirror_.reset(); }

  // For the rows of a layer created for this write: its held-back entries
  // go into the tree beside the other layers' (add_new_layer_rtree_entries).
  void mark_new_layer() { new_layer_ = true; }

  struct Finished {
    std::uint32_t rows_written = 0;
    // The written points column by column; only for Sensor and Leaks.
    std::optional<SensorColumns> mirror;
  };
  Finished finish() &&;

  LayerKind kind() const { return kind_; }
  std::uint32_t file_idx() const { return file_idx_; }
  std::uint32_t next_idx() const { return next_idx_; }
  std::uint32_t rows_written() const { return rows_written_; }

 private:
  IngestSink(sqlite::Connection& connection, LayerId layer, LayerKind kind, std::uint32_t file_idx, std::uint32_t first_idx,
             sqlite::Statement row_insert, sqlite::Statement rtree_insert);

  std::expected<void, CoreError> write_encoded_sensor_row(const SensorPointRecord& row,
                                                          const EncodedExtras& extras);
  // The extras bytes to store, or none for NULL.
  std::expected<void, CoreError> insert_sensor_row(const SensorPointRecord& row,
                                                   std::optional<std::span<const std::byte>> extras);
  std::expected<void, CoreError> check_table(RowTable table, std::string_view what) const;
  // The entry of the row about to be written: a box, or a point as one.
  std::expected<void, CoreError> insert_entry(double min_lat, double max_lat, double min_lon,
                                              double max_lon);
  std::expected<void, CoreError> insert_shape(const std::optional<std::string>& name,
                                              const std::vector<std::byte>& geom_wkb);
  void count_row();

  sqlite::Connection* connection_;
  LayerId layer_;
  LayerKind kind_;
  RowTable table_;
  std::uint32_t file_idx_;
  std::uint32_t next_idx_;
  std::uint32_t rows_written_ = 0;
  sqlite::Statement row_insert_;
  sqlite::Statement rtree_insert_;
  ExtrasCompressor compressor_;
  std::optional<SensorColumns> mirror_;
  // Zero writes each entry with its row.
  std::size_t entry_block_rows_ = 0;
  std::vector<RtreeEntry> pending_entries_;
  bool new_layer_ = false;
};

// The wind ingest's entry: the record as a Wind row through push_row.
std::expected<void, IngestError> push_wind_row(WindSampleRecord record, IngestSink& sink);

// What a committed file write took and wrote.
struct InsertedFile {
  std::optional<SensorColumns> columns;
  std::uint32_t file_idx = 0;
  std::uint32_t row_count = 0;
  std::uint32_t first_idx = 0;
};

// The write protocol of one source file: the connection lock and a
// transaction, the file's number and first row number, its source_file row
// and a sink; commit() records the row count and commits. The lock is
// released when commit() or the rollback of an abandoned write returns.
class SourceFileWrite {
 public:
  static std::expected<SourceFileWrite, CoreError> begin(const ProjectStore& store,
                                                         const NewSourceFile& file,
                                                         LayerKind kind);

  SourceFileWrite(SourceFileWrite&&) noexcept = default;
  SourceFileWrite& operator=(SourceFileWrite&&) = delete;
  ~SourceFileWrite() = default;

  IngestSink& sink() { return *sink_; }
  // The locked connection, for a caller's own statements within the write.
  sqlite::Connection& connection() { return lock_->connection(); }
  std::uint32_t file_idx() const { return file_idx_; }
  std::uint32_t first_idx() const { return first_idx_; }

  // A page cache of `kib` KiB on the connection until the write ends, so that
  // a large file's working pages stay in memory rather than being spilled to
  // the WAL and searched there again; the earlier size comes back with the
  // commit or the rollback.
  std::expected<void, CoreError> enlarge_page_cache(std::int64_t kib);

  std::expected<InsertedFile, CoreError> commit() &&;

 private:
  SourceFileWrite() = default;

  // Sets the connection's cache size back when dropped; a moved-from one does nothing.
  class CacheSizeRestore {
   public:
    CacheSizeRestore() = default;
    CacheSizeRestore(sqlite::Connection& connection, std::int64_t size)
        : connection_(&connection), size_(size) {}
    CacheSizeRestore(CacheSizeRestore&& other) noexcept
        : connection_(std::exchange(other.connection_, nullptr)), size_(other.size_) {}
    CacheSizeRestore& operator=(CacheSizeRestore&& other) noexcept;
    ~CacheSizeRestore();
    bool active() const { return connection_ != nullptr; }

   private:
    sqlite::Connection* connection_ = nullptr;
    std::int64_t size_ = 0;
  };

  // Folds the log when a write that did not commit is dropped, as a commit
  // does: what the rolled-back transaction spilled would otherwise keep the
  // log file at its size until the next committed job.
  class FoldAfterRollback {
   public:
    FoldAfterRollback() = default;
    explicit FoldAfterRollback(sqlite::Connection& connection) : connection_(&connection) {}
    FoldAfterRollback(FoldAfterRollback&& other) noexcept : connection_(std::exchange(other.connection_, nullptr)) {}
    FoldAfterRollback& operator=(FoldAfterRollback&& other) noexcept {
      run();
      connection_ = std::exchange(other.connection_, nullptr);
      return *this;
    }
    ~FoldAfterRollback() { run(); }
    void run();
    void disarm() { connection_ = nullptr; }

   private:
    sqlite::Connection* connection_ = nullptr;
  };

  // Destroyed in reverse: the sink's statements, then the rollback, then the
  // cache size, then the fold, then the lock.
  std::optional<sqlite::LockedConnection> lock_;
  FoldAfterRollback fold_after_rollback_;
  CacheSizeRestore cache_size_;
  std::optional<sqlite::Transaction> transaction_;
  std::optional<IngestSink> sink_;
  LayerId layer_;
  std::uint32_t file_idx_ = 0;
  std::uint32_t first_idx_ = 0;
};

}  // namespace korv
