/*
 * Keeps the back end's shared state behind separate locks, with free functions that either act
 * under a lock or hand its guard to the caller. Installing, taking or closing a project keeps the
 * project lock while the change counter rises and both caches are emptied. A render reads the
 * layer's tile generation, then its data, and offers its tile with that generation; a drop or
 * record change in between makes the store fail. Jobs are cancelled through shared atomic flags
 * that can outlive their registry entries.
 */
#include "app/state.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include <sys/stat.h>

#include "core/atomic_file.hpp"
#include "core/log.hpp"

namespace korv {

void report_poisoned_lock(std::string_view lock_name) {
  log::error(log::target::state, "{} poisoned: a task failed while holding it; restart the application",
             lock_name);
}

// ---- job registry

CancelFlag JobRegistry::register_job(std::string_view job_id) {
  // Made before the lock is taken, so a poisoned registry still leaves the job a usable flag.
  auto flag = std::make_shared<std::atomic<bool>>(false);
  auto jobs = jobs_.lock();
  if (jobs.poisoned()) return flag;
  (*jobs)[std::string(job_id)] = flag;
  return flag;
}

void JobRegistry::unregister_job(std::string_view job_id) {
  auto jobs = jobs_.lock();
  if (jobs.poisoned()) return;
  if (auto found = jobs->find(job_id); found != jobs->end()) jobs->erase(found);
}

void JobRegistry::unregister_job(std::string_view job_id, const CancelFlag& own) {
  auto jobs = jobs_.lock();
  if (jobs.poisoned()) return;
  // Compares pointers, not flag values: if job A registers "j" and job B then registers "j" too,
  // A's late unregister finds B's flag and leaves it in place.
  if (auto found = jobs->find(job_id); found != jobs->end() && found->second == own) jobs->erase(found);
}

void JobRegistry::progress_cancel(std::string_view job_id) {
  auto jobs = jobs_.lock();
  if (jobs.poisoned()) return;
  if (auto found = jobs->find(job_id); found != jobs->end()) {
    found->second->exchange(true, std::memory_order_seq_cst);
  }
}

void JobRegistry::cancel_all() {
  auto jobs = jobs_.lock();
  if (jobs.poisoned()) return;
  for (auto& [job_id, flag] : *jobs) flag->exchange(true, std::memory_order_seq_cst);
}

bool JobRegistry::is_registered(std::string_view job_id) {
  auto jobs = jobs_.lock();
  return !jobs.poisoned() && jobs->find(job_id) != jobs->end();
}

std::shared_ptr<JobRegistry> new_job_registry() { return std::make_shared<JobRegistry>(); }

// ---- tile cache

std::size_t TileKeyHash::operator()(const TileKey& key) const {
  std::size_t hash = std::hash<std::string>{}(key.attribute);
  auto mix = [&hash](std::uint64_t part) {
    hash ^= std::hash<std::uint64_t>{}(part) + 0x9e3779b97f4a7c15ULL + (hash << 6) + (hash >> 2);
  };
  mix(static_cast<std::uint64_t>(key.layer.value));
  // z has 8 bits and sits above x's 32, so the two never overlap: z 3 and x 5 give 12884901893.
  mix((std::uint64_t{key.z} << 32) ^ key.x);
  mix(key.y);
  return hash;
}

std::optional<TileBytes> TileCache::lookup(const TileKey& key) const {
  auto found = tiles_.find(key);
  if (found == tiles_.end()) return std::nullopt;
  return found->second;
}

void TileCache::insert(TileKey key, TileBytes bytes) {
  if (auto found = tiles_.find(key); found != tiles_.end()) {
    found->second = std::move(bytes);  // keeps its first-insertion age
    return;
  }
  // Relies on tiles_ and order_ holding the same keys. With capacity 2 and A, B stored, C evicts
  // A, even if A was just looked up. At capacity 0 the loop stops on the empty queue and the new
  // tile is stored all the same.
  while (tiles_.size() >= capacity_ && !order_.empty()) {
    tiles_.erase(order_.front());
    order_.pop_front();
  }
  order_.push_back(key);
  tiles_.emplace(std::move(key), std::move(bytes));
}

void TileCache::remove_owner(LayerId layer) {
  bump_generation(layer);
  std::erase_if(tiles_, [layer](const auto& entry) { return entry.first.layer == layer; });
  // A key left behind in order_ would later evict a re-stored tile of the same key before its
  // turn.
  std::erase_if(order_, [layer](const TileKey& key) { return key.layer == layer; });
}

void TileCache::clear() {
  tiles_.clear();
  order_.clear();
  layer_generations_.clear();
  // With the counter at 5 and one layer at 4, the floor becomes 6: every layer now reads 6, and no
  // generation read earlier matches. That is why the per-layer entries can be dropped above.
  cleared_at_ = ++last_generation_;
}

std::uint64_t TileCache::generation(LayerId layer) const {
  auto found = layer_generations_.find(layer.value);
  return found == layer_generations_.end() ? cleared_at_ : std::max(found->second, cleared_at_);
}

void TileCache::bump_generation(LayerId layer) { layer_generations_[layer.value] = ++last_generation_; }

bool TileCache::insert_if_current(TileKey key, TileBytes bytes, std::uint64_t generation) {
  // The caller must hold the cache lock across this comparison and the insert; an invalidation
  // between them would let a stale tile in.
  if (this->generation(key.layer) != generation) return false;
  insert(std::move(key), std::move(bytes));
  return true;
}

// ---- app state

AppState::AppState(std::filesystem::path dir)
    : app_data_dir(std::move(dir)),
      jobs(new_job_registry()),
      active_project("active-project lock"),
      tile_cache("tile cache lock"),
      layer_info("layer-info cache lock") {}

std::shared_ptr<AppState> new_app_state(std::filesystem::path app_data_dir) {
  return std::make_shared<AppState>(std::move(app_data_dir));
}

namespace {

AppError active_project_poisoned() {
  return AppError::internal("active-project lock poisoned: " + std::string(kPoisonedLockText));
}

// Every change of the open project empties both caches, one lock at a time.
void clear_caches(AppState& state) {
  {
    auto tiles = state.tile_cache.lock();
    // A poisoned cache is skipped, so it cannot stop a project change.
    if (!tiles.poisoned()) tiles->clear();
  }
  auto layers = state.layer_info.lock();
  if (!layers.poisoned()) layers->clear();
}

}  // namespace

std::expected<ActiveProjectGuard, AppError> lock_active_project(AppState& state) {
  auto guard = state.active_project.lock();
  if (guard.poisoned()) return std::unexpected(active_project_poisoned());
  return guard;
}

std::expected<OpenProjectGuard, AppError> lock_open_project(AppState& state) {
  auto guard = lock_active_project(state);
  if (!guard) return std::unexpected(std::move(guard.error()));
  // The first star unwraps the expected, the second the guard, which leaves the optional project
  // to test. Returning here destroys the guard and frees the lock.
  if (!**guard) return std::unexpected(AppError::NoActiveProject{});
  return OpenProjectGuard(std::move(*guard));
}

std::expected<void, AppError> set_active_project(AppState& state, ActiveProject project) {
  auto guard = lock_active_project(state);
  if (!guard) return std::unexpected(std::move(guard.error()));
  std::optional<ActiveProject>& slot = **guard;
  slot.reset();  // closes the previous database before the next is installed
  slot.emplace(std::move(project));
  // Still under the project lock, so whoever takes it next finds the new project, the raised
  // counter and the emptied caches together.
  state.project_changes.fetch_add(1);
  clear_caches(state);
  return {};
}

namespace {

std::optional<ActiveProject> take_locked_project(AppState& state, ActiveProjectGuard& guard) {
  // Moving from an optional leaves it engaged around a moved-from project; exchanging it for
  // nullopt makes the slot read as closed.
  std::optional<ActiveProject> taken = std::exchange(*guard, std::nullopt);
  state.project_changes.fetch_add(1);
  clear_caches(state);
  return taken;
}

}  // namespace

// The project outlives the lock here: its store is destroyed when the caller drops the result.
// With none open the result is empty, yet the counter still rises and the caches are still
// cleared.
std::expected<std::optional<ActiveProject>, AppError> take_active_project(AppState& state) {
  auto guard = lock_active_project(state);
  if (!guard) return std::unexpected(std::move(guard.error()));
  return take_locked_project(state, *guard);
}

std::expected<bool, AppError> close_active_project_within(AppState& state, std::chrono::milliseconds limit) {
  // The limit bounds only the wait for the lock, not the closing that follows. The answer is true
  // as well when no project was open.
  auto guard = state.active_project.try_lock_for(limit);
  if (!guard) return false;
  if (guard->poisoned()) return std::unexpected(active_project_poisoned());
  // Dropped here, under the lock: the last connection closes and SQLite
  // folds the write-ahead log into project.db.
  (void)take_locked_project(state, *guard);
  return true;
}

std::expected<std::optional<std::filesystem::path>, AppError> active_project_dir(AppState& state) {
  auto guard = lock_active_project(state);
  if (!guard) return std::unexpected(std::move(guard.error()));
  const auto& project = **guard;
  if (!project) return std::optional<std::filesystem::path>{};
  // A copy, usable after the lock is released; by then the project may have been closed or
  // replaced.
  return std::optional<std::filesystem::path>{project->dir};
}

namespace {

std::filesystem::path normalised(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::path resolved = std::filesystem::weakly_canonical(followed_links(path), ignored);
  // weakly_canonical resolves the part of a path that exists and tidies the rest, so a file not
  // yet created still compares. On failure it returns an empty path, and the absolute spelling,
  // cleaned without following links, stands in.
  return resolved.empty() ? std::filesystem::absolute(path, ignored).lexically_normal() : resolved;
}

}  // namespace

std::expected<void, AppError> refuse_project_file(const std::filesystem::path& project_dir,
                                                  const std::string& output_path) {
  static constexpr std::string_view kSuffixes[] = {"", "-wal", "-shm", "-journal"};
  struct stat target {};
  // stat follows symbolic links, and hard links share an inode, so another name for the database
  // is recognised where comparing paths could miss it.
  const bool target_exists = ::stat(output_path.c_str(), &target) == 0;
  const std::filesystem::path target_path = normalised(output_path);
  for (const std::string_view suffix : kSuffixes) {
    const std::filesystem::path file = project_dir / (std::string(kDatabaseFileName) + std::string(suffix));
    struct stat own {};
    // An existing target cannot be a project file that is missing, so a failed stat counts as
    // different. For a missing target the paths decide: in folder /p, /p/./ and /p/ before the
    // same file name are equal.
    const bool same = target_exists ? ::stat(file.c_str(), &own) == 0 && own.st_dev == target.st_dev &&
                                          own.st_ino == target.st_ino
                                    : normalised(file) == target_path;
    if (same) return std::unexpected(AppError::internal("refusing to write over the open project's file " + output_path));
  }
  return {};
}

std::expected<void, AppError> refuse_open_project_file(AppState& state, const std::string& output_path) {
  auto dir = active_project_dir(state);
  if (!dir) return std::unexpected(std::move(dir.error()));
  if (!*dir) return {};
  return refuse_project_file(**dir, output_path);
}

// ---- tile cache through the state

std::optional<TileBytes> tile_cache_get(AppState& state, const TileKey& key) {
  auto tiles = state.tile_cache.lock();
  if (tiles.poisoned()) return std::nullopt;
  return tiles->lookup(key);
}

void tile_cache_put(AppState& state, TileKey key, TileBytes bytes) {
  auto tiles = state.tile_cache.lock();
  if (tiles.poisoned()) return;
  tiles->insert(std::move(key), std::move(bytes));
}

void tile_cache_invalidate_layer(AppState& state, LayerId layer) {
  auto tiles = state.tile_cache.lock();
  if (tiles.poisoned()) return;
  tiles->remove_owner(layer);
}

std::uint64_t tile_cache_generation(AppState& state, LayerId layer) {
  auto tiles = state.tile_cache.lock();
  // A fresh cache also answers 0, but tile_cache_put_if_current checks for poison itself, so this
  // value cannot get a tile stored under a poisoned lock.
  if (tiles.poisoned()) return 0;
  return tiles->generation(layer);
}

bool tile_cache_put_if_current(AppState& state, TileKey key, TileBytes bytes,
                               std::uint64_t generation) {
  auto tiles = state.tile_cache.lock();
  if (tiles.poisoned()) return false;
  return tiles->insert_if_current(std::move(key), std::move(bytes), generation);
}

namespace {

// After a layer-info change, never before it: a render that read the old
// generation may have read the old record, and must not store its tile. When
// a record was replaced or removed, the layer's cached tiles go too: one
// rendered from the old record after the last invalidation was current when
// it was stored, and is stale now. A first record replaces none, and the
// tiles cached before it came from the rows themselves.
void after_layer_info_change(AppState& state, LayerId layer, bool replaced) {
  auto tiles = state.tile_cache.lock();
  if (tiles.poisoned()) return;
  if (replaced) {
    // remove_owner raises the generation too, so either branch turns away renders already under
    // way.
    tiles->remove_owner(layer);
  } else {
    tiles->bump_generation(layer);
  }
}

}  // namespace

// ---- layer-info cache

std::shared_ptr<const LayerPoints> layer_info_get(AppState& state, LayerId layer) {
  auto layers = state.layer_info.lock();
  if (layers.poisoned()) return nullptr;
  auto found = layers->find(layer);
  if (found == layers->end()) return nullptr;
  return found->second;
}

void layer_info_put(AppState& state, LayerId layer, std::shared_ptr<const LayerPoints> record) {
  bool replaced = false;
  {
    auto layers = state.layer_info.lock();
    if (layers.poisoned()) return;
    // Stores a copy of the pointer, so record is still intact for the replacement on the next
    // line.
    auto [at, added] = layers->try_emplace(layer, record);
    if (!added) at->second = std::move(record);
    replaced = !added;
  }
  after_layer_info_change(state, layer, replaced);
}

bool layer_info_update(AppState& state, LayerId layer, const SensorColumns& appended) {
  {
    // One hold of the lock covers reading, copying and replacing. If it were released in between,
    // two appends could start from the same record and one would be lost.
    auto layers = state.layer_info.lock();
    if (layers.poisoned()) return false;
    auto found = layers->find(layer);
    if (found == layers->end()) return false;
    // Always a new record: its index must cover every point, and holders of
    // the old record keep what they saw.
    SensorColumns columns = found->second->columns();
    columns.append(appended);
    found->second = std::make_shared<const LayerPoints>(std::move(columns));
  }
  after_layer_info_change(state, layer, true);
  return true;
}

void layer_info_remove(AppState& state, LayerId layer) {
  bool removed = false;
  {
    auto layers = state.layer_info.lock();
    if (layers.poisoned()) return;
    removed = layers->erase(layer) > 0;
  }
  // Runs even when there was no record: the generation still rises, so a render already under way
  // does not store its tile.
  after_layer_info_change(state, layer, removed);
}

}  // namespace korv
