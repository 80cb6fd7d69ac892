/*
 * Gives tests a project opened in a temporary directory, with helpers that fill its layers. The
 * constructor opens the store and makes it the active project; after that the helpers reach it
 * through with_store, which takes the open project from the shared state. A layer has to be
 * created before rows are written to it. The helpers throw when a step fails, so a test stops at a
 * broken setup; the exception is set_tiles_config, which uses a test assertion.
 */
#pragma once

// An open project inside an AppState, with point layers written through the
// store's write protocol, for the tile rendering and serving tests.

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/state.hpp"
#include "app/tests/bus_fixture.hpp"
#include "core/config.hpp"
#include "core/tests/sensor_point_testing.hpp"
#include "storage/ingest_sink.hpp"
#include "storage/layer_row.hpp"
#include "storage/project_store.hpp"
#include "testsupport/testsupport.hpp"
#include "tiles/tile_geometry.hpp"

namespace korv::testing {

// The bus's AppState (over a FakeShell) with a project open.
class TileProjectTest : public ::testing::Test, public InProcessBus {
 protected:
  TileProjectTest() { open_project(project_dir.path()); }

  // May be called again while a project is open, which replaces the active one. The store moves
  // into the state, so later access goes through with_store.
  void open_project(const std::filesystem::path& dir) {
    auto store = ProjectStore::open(dir);
    if (!store) throw std::runtime_error("open: " + store.error().display());
    if (!set_active_project(*state, ActiveProject{dir, std::move(*store)})) {
      throw std::runtime_error("set_active_project failed");
    }
  }

  // The lock result lives until `use` returns. Return values and not pointers into the store,
  // since the lock is gone by the time the caller gets the result.
  template <class F>
  auto with_store(F use) {
    auto project = lock_open_project(*state);
    if (!project) throw std::runtime_error("no open project");
    return use(project->store());
  }

  LayerId layer(const std::string& name, LayerKind kind = LayerKind::Sensor) {
    return with_store([&](ProjectStore& store) {
      auto id = store.create_layer(name, kind);
      if (!id) throw std::runtime_error("create_layer: " + id.error().display());
      return *id;
    });
  }

  void write_points(LayerId layer, const std::vector<SensorPointRecord>& points,
                    LayerKind kind = LayerKind::Sensor) {
    write_rows(layer, kind, std::vector<LayerRow>(points.begin(), points.end()));
  }

  // One source file of `rows`, through the row writer.
  void write_rows(LayerId layer, LayerKind kind, const std::vector<LayerRow>& rows) {
    with_store([&](ProjectStore& store) {
      auto write = SourceFileWrite::begin(store, NewSourceFile{"a.csv", "a.csv", layer, {}, {}}, kind);
      if (!write) throw std::runtime_error("begin: " + write.error().display());
      for (const LayerRow& row : rows) {
        if (auto pushed = write->sink().push_row(row); !pushed) {
          throw std::runtime_error("push: " + pushed.error().display());
        }
      }
      // Commit consumes the write. If a push throws before this point, the write is destroyed
      // without having been committed.
      if (auto done = std::move(*write).commit(); !done) {
        throw std::runtime_error("commit: " + done.error().display());
      }
    });
  }

  void set_tiles_config(std::uint32_t zoom_cutoff, double grid_cell_size_deg) {
    auto config = AppConfig::defaults();
    config->tiles = TilesConfig{zoom_cutoff, grid_cell_size_deg};
    with_store([&](ProjectStore& store) { ASSERT_TRUE(store.set_meta("config_snapshot", *config->to_json())); });
  }

  // `count` points on a 1e-5° lattice well inside one z14 tile; value = idx.
  static std::vector<SensorPointRecord> dense_points(const TileAddress& tile, int count) {
    const LayerBbox box = tile_bbox(tile);
    const double lat0 = box.min_lat + (box.max_lat - box.min_lat) * 0.25;
    const double lon0 = box.min_lon + (box.max_lon - box.min_lon) * 0.25;
    std::vector<SensorPointRecord> points;
    for (int i = 0; i < count; ++i) {
      // Latitude runs fastest, 200 points to a column: point 199 lies 0.00199° north of the start,
      // and point 200 is back at the starting latitude one step east, with value 200 and a fourth
      // argument of 104.
      points.push_back(
          sensor_point(lat0 + (i % 200) * 1e-5, lon0 + (i / 200) * 1e-5, double(i), 100.0 + i % 7));
    }
    return points;
  }

  static constexpr TileAddress kSiteTile{14, 8565, 5762};  // holds 47.0°N 8.2°E

  // A member, so the directory exists before the constructor's body opens a project in it.
  TempDir project_dir;
};

}  // namespace korv::testing
