// The project-open warm-up and the prewarm of one layer: which tiles they
// take, the events they send, cancellation, and how they stop when the
// project changes under them.

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "app/commands/layers/layer_info.hpp"
#include "app/commands/layers/tiles.hpp"
#include "app/tests/tile_testing.hpp"
#include "tiles/tile_range.hpp"

namespace korv {
namespace {

using testing::sensor_point;

// Builds layers whose number of warm-up tiles is known in advance. The jobs called directly run on
// the calling thread, so their events and cached tiles can be checked as soon as they return.
class TileWarmupTest : public testing::TileProjectTest {
 protected:
  // The hook outlives a test body, while the functions set by the tests refer to that body's
  // locals. Clearing it here keeps a later warm-up from calling into them.
  ~TileWarmupTest() override { testing_hooks::set_warmup_pause({}); }

  // Two points at opposite corners of tiles x0..x0+39, y0..y0+39 at z12.
  LayerId wide_layer(const std::string& name, std::uint32_t x0, std::uint32_t y0) {
    const LayerId id = layer(name);
    // Tile rows count southwards, so the tile at x0+39, y0+39 is the south-east corner. The insets
    // of 1e-4° keep both points inside their corner tiles. The box spans 40 x 40 = 1600 tiles at
    // z12 alone, far above the 256 that a layer is given.
    const LayerBbox nw = tile_bbox({12, x0, y0});
    const LayerBbox se = tile_bbox({12, x0 + 39, y0 + 39});
    write_points(id, {sensor_point(nw.max_lat - 1e-4, nw.min_lon + 1e-4, 1.0),
                      sensor_point(se.min_lat + 1e-4, se.max_lon - 1e-4, 2.0)});
    return id;
  }
  LayerId small_layer(const std::string& name) {
    const LayerId id = layer(name);
    // Well inside one z17 tile (the dense lattice starts on a z16 edge).
    const LayerBbox box = tile_bbox({17, kSiteTile.x * 8 + 3, kSiteTile.y * 8 + 3});
    // From z14 to z17 each tile splits into 8 by 8, so index 3 lies near the middle of the site
    // tile. A z17 tile is about 0.0027° wide, and offsets of 1e-5° from its centre cannot cross an
    // edge.
    const double lat = (box.min_lat + box.max_lat) / 2;
    const double lon = (box.min_lon + box.max_lon) / 2;
    write_points(id, {sensor_point(lat, lon, 1.0), sensor_point(lat + 1e-5, lon + 1e-5, 2.0),
                      sensor_point(lat - 1e-5, lon, 3.0)});
    return id;
  }
  LayerBbox box_of(LayerId id) {
    // The layer must have points: the box is unwrapped twice without a check.
    return with_store([&](ProjectStore& store) { return **store.sensor_layer_bbox(id); });
  }
  std::vector<FakeShell::Entry> events_named(std::string_view name) const {
    std::vector<FakeShell::Entry> out;
    for (auto& e : shell->events()) {
      if (e.name == name) out.push_back(e);
    }
    return out;
  }
  void warm_up(const std::vector<LayerId>& layers) { project_open_tile_warmup_job(shell, *state, layers); }
  std::size_t cached_tiles() {
    auto cache = state->tile_cache.lock();
    return cache->size();
  }
};

// The exact text of one progress event; the order of the keys is part of what is compared.
std::string progress_text(std::uint64_t current, std::uint64_t total) {
  return R"({"kind":"progress","jobId":"project-open-phase","current":)" + std::to_string(current) +
         R"(,"total":)" + std::to_string(total) + "}";
}

// The small layer gives 6 tiles and the wide one 256, while the wind layer and the empty one add
// none. The stream is therefore one started event, 262 progress events and one done event, 264 in
// all.
TEST_F(TileWarmupTest, GoldenStreamSkipsCachedTilesAndSendsNoMapEvents) {
  const LayerId small = small_layer("small");
  const LayerId a = wide_layer("a", 2100, 1400);
  const LayerId wind = layer("w", LayerKind::Wind);
  const LayerId empty = layer("e");
  EXPECT_EQ(count_warmup_tiles(box_of(small)), 6u);
  EXPECT_EQ(count_warmup_tiles(box_of(a)), 256u);
  // A tile already cached is left as it is.
  const TileAddress first_small = warmup_tiles(box_of(small)).front();
  const TileKey marked{"value", small, first_small.z, first_small.x, first_small.y};
  // Stored before the warm-up with recognisable bytes, so an overwrite would show. The tile still
  // counts towards the total and gets its progress event.
  tile_cache_put(*state, marked, {1, 2, 3});

  warm_up({small, wind, empty, a});

  const auto events = events_named("korv://progress");
  const std::uint64_t total = 6 + 256;
  ASSERT_EQ(events.size(), total + 2);
  EXPECT_EQ(events.front().json, std::string(R"({"kind":"started","jobId":"project-open-phase","label":")") +
                                     "Opening project \u2014 preparing map tiles\u2026" + R"(","total":262})");
  // Event 0 is the started event, so event i is the i-th progress event. An assertion stops at the
  // first mismatch and spares 262 failures.
  for (std::uint64_t i = 1; i <= total; ++i) ASSERT_EQ(events[i].json, progress_text(i, total));
  EXPECT_EQ(events.back().json, R"({"kind":"done","jobId":"project-open-phase","success":true,"message":null})");
  EXPECT_TRUE(events_named("korv://map-debug").empty());
  EXPECT_EQ(*tile_cache_get(*state, marked), (TileBytes{1, 2, 3}));
  // Most of these tiles hold no point, as the wide layer has only two, so empty tiles are cached
  // as well.
  EXPECT_EQ(cached_tiles(), total);
  EXPECT_FALSE(state->jobs->is_registered("project-open-phase"));
}

TEST_F(TileWarmupTest, EachLayerGetsItsOwn256Tiles) {
  // The column ranges 2100 to 2139, 2200 to 2239 and 2300 to 2339 do not overlap. The limit holds
  // per layer and not per opening: 3 x 256 = 768 progress events, plus started and done.
  const std::vector<LayerId> layers = {wide_layer("a", 2100, 1400), wide_layer("b", 2200, 1400),
                                       wide_layer("c", 2300, 1400)};
  std::mutex mutex;
  std::map<std::int64_t, std::size_t> walked;
  // The hook is called once per tile with the tile's layer, so the map shows how the total is
  // shared out, which the events alone do not tell.
  testing_hooks::set_warmup_pause([&](LayerId layer) {
    std::lock_guard lock(mutex);
    ++walked[layer.value];
  });
  warm_up(layers);
  const auto events = events_named("korv://progress");
  ASSERT_EQ(events.size(), 768u + 2);
  EXPECT_NE(events.front().json.find(R"("total":768})"), std::string::npos);
  for (LayerId id : layers) EXPECT_EQ(walked[id.value], 256u);
}

// The opening announced the phase; with nothing to warm only its done
// follows, so no job is left running in the window.
TEST_F(TileWarmupTest, NoPointsOnlyEndsThePhase) {
  const LayerId empty = layer("e");
  const LayerId wind = layer("w", LayerKind::Wind);
  warm_up({});
  // A wind layer and an unknown id are passed over like an empty layer, and do not make the
  // warm-up fail. Each of the two calls sends one done event.
  warm_up({empty, wind, LayerId{99}});
  const std::string done = R"({"kind":"done","jobId":"project-open-phase","success":true,"message":null})";
  const auto events = events_named("korv://progress");
  ASSERT_EQ(events.size(), 2u);
  for (const auto& event : events) EXPECT_EQ(event.json, done);
  EXPECT_FALSE(state->jobs->is_registered("project-open-phase"));
}

TEST_F(TileWarmupTest, CancelStopsBeforeTheNextTile) {
  const LayerId a = wide_layer("a", 2100, 1400);
  std::atomic<int> tiles{0};
  testing_hooks::set_warmup_pause([&](LayerId) {
    // The hook runs before a tile is made. Cancelling at the third call therefore leaves two
    // finished tiles, and the third sends no progress event.
    if (++tiles == 3) state->jobs->progress_cancel("project-open-phase");
  });
  warm_up({a});
  const auto events = events_named("korv://progress");
  ASSERT_EQ(events.size(), 4u);  // started, two tiles, done
  EXPECT_EQ(events[2].json, progress_text(2, 256));
  EXPECT_EQ(events.back().json, R"({"kind":"done","jobId":"project-open-phase","success":false,"message":"cancelled"})");
}

// Blocks the warm-up before its first tile until released.
struct PausedWarmup {
  std::promise<void> paused;
  std::promise<void> release;
  std::atomic<bool> once{false};
  PausedWarmup() {
    testing_hooks::set_warmup_pause([this](LayerId) {
      // Only the first call waits. A promise can be set, and its future taken, only once, so a
      // second pass through the lines below would throw.
      if (once.exchange(true)) return;
      paused.set_value();
      release.get_future().wait();
    });
  }
};

// The old warm-up must neither send a done event nor end the registration, because by then the job
// id belongs to the next project's job.
TEST_F(TileWarmupTest, AWarmupWhoseProjectIsReplacedStopsSilently) {
  const LayerId a = wide_layer("a", 2100, 1400);
  PausedWarmup pause;
  auto job = std::async(std::launch::async, [&] { warm_up({a}); });
  // The swap must wait until the warm-up has reached its first tile, or the job could start on the
  // new project instead.
  pause.paused.get_future().wait();
  testing::TempDir other;
  open_project(other.path());
  // The next project's warm-up now holds the job id.
  ProgressGuard next = start_progress_job_with_id(shell, state->jobs, "project-open-phase", "next", 1);
  // Taken after the next job has started, so that its started event is not mistaken for one from
  // the old warm-up.
  const std::size_t before = shell->events().size();
  pause.release.set_value();
  job.get();
  EXPECT_EQ(shell->events().size(), before);
  EXPECT_EQ(cached_tiles(), 0u);
  // A cancel by id must still reach the next job, which shows that the old warm-up did not remove
  // its registration on the way out.
  state->jobs->progress_cancel("project-open-phase");
  EXPECT_TRUE(next.cancelled());
  finish_progress_job_cancelled(std::move(next));
}

// Here no other job has taken the id, so the warm-up must close its own phase: started, then done
// as cancelled, with no tile between them.
TEST_F(TileWarmupTest, AWarmupWhoseProjectIsClosedEndsCancelled) {
  const LayerId a = wide_layer("a", 2100, 1400);
  PausedWarmup pause;
  auto job = std::async(std::launch::async, [&] { warm_up({a}); });
  pause.paused.get_future().wait();
  ASSERT_TRUE(take_active_project(*state));
  pause.release.set_value();
  job.get();
  const auto events = events_named("korv://progress");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events.back().json, R"({"kind":"done","jobId":"project-open-phase","success":false,"message":"cancelled"})");
}

// Holds every render and the warm-up at their seams, from the first
// arrival until released, and counts who arrived.
class SeamGate {
 public:
  SeamGate() {
    testing_hooks::set_render_pause([this](LayerId) { hold(); });
    testing_hooks::set_warmup_pause([this](LayerId) { hold(); });
  }
  // Clears only the render hook; the warm-up hook is left to the fixture's destructor. Both hooks
  // hold a pointer to this gate, so the jobs using it must have ended before it goes.
  ~SeamGate() { testing_hooks::set_render_pause({}); }

  bool wait_for_arrivals(int count) {
    std::unique_lock lock(mutex_);
    // The predicate also covers threads that arrived before the wait began. After 30 seconds the
    // result is false, so a lost arrival fails the test and does not hang it.
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return arrived_ >= count; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  void hold() {
    std::unique_lock lock(mutex_);
    // Once open, the gate stays open: the warm-up's later tiles pass straight through and are not
    // counted.
    if (open_) return;
    ++arrived_;
    // Wakes the waiting test and also the threads already held; those find the gate still closed
    // and wait again.
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  int arrived_ = 0;
  bool open_ = false;
};

// The renders and the warm-up under way each hold what they took from the
// caches; a close while they run must leave neither cache anything of the
// closed project once they end, and no layer's points alive.
TEST_F(TileWarmupTest, AProjectClosedDuringItsWarmupAndRendersLeavesNothingBehind) {
  const std::vector<LayerId> layers = {wide_layer("a", 2100, 1400), wide_layer("b", 2200, 1400)};
  std::vector<std::weak_ptr<const LayerPoints>> records;
  for (LayerId id : layers) {
    ASSERT_TRUE(load_layer_info(*state, id));
    // A weak pointer watches the points without keeping them alive. At this moment the cache owns
    // them, which the next line checks.
    records.push_back(layer_info_get(*state, id));
    ASSERT_FALSE(records.back().expired());
  }
  SeamGate gate;
  auto warmup = std::async(std::launch::async, [&] { warm_up(layers); });
  std::vector<std::future<std::expected<TileBytes, AppError>>> renders;
  for (LayerId id : layers) {
    for (std::uint32_t dx = 0; dx < 2; ++dx) {
      // Layer a is asked for columns 2100 and 2101, layer b for 2200 and 2201. These four renders
      // and the warm-up are the five arrivals awaited below; each thread counts once, since none
      // gets past its first seam before the release.
      const std::uint32_t x = (id == layers[0] ? 2100 : 2200) + dx;
      renders.push_back(std::async(std::launch::async, [this, id, x] {
        return serve_tile(shell.get(), *state, id, ColorAttribute::Value, 12, x, 1400);
      }));
    }
  }
  ASSERT_TRUE(gate.wait_for_arrivals(5)) << "the warm-up and four renders did not all reach their seams";
  // The project closes while all five threads are held in mid-work, so each of them finds it gone
  // only after the release.
  ASSERT_TRUE(take_active_project(*state));
  gate.release();
  warmup.get();
  for (auto& render : renders) EXPECT_FALSE(render.get().has_value()) << "a tile of the closed project was served";
  EXPECT_EQ(cached_tiles(), 0u);
  EXPECT_TRUE(state->layer_info.lock()->empty());
  for (std::size_t idx = 0; idx < records.size(); ++idx) {
    EXPECT_TRUE(records[idx].expired()) << "the points of layer " << layers[idx].value << " are still held";
  }
}

TEST_F(TileWarmupTest, PrewarmServesTheLayerSilently) {
  const LayerId a = wide_layer("a", 2100, 1400);
  EXPECT_EQ(invoke("prewarm_sensor_layer", R"({"layerId":)" + std::to_string(a.value) + "}"),
            R"({"ok":true,"value":null})");
  // The command replies before the tiles are ready, so the cache is polled for up to five seconds.
  for (int i = 0; i < 500 && cached_tiles() < 256; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(cached_tiles(), 256u);
  // Checked before the tile is served, because serving with a shell sends an event of its own,
  // which the last line reads.
  EXPECT_TRUE(shell->events().empty());
  ASSERT_TRUE(serve_tile(shell.get(), *state, a, ColorAttribute::Value, 12, 2100, 1400));
  EXPECT_NE(shell->events().back().json.find(R"("mode":"cached")"), std::string::npos);
}

TEST_F(TileWarmupTest, PrewarmOfNoPointLayerDoesNothing) {
  const LayerId wind = layer("w", LayerKind::Wind);
  prewarm_sensor_layer_job(*state, wind);
  prewarm_sensor_layer_job(*state, LayerId{99});
  // With no project open the job must also return quietly, whatever the id.
  ASSERT_TRUE(take_active_project(*state));
  prewarm_sensor_layer_job(*state, LayerId{1});
  EXPECT_EQ(cached_tiles(), 0u);
  EXPECT_TRUE(shell->events().empty());
}

}  // namespace
}  // namespace korv

namespace korv {
namespace {

TEST_F(TileWarmupTest, OpeningAProjectEndsWithItsWarmup) {
  small_layer("small");
  layer("w", LayerKind::Wind);
  ASSERT_TRUE(take_active_project(*state));
  std::string path = project_dir.path().string();
  // Finding the prefix at position 0 means that the reply begins as a success; the rest of it is
  // not compared. The project was closed just before, so this opening is what starts the warm-up.
  ASSERT_EQ(invoke("project_open", R"({"path":")" + path + R"("})").rfind(R"({"ok":true)", 0), 0u);
  std::string last;
  for (int i = 0; i < 500; ++i) {
    const auto events = events_named("korv://progress");
    // The warm-up goes on after the reply. Polling stops at the first done event, or after five
    // seconds with the latest event left to compare.
    last = events.empty() ? "" : events.back().json;
    if (last.find(R"("kind":"done")") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(last, R"({"kind":"done","jobId":"project-open-phase","success":true,"message":null})");
  EXPECT_EQ(cached_tiles(), 6u);
}

}  // namespace
}  // namespace korv
