// serve_tile with its cache and diagnostics events, the tile_mvt command,
// and the generation check that keeps stale renders out of the cache.

#include <gtest/gtest.h>

#include <future>
#include <regex>
#include <thread>

#include "app/commands/layers/layer_info.hpp"
#include "app/commands/layers/tiles.hpp"
#include "app/tests/tile_testing.hpp"
#include "core/json.hpp"
#include "tiles/tests/mvt_reader.hpp"

namespace korv {
namespace {

using testing::only_layer;

// Serves tiles from a project with one sensor layer of five points and checks the bytes answered,
// the events sent to the shell and what is left in the tile cache. The single-threaded tests
// follow a request through a miss, a hit and a failure. The later ones hold a render on a second
// thread, or let four threads serve while the layer is edited, and then check that no tile drawn
// from older data sits under its key. They do so by asking the cache, counting features again or
// comparing with a fresh render.
class ServeTileTest : public testing::TileProjectTest {
 protected:
  ServeTileTest() {
    sensor = layer("s");
    write_points(sensor, dense_points(kSiteTile, 5));
  }
  // The hook is set through a free function and outlives the fixture, so it is cleared here even
  // when a test ends early.
  ~ServeTileTest() override { testing_hooks::set_render_pause({}); }

  // A null app serves the tile without sending an event, which lets a test ask for tiles without
  // changing the events it counts.
  std::expected<TileBytes, AppError> serve(Shell* app, ColorAttribute attr = ColorAttribute::Value,
                                           TileAddress tile = kSiteTile) {
    return serve_tile(app, *state, sensor, attr, tile.z, tile.x, tile.y);
  }
  // Names the same tile as the defaults of serve(), with the attribute as its text form. The two
  // sets of defaults must stay in step, or the cache checks would look under a key that was never
  // written.
  TileKey key(std::string attr = "value") const { return {attr, sensor, kSiteTile.z, kSiteTile.x, kSiteTile.y}; }
  std::vector<json::Value> map_debug_events() const {
    std::vector<json::Value> events;
    for (const auto& entry : shell->events()) {
      if (entry.name == "korv://map-debug") events.push_back(*json::parse(entry.json));
    }
    return events;
  }
  // Unparsed texts, because a parsed value can no longer show the order of the keys or whether a
  // zero was written as 0.0.
  std::vector<std::string> map_debug_texts() const {
    std::vector<std::string> texts;
    for (const auto& entry : shell->events()) {
      if (entry.name == "korv://map-debug") texts.push_back(entry.json);
    }
    return texts;
  }
  // Goes through the cache like any other request, so a stale tile left there would show up as the
  // old count.
  std::size_t features_now() {
    auto bytes = serve(nullptr);
    EXPECT_TRUE(bytes);
    return only_layer(*bytes).features.size();
  }

  LayerId sensor;
};

// Five requests give four events, since the last has no shell to report to. The order of the
// requests is the order of the expected rows below.
TEST_F(ServeTileTest, MissHitOtherAttributeAndFailureEachReportOnce) {
  auto first = serve(shell.get());
  ASSERT_TRUE(first);
  auto again = serve(shell.get());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
  ASSERT_TRUE(serve(shell.get(), ColorAttribute::Altitude));
  auto failed = serve(shell.get(), ColorAttribute::Value, TileAddress{30, 0, 0});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "internal: invalid tile: invalid tile coordinate z=30 x=0 y=0");
  ASSERT_TRUE(serve(nullptr, ColorAttribute::AltTtf));  // no handle, no event

  const auto events = map_debug_events();
  ASSERT_EQ(events.size(), 4u);
  struct Expected { const char* mode; bool hit; std::uint64_t bytes; };
  // A bytes value of 0 means the size is not compared in the loop. The altitude tile's size is not
  // known here, and the failed request is checked on its own further down.
  const Expected expected[] = {{"raw", false, first->size()},
                               {"cached", true, first->size()},
                               {"raw", false, 0},
                               {"error", false, 0}};
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(events[i]["mode"], expected[i].mode);
    EXPECT_EQ(events[i]["cacheHit"], expected[i].hit);
    if (expected[i].bytes) {
      EXPECT_EQ(events[i]["bytes"], expected[i].bytes);
    }
  }
  EXPECT_EQ(events[0]["featureCount"], 5);
  // A hit reports no database or encoding work, so its feature count is 0 although the tile holds
  // five features.
  EXPECT_EQ(events[1]["featureCount"], 0);
  EXPECT_EQ(events[1]["dbMs"], 0.0);
  EXPECT_EQ(events[1]["encodeMs"], 0.0);
  EXPECT_EQ(events[3]["bytes"], 0);
  EXPECT_EQ(events[3]["error"], "internal: invalid tile: invalid tile coordinate z=30 x=0 y=0");
  // Only the three good tiles are cached.
  auto cache = state->tile_cache.lock();
  // They are the value, altitude and AltTtf tiles: the last was stored without an event, and the
  // failure at z=30 left no entry.
  EXPECT_EQ(cache->size(), 3u);
}

TEST_F(ServeTileTest, EventTextsKeepTheirKeyOrderAndFloatForm) {
  auto bytes = serve(shell.get());
  ASSERT_TRUE(bytes);
  ASSERT_TRUE(serve(shell.get()));
  ASSERT_FALSE(serve(shell.get(), ColorAttribute::Value, TileAddress{30, 0, 0}));
  const auto texts = map_debug_texts();
  ASSERT_EQ(texts.size(), 3u);
  // The total time differs from run to run, so it is replaced by T before whole texts are
  // compared.
  const std::regex total(R"("totalMs":[0-9.e+-]+)");
  const std::string size = std::to_string(bytes->size());
  const std::string head = R"({"layerId":)" + std::to_string(sensor.value) + R"(,"z":14,"x":8565,"y":5762,)";
  // Only the end of the first text is fixed, because a real render also has varying database and
  // encoding times before it.
  EXPECT_TRUE(std::regex_search(texts[0], std::regex(R"("cellSizeDeg":0\.0,"cacheHit":false,"error":null\}$)")))
      << texts[0];
  EXPECT_EQ(std::regex_replace(texts[1], total, R"("totalMs":T)"),
            head + R"("dbMs":0.0,"encodeMs":0.0,"totalMs":T,"featureCount":0,"bytes":)" + size +
                R"(,"mode":"cached","cellSizeDeg":0.0,"cacheHit":true,"error":null})");
  EXPECT_EQ(std::regex_replace(texts[2], total, R"("totalMs":T)"),
            std::string(R"({"layerId":)") + std::to_string(sensor.value) +
                R"(,"z":30,"x":0,"y":0,"dbMs":0.0,"encodeMs":0.0,"totalMs":T,"featureCount":0,"bytes":0,)"
                R"("mode":"error","cellSizeDeg":0.0,"cacheHit":false,)"
                R"("error":"internal: invalid tile: invalid tile coordinate z=30 x=0 y=0"})");
}

TEST_F(ServeTileTest, TileMvtAnswersTheTileAsByteValues) {
  const std::string address = R"("layerId":)" + std::to_string(sensor.value) + R"(,"z":14,"x":8565,"y":5762)";
  const std::string answer = invoke("tile_mvt", "{" + address + "}");
  // The request gave no attribute, so finding the tile under "value" also shows which one the
  // command falls back to.
  auto cached = tile_cache_get(*state, key("value"));
  ASSERT_TRUE(cached) << answer;
  std::string bytes;
  for (std::uint8_t b : *cached) bytes += (bytes.empty() ? "" : ",") + std::to_string(b);
  EXPECT_EQ(answer, R"({"ok":true,"value":[)" + bytes + "]}");
  ASSERT_EQ(map_debug_events().size(), 1u);

  // An unknown attribute is refused before serving starts, so the event count below stays at 1.
  EXPECT_EQ(invoke("tile_mvt", "{" + address + R"(,"attr":"speed"})"),
            R"({"ok":false,"error":{"kind":"Internal","message":"internal: unknown color attribute: speed"}})");
  EXPECT_EQ(map_debug_events().size(), 1u);
  const std::string layer_id = std::to_string(sensor.value);
  // One value out of range for each argument: 256 is one more than an 8-bit zoom can hold, and -1
  // does not fit an unsigned column. The reply must name the argument at fault.
  for (const auto& [args, key_name] : {std::pair{R"({"layerId":)" + layer_id + R"(,"z":256,"x":1,"y":1})", "z"},
                                       std::pair{R"({"layerId":)" + layer_id + R"(,"z":14,"x":-1,"y":1})", "x"}}) {
    const std::string reply = invoke("tile_mvt", args);
    EXPECT_NE(reply.find(std::string("invalid args `") + key_name + "` for command `tile_mvt`: "), std::string::npos)
        << reply;
  }
}

// Pauses the first memory-source render until released.
class PausedRender {
 public:
  PausedRender() {
    testing_hooks::set_render_pause([this](LayerId) {
      // The exchange lets one render through to the wait and sends later ones straight on. Without
      // it a second render would set the same promise twice, which throws.
      if (paused_once_.exchange(true)) return;
      paused_.set_value();
      release_.get_future().wait();
    });
  }
  // The hook holds a pointer to this object, so it must be gone before the object is.
  ~PausedRender() { testing_hooks::set_render_pause({}); }
  void wait_paused() { paused_.get_future().wait(); }
  void release() { release_.set_value(); }

 private:
  std::atomic<bool> paused_once_{false};
  std::promise<void> paused_;
  std::promise<void> release_;
};

TEST_F(ServeTileTest, ARenderOverlappingAnEditIsNotStored) {
  const auto add_point = [&] {
    with_store([&](ProjectStore& store) {
      ASSERT_TRUE(store.add_sensor_point(sensor, 1, dense_points(kSiteTile, 6).back()));
    });
  };
  struct Case {
    const char* name;
    std::function<void()> before;   // before the render starts
    std::function<void()> during;   // while it is paused
  };
  // The cases differ in what the render can see at its start. In the first the edit, the reload
  // and the drop all come while it is paused. In the second the edit and the drop are already
  // done, and only the layer info is still old, so the drop alone cannot catch the stale tile.
  const Case cases[] = {
      {"edit, reload and drop while paused", [] {},
       [&] {
         add_point();
         ASSERT_TRUE(load_layer_info(*state, sensor));
         tile_cache_invalidate_layer(*state, sensor);
       }},
      {"drop before the render, reload while paused",
       [&] {
         add_point();
         tile_cache_invalidate_layer(*state, sensor);
       },
       [&] { ASSERT_TRUE(load_layer_info(*state, sensor)); }},
  };
  std::size_t points = 5;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(load_layer_info(*state, sensor));
    tile_cache_invalidate_layer(*state, sensor);
    c.before();
    PausedRender pause;
    // The async policy is needed: a deferred task would not start until get(), and wait_paused()
    // would block for good.
    auto render = std::async(std::launch::async, [&] { return serve(nullptr); });
    pause.wait_paused();
    c.during();
    pause.release();
    ASSERT_TRUE(render.get());
    EXPECT_FALSE(tile_cache_get(*state, key()));
    // Each case adds one point, so the count goes from 5 to 6 and then to 7. This request also
    // fills the cache, which the next line confirms.
    EXPECT_EQ(features_now(), ++points);
    EXPECT_TRUE(tile_cache_get(*state, key()));
  }
}

TEST_F(ServeTileTest, ARenderOfAReplacedProjectIsNotStored) {
  testing::TempDir other_dir;
  {
    auto other = ProjectStore::open(other_dir.path());
    ASSERT_TRUE(other);
    // With the same id and address both projects share one tile key, so a late store from the old
    // project would be served as the new one's.
    ASSERT_EQ(*other->create_layer("s", LayerKind::Sensor), sensor);  // the same id
    auto write = SourceFileWrite::begin(*other, NewSourceFile{"b.csv", "b.csv", sensor, {}, {}}, LayerKind::Sensor);
    for (const auto& p : dense_points(kSiteTile, 2)) ASSERT_TRUE(write->sink().push_row(p));
    ASSERT_TRUE(std::move(*write).commit());
  }
  ASSERT_TRUE(load_layer_info(*state, sensor));
  PausedRender pause;
  auto render = std::async(std::launch::async, [&] { return serve(nullptr); });
  pause.wait_paused();
  // The project is swapped while the render still holds data of the old one. The two points of the
  // new project, against five before, tell the two apart.
  open_project(other_dir.path());
  pause.release();
  ASSERT_TRUE(render.get());
  EXPECT_FALSE(tile_cache_get(*state, key()));
  EXPECT_EQ(features_now(), 2u);
}

TEST_F(ServeTileTest, ConcurrentRequestsAndEditsLeaveOnlyCurrentTiles) {
  ASSERT_TRUE(load_layer_info(*state, sensor));
  std::vector<TileAddress> tiles;
  for (std::uint8_t z = 12; z <= 16; ++z) {
    // Lower zooms take the parent of the site tile: at z=12 the shift is 2, so 8565 and 5762
    // become 2141 and 1440.
    tiles.push_back({z, kSiteTile.x >> (14 - std::min<int>(z, 14)), kSiteTile.y >> (14 - std::min<int>(z, 14))});
  }
  tiles.back() = {16, kSiteTile.x * 4 + 1, kSiteTile.y * 4 + 1};
  std::atomic<bool> editing{true};
  std::vector<std::thread> servers;
  for (int t = 0; t < 4; ++t) {
    servers.emplace_back([&, t] {
      // Each thread serves until the edits end and makes at least 20 requests. Adding t starts the
      // threads on different tiles.
      for (int i = 0; editing.load() || i < 20; ++i) {
        const TileAddress& tile = tiles[(i + t) % tiles.size()];
        (void)serve_tile(nullptr, *state, sensor, ColorAttribute::Value, tile.z, tile.x, tile.y);
      }
    });
  }
  const auto points = dense_points(kSiteTile, 60);
  for (int i = 5; i < 45; ++i) {
    with_store([&](ProjectStore& store) { ASSERT_TRUE(store.add_sensor_point(sensor, 1, points[i])); });
    // Even rounds drop the tiles before the layer info is reloaded and odd rounds after it, so
    // renders meet both orders.
    if (i % 2 == 0) tile_cache_invalidate_layer(*state, sensor);
    ASSERT_TRUE(load_layer_info(*state, sensor));
    if (i % 2 == 1) tile_cache_invalidate_layer(*state, sensor);
  }
  editing = false;
  for (auto& t : servers) t.join();
  std::vector<std::pair<TileKey, TileBytes>> cached;
  {
    auto cache = state->tile_cache.lock();
    // Entries are copied out so that the lock is released before the renders below.
    for (const TileKey& k : cache->order()) cached.emplace_back(k, *cache->lookup(k));
  }
  for (const auto& [k, bytes] : cached) {
    // Every request above asked for Value, so that attribute is right for each cached key.
    auto fresh = render_tile(*state, k.layer, ColorAttribute::Value, k.z, k.x, k.y);
    ASSERT_TRUE(fresh);
    EXPECT_EQ(bytes, fresh->bytes) << "z" << int(k.z);
  }
}

}  // namespace
}  // namespace korv
