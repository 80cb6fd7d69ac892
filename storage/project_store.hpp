#pragma once

// The open project: its folder and the one connection to its project.db.
// Every store operation takes the connection lock for its whole run; the
// operations of later areas (layers, rows, tiles) live in their own .cpp files
// as further members of ProjectStore.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>
#include <type_traits>
#include <utility>

#include "core/color_attribute.hpp"
#include "core/core_error.hpp"
#include "core/sensor_columns.hpp"
#include "storage/file_moves.hpp"
#include "storage/layers.hpp"
#include "storage/sensor_points.hpp"
#include "storage/sqlite.hpp"

namespace korv {

struct BoundaryFeature;
struct BoundaryRecord;
struct InsertedFile;
struct PlumeFlowRate;
struct PlumePlaneRecord;
struct PlumeRecord;
struct PlumeRow;
struct WindSampleRecord;

// SQLite's open flags for a project: read-write, create, URI names, no
// SQLite-internal mutex (the store's own lock serialises every use).
inline constexpr int kProjectOpenFlags = 0x8046;
inline constexpr int kBusyTimeoutMs = 5000;
inline constexpr std::string_view kDatabaseFileName = "project.db";

class ProjectStore {
 public:
  // The streaming form of a list read: the same statement, order,
  // conversions and errors, each row handed over as it is read, so a large
  // layer is never held whole. A visitor that answers false ends the read
  // there, without an error; the caller knows why it stopped.
  template <class Row>
  using RowVisitor = std::function<bool(Row&&)>;

  // Opens the project in `dir`, creating the folder and database when missing,
  // upgrading an older schema and writing a configuration snapshot if absent.
  static std::expected<ProjectStore, CoreError> open(const std::filesystem::path& dir);

  ProjectStore(ProjectStore&&) noexcept = default;
  ProjectStore& operator=(ProjectStore&&) noexcept = default;

  // The folder exactly as passed to open().
  const std::filesystem::path& dir() const { return dir_; }

  // Takes the connection lock; fails with InvalidInput once the lock is poisoned.
  std::expected<sqlite::LockedConnection, CoreError> lock_connection() const;

  // A consistent copy of the whole database as a new file at `path`, taken
  // with SQLite's online backup under the connection lock, so no writer is
  // half-way in it. The copy has no write-ahead log beside it.
  std::expected<void, CoreError> snapshot_to(const std::filesystem::path& path) const;

  // The stored schema version; 0 when project_meta or its key is missing.
  std::expected<std::int32_t, CoreError> schema_version() const;
  // None when the key was never written.
  std::expected<std::optional<std::string>, CoreError> get_meta(std::string_view key) const;
  std::expected<void, CoreError> set_meta(std::string_view key, std::string_view value) const;

  // --- Layers and source files (storage/store_layers.cpp) -------------------
  std::expected<std::vector<LayerRecord>, CoreError> list_layers() const;
  std::expected<LayerRecord, CoreError> get_layer(LayerId id) const;
  std::expected<LayerId, CoreError> create_layer(std::string_view name, LayerKind kind) const;
  // The entries, files and rows of the layer go with it, all or nothing.
  std::expected<void, CoreError> delete_layer(LayerId id) const;
  std::expected<void, CoreError> rename_layer(LayerId id, std::string_view name) const;
  std::expected<void, CoreError> set_layer_style(LayerId id,
                                                 std::optional<std::string_view> style_json) const;
  std::expected<void, CoreError> set_layer_visible(LayerId id, bool visible) const;
  std::expected<std::vector<SourceFileRecord>, CoreError> list_source_files(LayerId layer) const;
  // The "(drawn)" file of hand-placed features, created when missing.
  std::expected<std::uint32_t, CoreError> drawn_features_file(LayerId layer) const;
  std::expected<std::int64_t, CoreError> count_sensor_points(LayerId layer) const;
  std::expected<std::int64_t, CoreError> count_wind_samples(LayerId layer) const;
  std::expected<std::int64_t, CoreError> count_boundary_features(LayerId layer) const;
  std::expected<std::int64_t, CoreError> count_plumes(LayerId layer) const;
  std::expected<std::optional<LayerBbox>, CoreError> sensor_layer_bbox(LayerId layer) const;
  std::expected<std::optional<LayerBbox>, CoreError> wind_layer_bbox(LayerId layer) const;
  std::expected<std::optional<LayerBbox>, CoreError> boundary_layer_bbox(LayerId layer) const;
  std::expected<std::optional<LayerBbox>, CoreError> plume_layer_bbox(LayerId layer) const;

  // --- Row writer and wind samples (storage/ingest_sink.cpp, wind_samples.cpp)
  // A whole source file of one wind row (include "storage/ingest_sink.hpp").
  std::expected<InsertedFile, CoreError> insert_single_row_file(const NewSourceFile& file,
                                                                WindSampleRecord row) const;
  // In idx order; empty for an unknown id or a layer of another kind
  // (include "storage/wind_samples.hpp").
  std::expected<std::vector<WindSampleRecord>, CoreError> read_wind_samples(LayerId layer) const;
  // The same rows one at a time (see RowVisitor).
  std::expected<void, CoreError> visit_wind_samples(LayerId layer,
                                                    const RowVisitor<WindSampleRecord>& visit) const;
  // --- end of layers and row writer -----------------------------------------

  // --- Point layers (storage/sensor_rows.cpp, sensor_points.cpp, sensor_tiles.cpp)
  // Types in "storage/sensor_points.hpp"; every read is a SensorRowCursor
  // (storage/sensor_rows.hpp). Sensor and leaks layers alike; an unknown
  // layer gives empty results.
  std::expected<SensorColumns, CoreError> read_sensor_columns(LayerId layer) const;
  std::expected<std::optional<SensorTimeRange>, CoreError> sensor_time_range(LayerId layer) const;
  // Nearest rank over the finite values, one answer per q in order.
  std::expected<std::vector<std::optional<double>>, CoreError> sensor_column_quantiles(
      LayerId layer, const std::vector<double>& quantiles, ColorAttribute column) const;
  std::expected<std::vector<IndexedPoint>, CoreError> read_sensor_points(LayerId layer) const;
  // Whether some point, in idx order, has an extras text that is present
  // and not empty; reads the extras column alone and stops at the first.
  std::expected<bool, CoreError> sensor_points_have_extras(LayerId layer) const;
  // Ordered by file_idx, then idx.
  std::expected<std::vector<PointWithFile>, CoreError> read_sensor_points_by_file(
      LayerId layer) const;
  // Points whose entry overlaps the box, edges included, as the R*Tree
  // yields them; with a limit the first `limit` of them, and only they are read.
  std::expected<std::vector<SensorPointRecord>, CoreError> read_sensor_points_in_bbox(
      LayerId layer, const LayerBbox& bbox, std::optional<std::size_t> limit = std::nullopt) const;
  std::expected<std::vector<PointWithFile>, CoreError> read_sensor_points_in_bbox_with_file(
      LayerId layer, const LayerBbox& bbox) const;
  // The new point's idx.
  std::expected<std::uint32_t, CoreError> add_sensor_point(LayerId layer, std::uint32_t file_idx,
                                                           const SensorPointRecord& point) const;
  // Into the layer's "(drawn)" file, created when missing; the file and the
  // point are one transaction. The new point's idx.
  std::expected<std::uint32_t, CoreError> add_drawn_sensor_point(
      LayerId layer, const SensorPointRecord& point) const;
  std::expected<void, CoreError> delete_sensor_point(LayerId layer, std::uint32_t idx) const;

  std::expected<std::int64_t, CoreError> count_sensor_points_in_bbox(LayerId layer,
                                                                     const LayerBbox& bbox) const;
  // Every point of the box, or only idx multiples of a stride of 2 or more.
  std::expected<std::vector<TilePoint>, CoreError> query_sensor_tile_raw(
      LayerId layer, const LayerBbox& bbox, std::uint32_t stride, ColorAttribute column) const;
  // The n largest non-NULL values, largest first.
  std::expected<std::vector<TilePoint>, CoreError> query_sensor_tile_top_n(
      LayerId layer, const LayerBbox& bbox, std::uint32_t n, ColorAttribute column) const;
  std::expected<std::vector<GridCell>, CoreError> query_sensor_tile_grid(
      LayerId layer, const LayerBbox& bbox, double cell_size_deg, ColorAttribute column) const;
  // --- end of point layers --------------------------------------------------

  // --- Boundary features (storage/boundaries.cpp) ---------------------------
  // Types in "storage/boundaries.hpp". Ascending idx; the box is the entry's.
  std::expected<std::uint32_t, CoreError> add_boundary(LayerId layer, std::uint32_t file_idx,
                                                       const BoundaryFeature& feature) const;
  std::expected<void, CoreError> update_boundary(LayerId layer, std::uint32_t idx,
                                                 const BoundaryFeature& feature) const;
  // Into the layer's "(drawn)" file, created when missing; the file and the
  // feature are one transaction. The new feature's idx.
  std::expected<std::uint32_t, CoreError> add_drawn_boundary(LayerId layer,
                                                             const BoundaryFeature& feature) const;
  std::expected<void, CoreError> delete_boundary(LayerId layer, std::uint32_t idx) const;
  // The stored geom_wkb of one feature, as it is.
  std::expected<std::vector<std::byte>, CoreError> read_boundary_geometry(LayerId layer,
                                                                          std::uint32_t idx) const;
  std::expected<std::vector<BoundaryRecord>, CoreError> read_boundaries_indexed(
      LayerId layer) const;
  std::expected<std::vector<BoundaryFeature>, CoreError> read_boundaries(LayerId layer) const;
  std::expected<void, CoreError> visit_boundaries(LayerId layer,
                                                  const RowVisitor<BoundaryRecord>& visit) const;
  // --- end of boundary features ---------------------------------------------

  // --- Plumes and plume planes (storage/plumes.cpp) -------------------------
  // Types in "storage/plumes.hpp". Add and update ignore the flow rates;
  // update keeps them and the planes.
  std::expected<std::uint32_t, CoreError> add_plume(LayerId layer, std::uint32_t file_idx,
                                                    const PlumeRow& plume) const;
  std::expected<void, CoreError> update_plume(LayerId layer, std::uint32_t idx,
                                              const PlumeRow& plume) const;
  // Into the layer's "(drawn)" file, as add_drawn_boundary.
  std::expected<std::uint32_t, CoreError> add_drawn_plume(LayerId layer,
                                                          const PlumeRow& plume) const;
  std::expected<void, CoreError> delete_plume(LayerId layer, std::uint32_t idx) const;
  // None writes five NULLs.
  std::expected<void, CoreError> set_plume_flow_rate(LayerId layer, std::uint32_t idx,
                                                     const std::optional<PlumeFlowRate>& rate) const;
  // The shape's planes become exactly `planes`, numbered by list position.
  std::expected<void, CoreError> replace_plume_planes(
      LayerId layer, std::uint32_t plume_idx, const std::vector<PlumePlaneRecord>& planes) const;
  // Clears the flow rates and removes the planes of each listed shape, all in
  // one transaction: a missing shape fails the whole list and clears nothing.
  std::expected<void, CoreError> reset_plume_derived(LayerId layer,
                                                     std::span<const std::uint32_t> idxs) const;
  std::expected<std::vector<PlumeRecord>, CoreError> read_plumes_indexed(LayerId layer) const;
  std::expected<std::vector<PlumeRow>, CoreError> read_plumes(LayerId layer) const;
  std::expected<void, CoreError> visit_plumes(LayerId layer,
                                              const RowVisitor<PlumeRecord>& visit) const;
  // Grouped by shape in ascending plume_idx, each shape's in seq order.
  std::expected<std::vector<PlumePlaneRecord>, CoreError> read_plume_planes(LayerId layer) const;
  // --- end of plumes --------------------------------------------------------

  // --- Moving and deleting source files (storage/file_moves.cpp) ------------
  // All or nothing. A file absent from src is skipped; a repeated index
  // moves once. src and dst must be distinct layers of one kind.
  std::expected<MovedFiles, CoreError> move_files(LayerId src, LayerId dst,
                                                  const std::vector<std::uint32_t>& file_idxs) const;
  // The number of rows that belonged to the deleted files.
  std::expected<std::uint64_t, CoreError> delete_files(
      LayerId layer, const std::vector<std::uint32_t>& file_idxs) const;
  // --- end of file moves ----------------------------------------------------

 private:
  ProjectStore(std::filesystem::path dir, sqlite::Connection connection);

  std::filesystem::path dir_;
  std::unique_ptr<sqlite::ConnectionLock> lock_;
};

// A failure of the SQLite layer as the store reports it.
inline CoreError storage_error(sqlite::SqliteError error) {
  return CoreError::storage(std::move(error));
}

template <class T>
std::expected<T, CoreError> or_storage_error(sqlite::Result<T> result) {
  if (!result) return std::unexpected(storage_error(std::move(result.error())));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

// The name SQLite is given for a database file: "file:" and the absolute path
// with every byte but A-Z a-z 0-9 - . _ ~ / percent-encoded, so that no folder
// name can be read as URI parameters (mode=, vfs=, immutable=...).
std::string database_uri(const std::filesystem::path& database_path);

// The connection pragmas of a project, in order.
std::expected<void, CoreError> apply_connection_pragmas(sqlite::Connection& connection);

// A write-ahead log larger than this is emptied after a write job, and
// SQLite trims it back to this size whenever it starts the log over.
inline constexpr std::int64_t kWalSizeLimitBytes = 64 * 1024 * 1024;

// Run by every write job (a file's rows, a move, a deletion) right after its
// commit, under the same lock: copies the log into project.db, so that the
// database file alone holds the committed work, and empties a log grown past
// kWalSizeLimitBytes. A failure is dropped: what was committed is safe in the
// log, and the next write or the close folds it.
void fold_wal_after_write(sqlite::Connection& connection);

}  // namespace korv
