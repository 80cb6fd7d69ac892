// Writes a few tiles with the values they must decode to, for the check that
// reads them with the front end's vector-tile decoder (node_decode_check.sh).
// Runs only when KORV_TILE_SAMPLES names the folder to write into.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/json_write.hpp"
#include "testsupport/testsupport.hpp"
#include "tiles/mvt_encoder.hpp"

namespace korv {
namespace {

// Collects the JSON array a decoder must reproduce. Calls follow the nesting: feature(), its
// property() calls, end_feature(), and text() once at the end, since that closes the array. out is
// declared before writer because writer is built on it.
struct Expected {
  std::string out;
  json::Writer writer{out};
  Expected() { writer.begin_array(); }

  void feature(const TileAddress& tile, double lat, double lon) {
    // The point must project into the tile, because the result is dereferenced below. Rounding to
    // the nearest unit gives the whole numbers a decoded tile holds.
    const auto at = project_to_tile(lat, lon, tile, kTileExtent);
    writer.begin_object();
    writer.key("x");
    writer.i64(std::llround(at->x));
    writer.key("y");
    writer.i64(std::llround(at->y));
    writer.key("properties");
    writer.begin_object();
  }
  void property(std::string_view key, double value) {
    writer.key(key);
    writer.f64(value);
  }
  void end_feature() {
    writer.end_object();
    writer.end_object();
  }
  std::string text() {
    writer.end_array();
    return out;
  }
};

void write_sample(const std::filesystem::path& dir, const std::string& name,
                  const std::vector<std::uint8_t>& bytes, std::string expected) {
  testing::write_file(dir / (name + ".mvt"), std::string(bytes.begin(), bytes.end()));
  testing::write_file(dir / (name + ".json"), expected);
}

TEST(MvtNodeSamples, WriteSampleTiles) {
  const char* folder = std::getenv("KORV_TILE_SAMPLES");
  if (folder == nullptr) GTEST_SKIP() << "KORV_TILE_SAMPLES not set";
  const std::filesystem::path dir(folder);
  std::filesystem::create_directories(dir);
  const TileAddress tile{14, 8565, 5762};
  const LayerBbox box = tile_bbox(tile);
  // Starting at the tile's centre keeps the samples inside: a zoom 14 tile is about 0.022 degrees
  // wide and the largest shift is 0.001.
  const double lat = (box.min_lat + box.max_lat) / 2;
  const double lon = (box.min_lon + box.max_lon) / 2;

  std::vector<TilePoint> points;
  Expected raw;
  for (int i = 0; i < 5; ++i) {
    SensorPointRecord p;
    p.lat = lat + i * 1e-4;
    p.lon = lon - i * 1e-4;
    // The five points vary the tags: 0 and 4 have value and altitude, 1 and 3 only a value, 2 only
    // an altitude. Point 0's value is 0.0, which must still be written.
    if (i != 2) p.value = 1.5 * i;
    if (i % 2 == 0) p.altitude = 100.0 + i;
    points.push_back({p, static_cast<std::uint32_t>(1 + i % 2)});
    raw.feature(tile, p.lat, p.lon);
    // Properties are listed in the encoder's tag order: file_idx, value, alt.
    raw.property("file_idx", 1 + i % 2);
    if (p.value) raw.property("value", *p.value);
    if (p.altitude) raw.property("alt", *p.altitude);
    raw.end_feature();
  }
  write_sample(dir, "raw", encode_raw_sensor_layer(tile, points, kTileExtent)->bytes, raw.text());

  std::vector<GridCell> cells = {{3, 1, lon, lat, 9.25, 4, 80.0}, {1, 2, lon + 1e-3, lat, std::nullopt, 2, {}}};
  Expected grid;
  // Expected cells run by cx, so the cell at (1, 2) comes first although it is second in the
  // input.
  grid.feature(tile, lat, lon + 1e-3);
  grid.property("count", 2);
  grid.end_feature();
  grid.feature(tile, lat, lon);
  grid.property("count", 4);
  grid.property("value", 9.25);
  grid.property("alt", 80.0);
  grid.end_feature();
  write_sample(dir, "grid", encode_aggregated_sensor_layer(tile, cells, kTileExtent)->bytes, grid.text());

  write_sample(dir, "empty", encode_raw_sensor_layer(tile, {}, kTileExtent)->bytes, Expected().text());
}

}  // namespace
}  // namespace korv
