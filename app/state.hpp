#pragma once

// The one shared state of the back end: the application-data folder, the
// job registry, the open project, the tile cache and the layer-info cache.
// Lock order: the active-project lock first; the tile and layer-info locks
// are each held for one cache operation and never together.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "app/poison_mutex.hpp"
#include "core/app_error.hpp"
#include "core/layer.hpp"
#include "core/sensor_columns.hpp"
#include "storage/project_store.hpp"
#include "tiles/layer_points.hpp"

namespace korv {

// Shared between the registry, the job and whoever looked it up.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

class JobRegistry {
 public:
  JobRegistry() : jobs_("job registry") {}

  // A fresh flag, stored under the id (replacing an earlier entry) unless the
  // registry lock is poisoned: the job then runs but cannot be cancelled.
  CancelFlag register_job(std::string_view job_id);
  void unregister_job(std::string_view job_id);
  // Only while the entry still holds `own`: a later job of the same id keeps
  // its registration.
  void unregister_job(std::string_view job_id, const CancelFlag& own);
  // Sets the flag of a registered id; an unknown id changes nothing.
  void progress_cancel(std::string_view job_id);
  // Sets the flag of every registered job.
  void cancel_all();
  bool is_registered(std::string_view job_id);

  using Map = std::unordered_map<std::string, CancelFlag, StringHash, std::equal_to<>>;
  PoisonMutex<Map>& lock_for_testing() { return jobs_; }

 private:
  PoisonMutex<Map> jobs_;
};

std::shared_ptr<JobRegistry> new_job_registry();

struct TileKey {
  std::string attribute;
  LayerId layer;
  std::uint8_t z = 0;
  std::uint32_t x = 0;
  std::uint32_t y = 0;

  friend bool operator==(const TileKey&, const TileKey&) = default;
};

struct TileKeyHash {
  std::size_t operator()(const TileKey& key) const;
};

using TileBytes = std::vector<std::uint8_t>;

inline constexpr std::size_t kTileCacheCapacity = 512;

// First-in first-out by first insertion: a hit or a re-store changes no age.
class TileCache {
 public:
  explicit TileCache(std::size_t capacity = kTileCacheCapacity) : capacity_(capacity) {}

  std::optional<TileBytes> lookup(const TileKey& key) const;
  bool contains(const TileKey& key) const { return tiles_.contains(key); }
  void insert(TileKey key, TileBytes bytes);
  // Both change the generation of what they drop.
  void remove_owner(LayerId layer);
  void clear();

  // Changes whenever the layer's tiles may be stale: its tiles were dropped,
  // its layer-info record changed, or the project changed. A render stores
  // its tile only when the generation it read first is still current.
  std::uint64_t generation(LayerId layer) const;
  void bump_generation(LayerId layer);
  // Inserts and answers true only when `generation` is still current.
  bool insert_if_current(TileKey key, TileBytes bytes, std::uint64_t generation);

  std::size_t size() const { return tiles_.size(); }
  std::size_t capacity() const { return capacity_; }
  // Oldest first.
  const std::deque<TileKey>& order() const { return order_; }

 private:
  std::deque<TileKey> order_;
  std::unordered_map<TileKey, TileBytes, TileKeyHash> tiles_;
  std::size_t capacity_;
  // One counter for every bump, so no generation value repeats; clear()
  // raises the floor of every layer at once.
  std::uint64_t last_generation_ = 0;
  std::uint64_t cleared_at_ = 0;
  std::unordered_map<std::int64_t, std::uint64_t> layer_generations_;
};

struct ActiveProject {
  std::filesystem::path dir;  // as the opener was given it
  ProjectStore store;
};

struct LayerIdHash {
  std::size_t operator()(LayerId id) const { return std::hash<std::int64_t>{}(id.value); }
};

// Records are immutable and shared: an append stores a new record, and
// readers that hold the old one keep its columns and its index.
using LayerInfoMap =
    std::unordered_map<LayerId, std::shared_ptr<const LayerPoints>, LayerIdHash>;

class AnalyticsClient;

struct AppState {
  explicit AppState(std::filesystem::path app_data_dir);

  const std::filesystem::path app_data_dir;
  const std::shared_ptr<JobRegistry> jobs;
  PoisonMutex<std::optional<ActiveProject>> active_project;
  PoisonMutex<TileCache> tile_cache;
  PoisonMutex<LayerInfoMap> layer_info;
  // Counts installs and removals of the active project, so background tile
  // work can tell that the project it started on is gone.
  std::atomic<std::uint64_t> project_changes{0};
  // Absent until a client is registered (app/analytics.hpp).
  std::atomic<std::shared_ptr<AnalyticsClient>> analytics;
};

std::shared_ptr<AppState> new_app_state(std::filesystem::path app_data_dir);

using ActiveProjectGuard = PoisonMutex<std::optional<ActiveProject>>::Guard;

// The guard over the optional project, which may be empty.
std::expected<ActiveProjectGuard, AppError> lock_active_project(AppState& state);

// The project lock held over a project known to be open.
class OpenProjectGuard {
 public:
  explicit OpenProjectGuard(ActiveProjectGuard guard) : guard_(std::move(guard)) {}
  ProjectStore& store() const { return (*guard_)->store; }
  // For the calls that take the lock itself.
  const ActiveProjectGuard& guard() const { return guard_; }

 private:
  ActiveProjectGuard guard_;
};

// The lock over the open project; NoActiveProject when none is open.
std::expected<OpenProjectGuard, AppError> lock_open_project(AppState& state);
std::expected<void, AppError> set_active_project(AppState& state, ActiveProject project);
std::expected<std::optional<ActiveProject>, AppError> take_active_project(AppState& state);
// Takes the open project out and closes it, as take_active_project and
// dropping the result would, when the project lock comes free within
// `limit`; false, with nothing changed, when it does not.
std::expected<bool, AppError> close_active_project_within(AppState& state, std::chrono::milliseconds limit);
std::expected<std::optional<std::filesystem::path>, AppError> active_project_dir(AppState& state);

// Internal "refusing to write over the open project's file {output_path}"
// when the path names the project's database or a file SQLite keeps beside
// it: the same file (device and inode) when it exists, the same path with
// links followed otherwise. Checked before anything is opened for writing.
std::expected<void, AppError> refuse_project_file(const std::filesystem::path& project_dir,
                                                  const std::string& output_path);
// The same against the open project; anything goes when none is open.
std::expected<void, AppError> refuse_open_project_file(AppState& state, const std::string& output_path);

// A poisoned tile lock misses, discards and does nothing, silently.
std::optional<TileBytes> tile_cache_get(AppState& state, const TileKey& key);
void tile_cache_put(AppState& state, TileKey key, TileBytes bytes);
void tile_cache_invalidate_layer(AppState& state, LayerId layer);
// The layer's tile generation (0 when the lock is poisoned), read before a
// render looks at the layer; the put stores only when it is unchanged and
// answers whether it stored.
std::uint64_t tile_cache_generation(AppState& state, LayerId layer);
bool tile_cache_put_if_current(AppState& state, TileKey key, TileBytes bytes,
                               std::uint64_t generation);

// A poisoned layer-info lock misses, drops, answers false and does nothing.
std::shared_ptr<const LayerPoints> layer_info_get(AppState& state, LayerId layer);
void layer_info_put(AppState& state, LayerId layer, std::shared_ptr<const LayerPoints> record);
// True when the layer had a record: it is replaced by one holding its points
// followed by `appended`.
bool layer_info_update(AppState& state, LayerId layer, const SensorColumns& appended);
void layer_info_remove(AppState& state, LayerId layer);

}  // namespace korv
