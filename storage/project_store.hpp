#pragma once

// The open project: its folder and the one connection to its project.db.
// Every store operation takes the connection lock for its whole run; the
// operations of later areas (layers, rows, tiles) live in their own .cpp files
// as further members of ProjectStore.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include <type_traits>
#include <utility>

#include "core/core_error.hpp"
#include "storage/layers.hpp"
#include "storage/sqlite.hpp"

namespace korv {

struct InsertedFile;
struct WindSampleRecord;

// SQLite's open flags for a project: read-write, create, URI names, no
// SQLite-internal mutex (the store's own lock serialises every use).
inline constexpr int kProjectOpenFlags = 0x8046;
inline constexpr int kBusyTimeoutMs = 5000;
inline constexpr std::string_view kDatabaseFileName = "project.db";

class ProjectStore {
 public:
  // Opens the project in `dir`, creating the folder and database when missing,
  // upgrading an older schema and writing a configuration snapshot if absent.
  static std::expected<ProjectStore, CoreError> open(const std::filesystem::path& dir);

  ProjectStore(ProjectStore&&) noexcept = default;
  ProjectStore& operator=(ProjectStore&&) noexcept = default;

  // The folder exactly as passed to open().
  const std::filesystem::path& dir() const { return dir_; }

  // Takes the connection lock; fails with InvalidInput once the lock is poisoned.
  std::expected<sqlite::LockedConnection, CoreError> lock_connection() const;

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
  // --- end of layers and row writer -----------------------------------------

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

// The five connection pragmas of a project, in order.
std::expected<void, CoreError> apply_connection_pragmas(sqlite::Connection& connection);

}  // namespace korv
