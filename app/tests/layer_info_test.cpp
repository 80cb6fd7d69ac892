/*
 * Compares the cached record of a layer's points with the rows in the project store after loads,
 * ingests, removals and races between them. The fixture owns the application state and two
 * temporary folders, and most tests call open_project first because the helpers use the open store
 * without checking for it. Rows go in through ingest, which commits a source file and refreshes
 * the cache under one hold of the project lock. stored_columns then reads the same layer back from
 * the store, and the two sets of columns must agree in content and order.
 */
#include "app/commands/layers/layer_info.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "storage/ingest_sink.hpp"
#include "storage/project_store.hpp"
#include "testsupport/testsupport.hpp"

namespace korv::testing {
namespace {

// Whole-column equality; the absent measurements are NaN and never equal.
void expect_same_points(const SensorColumns& cached, const SensorColumns& stored) {
  EXPECT_EQ(cached.size(), stored.size());
  EXPECT_EQ(cached.lat, stored.lat);
  EXPECT_EQ(cached.lon, stored.lon);
  EXPECT_EQ(cached.file_idx, stored.file_idx);
  // Can be compared directly because points() gives every row a value; a row without one would
  // make equal columns look different.
  EXPECT_EQ(cached.value, stored.value);
  EXPECT_EQ(cached.ts_ms, stored.ts_ms);
}

class LayerInfo : public ::testing::Test {
 protected:
  LayerInfo() : state(new_app_state(app_data.path())) {}

  void open_project() {
    auto store = ProjectStore::open(project.path());
    // Thrown so that the store's own message reaches the test report. The ASSERT below only leaves
    // this function and does not stop the calling test.
    if (!store) throw std::runtime_error(store.error().display());
    ASSERT_TRUE(set_active_project(*state, ActiveProject{project.path(), std::move(*store)}));
  }

  // The reference is good only while the guard is held, so callers keep `held` alive for as long
  // as they use the store.
  const ProjectStore& store(const ActiveProjectGuard& held) { return (*held)->store; }

  LayerId make_layer(std::string_view name, LayerKind kind = LayerKind::Sensor) {
    auto held = lock_active_project(*state);
    auto id = store(*held).create_layer(name, kind);
    if (!id) throw std::runtime_error(id.error().display());
    return *id;
  }

  // Distinct positions, so a lost or doubled point shows in the sequence.
  static std::vector<SensorPointRecord> points(int first, int count) {
    // Row i depends on i alone: i = 4 gives latitude 40.0004, longitude 7.9996 and value 4. Calls
    // with ranges that do not overlap therefore never produce the same point.
    std::vector<SensorPointRecord> rows;
    for (int i = first; i < first + count; ++i) {
      SensorPointRecord row;
      row.lat = 40.0 + i * 1e-4;
      row.lon = 8.0 - i * 1e-4;
      row.value = static_cast<float>(i);
      rows.push_back(row);
    }
    return rows;
  }

  // One source file committed and the cache refreshed, as an ingest job does.
  void ingest(LayerId layer, const std::vector<SensorPointRecord>& rows) {
    // Held until the function returns, so no other holder of the project lock can come between the
    // commit and the cache refresh and see one without the other.
    auto held = lock_active_project(*state);
    ASSERT_TRUE(held.has_value());
    NewSourceFile file{"p.csv", "p.csv", layer, std::nullopt, std::nullopt};
    auto write = SourceFileWrite::begin(store(*held), file, LayerKind::Sensor);
    ASSERT_TRUE(write.has_value()) << write.error().display();
    for (const auto& row : rows) ASSERT_TRUE(write->sink().push_row(row).has_value());
    // Committing consumes the write, hence the move; the sink must not be used after this.
    auto inserted = std::move(*write).commit();
    ASSERT_TRUE(inserted.has_value()) << inserted.error().display();
    // The refresh receives the index of the first new row and the new columns, so it can extend a
    // record that ends just before them without reading the layer again.
    refresh_layer_info_after_ingest(*state, *held, layer, inserted->first_idx,
                                    std::move(inserted->columns));
  }

  SensorColumns stored_columns(LayerId layer) {
    auto held = lock_active_project(*state);
    auto columns = store(*held).read_sensor_columns(layer);
    if (!columns) throw std::runtime_error(columns.error().display());
    return std::move(*columns);
  }

  void exec(std::string_view sql) {
    auto held = lock_active_project(*state);
    auto locked = store(*held).lock_connection();
    ASSERT_TRUE(locked->connection().execute(sql).has_value()) << sql;
  }

  // Taken from another thread, so a lock left held shows as a time-out.
  bool project_lock_is_free() {
    auto taken =
        std::async(std::launch::async, [this] { return lock_active_project(*state).has_value(); });
    // True means that the lock was obtained, not that a project is open: the case without a
    // project expects true as well.
    return taken.wait_for(std::chrono::seconds(5)) == std::future_status::ready && taken.get();
  }

  // The order of these members matters. The state is built from app_data's path, so the folder
  // comes first, and members are destroyed in reverse, so the state goes before both folders.
  TempDir app_data;
  TempDir project;
  std::shared_ptr<AppState> state;
};

TEST_F(LayerInfo, LoadCachesPointLayersOnly) {
  open_project();
  const LayerId sensor = make_layer("s");
  const LayerId wind = make_layer("w", LayerKind::Wind);
  // Loading a wind layer counts as success although it caches nothing, so callers cannot take
  // success to mean that a record exists.
  ASSERT_TRUE(load_layer_info(*state, wind).has_value());
  EXPECT_EQ(layer_info_get(*state, wind), nullptr);
  // A record that happens to sit under a wind id is left alone.
  auto placed = std::make_shared<const LayerPoints>(SensorColumns{});
  layer_info_put(*state, wind, placed);
  ASSERT_TRUE(load_layer_info(*state, wind).has_value());
  // Compares pointers, so replacing the record with an equal one would fail as well.
  EXPECT_EQ(layer_info_get(*state, wind), placed);

  ASSERT_TRUE(load_layer_info(*state, sensor).has_value());
  const auto record = layer_info_get(*state, sensor);
  ASSERT_NE(record, nullptr);
  // A sensor layer without rows gets an empty record; null is kept for layers that are not cached.
  EXPECT_TRUE(record->columns().empty());
}

TEST_F(LayerInfo, FailuresCacheNothingAndFreeTheLock) {
  const struct {
    const char* what;
    bool open;
    LayerId layer;
    std::string error;
  } cases[] = {
      {"no project", false, LayerId{1},
       R"({"kind":"NoActiveProject","message":"no project is currently open"})"},
      {"missing layer", true, LayerId{99},
       R"x({"kind":"Core","message":"core: layer not found: LayerId(99)"})x"},
      {"unreadable row", true, LayerId{1},
       R"({"kind":"Core","message":"core: storage error: invalid column type Text at index: 0, name: lat"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.open) {
      // The last two cases both open the same folder, and the second open takes the place of the
      // first. No layer was created in between, so the one made below gets id 1.
      open_project();
      if (c.layer == LayerId{1}) {
        ingest(make_layer("s"), points(0, 2));
        exec("UPDATE sensor_point SET lat = 'x' WHERE idx = 1");
        // The ingest left a good record behind. Without this removal the checks below would find
        // it and never meet the unreadable row.
        layer_info_remove(*state, c.layer);
      }
    }
    const auto loaded = load_layer_info(*state, c.layer);
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().serialize(), c.error);
    EXPECT_EQ(layer_info_get(*state, c.layer), nullptr);
    // The reading variant hides the error and returns null, so callers have to handle null even
    // when a project is open.
    EXPECT_EQ(layer_info_get_or_load(*state, c.layer), nullptr);
    EXPECT_TRUE(project_lock_is_free());
  }
}

TEST_F(LayerInfo, IngestsAppendOrReadTheWholeLayer) {
  open_project();
  const LayerId layer = make_layer("s");
  ingest(layer, points(0, 3));
  auto record = layer_info_get(*state, layer);
  ASSERT_NE(record, nullptr);
  expect_same_points(record->columns(), stored_columns(layer));
  EXPECT_EQ(record->columns().size(), 3u);

  ingest(layer, points(3, 2));
  const auto appended = layer_info_get(*state, layer);
  expect_same_points(appended->columns(), stored_columns(layer));
  // The last appended row is number 4, so the new points must stand at the end, after the first
  // three.
  EXPECT_EQ(appended->columns().lat.back(), points(4, 1)[0].lat);
  EXPECT_EQ(record->columns().size(), 3u);  // the earlier holder's view stays

  // Rows but no record: the whole layer is read, not just the new rows.
  layer_info_remove(*state, layer);
  // Appending needs a record to extend. If this one row were cached as if it were the whole layer,
  // the size would be 1 and not 3 + 2 + 1 = 6.
  ingest(layer, points(5, 1));
  const auto reread = layer_info_get(*state, layer);
  ASSERT_NE(reread, nullptr);
  EXPECT_EQ(reread->columns().size(), 6u);
  expect_same_points(reread->columns(), stored_columns(layer));
}

TEST_F(LayerInfo, ReadFallsBackToOneLoad) {
  open_project();
  const LayerId layer = make_layer("s");
  ingest(layer, points(0, 2));
  layer_info_remove(*state, layer);
  const auto loaded = layer_info_get_or_load(*state, layer);
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(loaded->columns().size(), 2u);
  // The same pointer comes back, so the second call did not build a new record.
  EXPECT_EQ(layer_info_get_or_load(*state, layer), loaded);  // a hit loads nothing
}

// Run under ThreadSanitizer too (a build with KORV_TSAN=ON).
TEST_F(LayerInfo, IngestsAndReloadsRacingLoseAndDoubleNothing) {
  open_project();
  const LayerId layer = make_layer("s");
  constexpr int kWriters = 3;
  constexpr int kFilesPerWriter = 12;
  constexpr int kRowsPerFile = 7;
  std::atomic<int> writers_left{kWriters};
  // Each file claims its own block of 7 numbers, such as 0 to 6 and then 7 to 13, so points stay
  // distinct whichever writer comes first.
  std::atomic<int> next_first{0};
  std::vector<std::thread> threads;
  for (int writer = 0; writer < kWriters; ++writer) {
    threads.emplace_back([&] {
      for (int file = 0; file < kFilesPerWriter; ++file) {
        ingest(layer, points(next_first.fetch_add(kRowsPerFile), kRowsPerFile));
      }
      // Reached even if an ASSERT inside ingest fails, since that only leaves ingest; the loaders
      // can therefore always finish.
      writers_left.fetch_sub(1);
    });
  }
  for (int loader = 0; loader < 2; ++loader) {
    // The loop variable is captured by value, because it changes while the thread runs. Loader 0
    // only reloads, and loader 1 also removes the record.
    threads.emplace_back([&, loader] {
      while (writers_left.load() > 0) {
        EXPECT_TRUE(load_layer_info(*state, layer).has_value());
        if (loader == 1) layer_info_remove(*state, layer);  // forces the fallback read
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // Loader 1 may have removed the record last, so this ingest makes sure that there is one to
  // check. It adds row 252, after 3 * 12 * 7 = 252 rows, for a total of 253.
  ingest(layer, points(next_first.load(), 1));  // a last append onto whatever is cached

  const auto record = layer_info_get(*state, layer);
  ASSERT_NE(record, nullptr);
  const SensorColumns stored = stored_columns(layer);
  EXPECT_EQ(stored.size(), static_cast<std::size_t>(kWriters * kFilesPerWriter * kRowsPerFile + 1));
  expect_same_points(record->columns(), stored);
}

}  // namespace
}  // namespace korv::testing
