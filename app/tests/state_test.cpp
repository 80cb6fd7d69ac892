/*
 * Tests the application's shared state: the tile cache, the per-layer point records, the active
 * project with its lock, and the job registry. The cache tests work on a bare cache, while the
 * fixture tests go through the state functions and check how project changes, appends and failures
 * affect what is stored. Several tests throw while a lock is held, to poison it, and then check
 * that the project calls report the error while the caches and the registry carry on quietly.
 */
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/jobs.hpp"
#include "app/state.hpp"
#include "testsupport/testsupport.hpp"

namespace korv::testing {
namespace {

// Only the layer and x vary between keys, so a test can name a tile by those two numbers.
TileKey key(std::int64_t layer, std::uint32_t x) { return TileKey{"value", LayerId{layer}, 10, x, 7}; }
TileBytes bytes_of(std::uint8_t marker) { return TileBytes(16, marker); }

// A cache of `count` tiles of layer 1, keys x = 0 .. count-1, oldest first.
TileCache filled(std::size_t count) {
  TileCache cache;
  for (std::uint32_t x = 0; x < count; ++x) cache.insert(key(1, x), bytes_of(1));
  return cache;
}

std::vector<std::uint32_t> xs_of(const TileCache& cache) {
  std::vector<std::uint32_t> xs;
  for (const TileKey& k : cache.order()) xs.push_back(k.x);
  return xs;
}

// The guard is created inside the try block, so it is destroyed while the exception unwinds, and
// that is what poisons the lock. The exception is swallowed here so the test can go on.
template <class F>
void fail_while_holding(F&& take_guard) {
  try {
    auto guard = take_guard();
    throw std::runtime_error("task failed inside");
  } catch (const std::runtime_error&) {
  }
}

TEST(TileCacheTest, EvictsFirstInsertedFirst) {
  // Each row starts from a full cache holding x = 0 to capacity - 1, and its action must add x =
  // 1000, because the shared checks below look for that tile.
  struct Row {
    const char* what;
    std::function<void(TileCache&)> act;
    std::uint32_t dropped;  // the x no longer cached
  };
  const std::vector<Row> rows = {
      {"new key at a full cache", [](TileCache& c) { c.insert(key(1, 1000), bytes_of(2)); }, 0},
      {"re-stored oldest keeps its age",
       [](TileCache& c) {
         // Storing x = 0 again replaces its bytes but not its place in the queue, so it is still
         // the first to go when x = 1000 arrives.
         c.insert(key(1, 0), bytes_of(3));
         c.insert(key(1, 1000), bytes_of(2));
       },
       0},
      {"a get protects nothing",
       [](TileCache& c) {
         // Eviction goes by insertion and not by use: even a tile that was just read is dropped if
         // it is the oldest.
         EXPECT_TRUE(c.lookup(key(1, 0)));
         c.insert(key(1, 1000), bytes_of(2));
       },
       0},
  };
  for (const Row& row : rows) {
    TileCache cache = filled(kTileCacheCapacity);
    row.act(cache);
    EXPECT_EQ(cache.size(), kTileCacheCapacity) << row.what;
    EXPECT_FALSE(cache.lookup(key(1, row.dropped))) << row.what;
    EXPECT_EQ(cache.lookup(key(1, 1000)), bytes_of(2)) << row.what;
    // The order list must shrink along with the map; a key left behind would make it longer than
    // the cache.
    EXPECT_EQ(cache.order().size(), kTileCacheCapacity) << row.what;
  }
}

TEST(TileCacheTest, ReStoreReplacesBytesWithoutEvicting) {
  TileCache cache = filled(kTileCacheCapacity);
  cache.insert(key(1, 5), bytes_of(9));
  EXPECT_EQ(cache.lookup(key(1, 5)), bytes_of(9));
  EXPECT_EQ(cache.size(), kTileCacheCapacity);
  // The front is still x = 0, so overwriting a tile in a full cache pushed nothing out.
  EXPECT_EQ(cache.order().front().x, 0u);
}

TEST(TileCacheTest, DroppingALayerKeepsTheOthersRelativeAge) {
  TileCache cache;
  // Even x go to layer 1 and odd x to layer 2, so the two layers alternate in age and removing
  // layer 2 has to leave 0, 2, 4 in that order.
  for (std::uint32_t x = 0; x < 6; ++x) cache.insert(key(x % 2 == 0 ? 1 : 2, x), bytes_of(1));
  cache.remove_owner(LayerId{2});
  EXPECT_EQ(xs_of(cache), (std::vector<std::uint32_t>{0, 2, 4}));
  EXPECT_EQ(cache.size(), 3u);
  // Removing a layer that has no tiles changes nothing.
  cache.remove_owner(LayerId{99});
  EXPECT_EQ(xs_of(cache), (std::vector<std::uint32_t>{0, 2, 4}));
  // The freed room is reused without evicting the survivors.
  cache.insert(key(3, 9), bytes_of(1));
  EXPECT_EQ(xs_of(cache), (std::vector<std::uint32_t>{0, 2, 4, 9}));
}

TEST(TileKeyTest, EveryFieldTakesPartInEquality) {
  const TileKey base{"value", LayerId{1}, 3, 4, 5};
  // Each key differs from the base in exactly one field, so a field left out of the comparison
  // makes one of them match.
  const std::vector<TileKey> others = {{"altitude", LayerId{1}, 3, 4, 5}, {"value", LayerId{2}, 3, 4, 5},
                                       {"value", LayerId{1}, 4, 4, 5},    {"value", LayerId{1}, 3, 5, 5},
                                       {"value", LayerId{1}, 3, 4, 6}};
  TileCache cache;
  cache.insert(base, bytes_of(1));
  for (const TileKey& other : others) {
    EXPECT_FALSE(other == base);
    EXPECT_FALSE(cache.lookup(other));
  }
}

// Holds a state over temporary folders. `state` is built from the path of `app_data`, so it has to
// stay declared after it.
class StateTest : public ::testing::Test {
 public:
  StateTest() : state(new_app_state(app_data.path())) {}

  ActiveProject open_project(const std::filesystem::path& dir) {
    auto store = ProjectStore::open(dir);
    EXPECT_TRUE(store) << (store ? "" : store.error().display());
    return ActiveProject{dir, std::move(*store)};
  }
  void fill_caches() {
    tile_cache_put(*state, key(1, 1), bytes_of(1));
    // The record has no points, but its pointer is not null, which is enough to tell a kept entry
    // from a cleared one.
    layer_info_put(*state, LayerId{1}, std::make_shared<const LayerPoints>(SensorColumns{}));
  }
  void expect_caches_empty(const char* what) {
    EXPECT_FALSE(tile_cache_get(*state, key(1, 1))) << what;
    EXPECT_EQ(layer_info_get(*state, LayerId{1}), nullptr) << what;
  }

  TempDir app_data;
  TempDir projects;
  std::shared_ptr<AppState> state;
};

TEST_F(StateTest, EveryChangeOfTheProjectEmptiesBothCaches) {
  const auto first = projects / "first";
  fill_caches();
  ASSERT_TRUE(set_active_project(*state, open_project(first)));
  expect_caches_empty("open");
  fill_caches();
  // The argument is evaluated first, so the second store opens on the folder while the first is
  // still active.
  ASSERT_TRUE(set_active_project(*state, open_project(first)));
  expect_caches_empty("same folder again");
  EXPECT_EQ(active_project_dir(*state).value(), first);
  fill_caches();
  auto taken = take_active_project(*state);
  ASSERT_TRUE(taken && taken->has_value());
  EXPECT_EQ((*taken)->dir, first);
  expect_caches_empty("take");
  fill_caches();
  // Taking with no project open succeeds with an empty result and still clears the caches.
  taken = take_active_project(*state);
  ASSERT_TRUE(taken);
  EXPECT_FALSE(taken->has_value());
  expect_caches_empty("take with none open");
  EXPECT_EQ(active_project_dir(*state).value(), std::nullopt);
}

// The pool hands the exception back as a failed result instead of ending the process. The guard
// was alive when it was thrown, so every later project call must answer with the same error.
TEST_F(StateTest, ExceptionOnAPoolThreadPoisonsTheProjectLock) {
  BlockingPool pool;
  auto joined = pool.spawn([this] {
    auto guard = lock_active_project(*state);
    if (guard) throw std::runtime_error("boom");
  }).get();
  ASSERT_FALSE(joined);
  const std::string poisoned =
      R"({"kind":"Internal","message":"internal: active-project lock poisoned: poisoned lock: another task failed inside"})";
  EXPECT_EQ(lock_active_project(*state).error().serialize(), poisoned);
  EXPECT_EQ(set_active_project(*state, open_project(projects / "p")).error().serialize(), poisoned);
  EXPECT_EQ(take_active_project(*state).error().serialize(), poisoned);
  EXPECT_EQ(active_project_dir(*state).error().serialize(), poisoned);
  EXPECT_EQ(lock_open_project(*state).error().serialize(), poisoned);
}

TEST_F(StateTest, TheOpenProjectLockHoldsTheStoreOrAnswersNoActiveProject) {
  EXPECT_TRUE(lock_open_project(*state).error().is<AppError::NoActiveProject>());
  ASSERT_TRUE(set_active_project(*state, open_project(projects / "p")));
  {
    // The inner scope releases the project lock before take_active_project below asks for it.
    auto open = lock_open_project(*state);
    ASSERT_TRUE(open);
    EXPECT_EQ(open->store().dir(), projects / "p");
    EXPECT_TRUE(open->guard()->has_value());
  }
  ASSERT_TRUE(take_active_project(*state));
  EXPECT_TRUE(lock_open_project(*state).error().is<AppError::NoActiveProject>());
}

// A cache behind a poisoned lock acts as if it were empty: reads miss and writes are dropped,
// without an error to the caller.
TEST_F(StateTest, PoisonedCacheLocksFailSilently) {
  fill_caches();
  fail_while_holding([this] { return state->tile_cache.lock(); });
  fail_while_holding([this] { return state->layer_info.lock(); });
  EXPECT_FALSE(tile_cache_get(*state, key(1, 1)));
  tile_cache_put(*state, key(1, 2), bytes_of(1));
  tile_cache_invalidate_layer(*state, LayerId{1});
  // The one tile from fill_caches is still there: the put of x = 2 added nothing and the
  // invalidation of layer 1 removed nothing.
  EXPECT_EQ(state->tile_cache.lock()->size(), 1u);  // untouched underneath
  EXPECT_EQ(layer_info_get(*state, LayerId{1}), nullptr);
  EXPECT_FALSE(layer_info_update(*state, LayerId{1}, SensorColumns{}));
  // The project operations still work; they skip the poisoned caches.
  EXPECT_TRUE(take_active_project(*state));
  EXPECT_EQ(state->tile_cache.lock()->size(), 1u);
}

TEST(JobRegistryTest, PoisonedRegistryStillHandsOutFlagsButCannotCancel) {
  JobRegistry registry;
  fail_while_holding([&] { return registry.lock_for_testing().lock(); });
  // The caller still gets a usable flag, but the registry has not kept it, so the cancel below
  // cannot reach it.
  CancelFlag flag = registry.register_job("job-1");
  ASSERT_NE(flag, nullptr);
  registry.progress_cancel("job-1");
  EXPECT_FALSE(flag->load());
  EXPECT_FALSE(registry.is_registered("job-1"));
}

TEST(JobRegistryTest, CancelReachesOnlyTheLatestRegistration) {
  JobRegistry registry;
  CancelFlag first = registry.register_job("project-open-phase");
  // Registering an id again replaces the earlier flag, so the first job can no longer be cancelled
  // by that id. Cancelling an unknown id is ignored.
  CancelFlag second = registry.register_job("project-open-phase");
  registry.progress_cancel("project-open-phase");
  registry.progress_cancel("never-issued");
  EXPECT_FALSE(first->load());
  EXPECT_TRUE(second->load());
}

SensorColumns points(std::size_t count) {
  SensorColumns columns;
  for (std::size_t index = 0; index < count; ++index) {
    SensorPointRecord row{};
    columns.push(row, 0);
  }
  return columns;
}

std::shared_ptr<const LayerPoints> record(std::size_t count) {
  return std::make_shared<const LayerPoints>(points(count));
}

TEST_F(StateTest, AppendStoresANewRecordAndReadersKeepTheOld) {
  layer_info_put(*state, LayerId{3}, record(2));
  auto reader = layer_info_get(*state, LayerId{3});
  ASSERT_TRUE(layer_info_update(*state, LayerId{3}, points(3)));
  // The append built a record of 2 + 3 = 5 points, while the reader's pointer still shows the 2 it
  // was given.
  EXPECT_EQ(reader->columns().size(), 2u);
  auto later = layer_info_get(*state, LayerId{3});
  EXPECT_EQ(later->columns().size(), 5u);
  EXPECT_NE(later.get(), reader.get());
  // With no other holder the result is the same: every point, in order.
  later.reset();
  // With both outside pointers gone, only the cache holds the record, which is the other case an
  // append has to handle.
  reader.reset();
  SensorColumns marked = points(1);
  // Marks the one new point, so finding 7.5 at the end of the 6 shows that it was added after the
  // existing ones.
  marked.lat[0] = 7.5;
  ASSERT_TRUE(layer_info_update(*state, LayerId{3}, marked));
  const auto appended = layer_info_get(*state, LayerId{3});
  ASSERT_EQ(appended->columns().size(), 6u);
  EXPECT_EQ(appended->columns().lat.back(), 7.5);
}

TEST_F(StateTest, AppendToALayerWithoutRecordStoresNothing) {
  // An append does not create a record: it returns false, and the layer stays without one until a
  // put.
  EXPECT_FALSE(layer_info_update(*state, LayerId{4}, points(1)));
  EXPECT_EQ(layer_info_get(*state, LayerId{4}), nullptr);
  layer_info_put(*state, LayerId{4}, record(1));
  layer_info_remove(*state, LayerId{4});
  EXPECT_EQ(layer_info_get(*state, LayerId{4}), nullptr);
}

}  // namespace
}  // namespace korv::testing
