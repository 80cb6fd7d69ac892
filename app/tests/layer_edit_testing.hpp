#pragma once

// The fixture of the layer edit tests (moving and deleting files, leak
// points): point layers inside one z14 tile, and what the tests compare
// before and after an edit: the layers' rows, their cached tiles and their
// layer-info records.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "app/commands/layers/layer_info.hpp"
#include "app/commands/layers/tiles.hpp"
#include "app/tests/tile_testing.hpp"
#include "core/json.hpp"
#include "core/json_write.hpp"
#include "tiles/layer_access.hpp"
#include "tiles/tests/mvt_reader.hpp"

namespace korv::testing {

inline std::string ok_reply(std::string_view value_json) {
  return R"({"ok":true,"value":)" + std::string(value_json) + "}";
}

inline std::string error_reply(std::string_view kind, std::string_view message) {
  std::string out = R"({"ok":false,"error":{"kind":")" + std::string(kind) + R"(","message":)";
  json::append_string(out, message);
  return out + "}}";
}

// A failure before the body ran: a plain text.
inline std::string text_error_reply(std::string_view message) {
  std::string out = R"({"ok":false,"error":)";
  json::append_string(out, message);
  return out + "}";
}

inline const std::string kNull = ok_reply("null");

// One layer's rows as the store reads them.
struct LayerRows {
  std::vector<SourceFileRecord> files;
  std::vector<IndexedPoint> points;
  friend bool operator==(const LayerRows&, const LayerRows&) = default;
};

// What an edit may change: rows, the tile cache's keys (oldest first) and
// the record each layer points at.
struct EditSnapshot {
  std::map<std::int64_t, LayerRows> rows;
  std::vector<TileKey> tiles;
  std::map<std::int64_t, std::shared_ptr<const LayerPoints>> records;
  friend bool operator==(const EditSnapshot&, const EditSnapshot&) = default;
};

// A served tile: the map-debug event's mode and the decoded layer.
struct ServedTile {
  std::string mode;
  MvtLayer layer;
};

class LayerEditTest : public TileProjectTest {
 protected:
  // `count` points well inside kSiteTile; value = offset * 100 + i.
  static std::vector<SensorPointRecord> site_points(int count, int offset) {
    const LayerBbox box = tile_bbox(kSiteTile);
    std::vector<SensorPointRecord> points;
    for (int i = 0; i < count; ++i) {
      points.push_back(sensor_point(box.min_lat + 0.002 + (offset % 7) * 1e-3 + i * 1e-5,
                                    box.min_lon + 0.002 + i * 1e-5, offset * 100.0 + i, 50.0));
    }
    return points;
  }

  // One source file per entry of `file_rows`, numbered from 1.
  LayerId layer_with_files(const std::string& name, const std::vector<int>& file_rows,
                           LayerKind kind = LayerKind::Sensor) {
    const LayerId id = layer(name, kind);
    int offset = static_cast<int>(id.value) * 10;
    for (int rows : file_rows) write_points(id, site_points(rows, offset++), kind);
    return id;
  }

  std::string id_text(LayerId layer) const { return std::to_string(layer.value); }

  // Renders the layer's kSiteTile into the cache, from its loaded record.
  void cache_layer(LayerId layer) {
    ASSERT_TRUE(load_layer_info(*state, layer));
    ASSERT_TRUE(serve_tile(nullptr, *state, layer, ColorAttribute::Value, kSiteTile.z, kSiteTile.x,
                           kSiteTile.y));
    ASSERT_TRUE(has_cached_tile(layer));
  }

  bool has_cached_tile(LayerId layer) {
    auto cache = state->tile_cache.lock();
    for (const TileKey& key : cache->order()) {
      if (key.layer == layer) return true;
    }
    return false;
  }

  // kSiteTile through tile_mvt, as the map asks for it.
  ServedTile serve_site_tile(LayerId layer) {
    const std::string reply = invoke("tile_mvt", R"({"layerId":)" + id_text(layer) +
                                                     R"(,"z":14,"x":8565,"y":5762})");
    auto parsed = json::parse(reply);
    if (!parsed || !(*parsed)["ok"].get<bool>()) throw std::runtime_error("tile_mvt: " + reply);
    std::vector<std::uint8_t> bytes;
    for (const auto& byte : (*parsed)["value"]) bytes.push_back(byte.get<std::uint8_t>());
    std::string mode;
    for (const auto& entry : shell->events()) {
      if (entry.name == "korv://map-debug") mode = (*json::parse(entry.json))["mode"].get<std::string>();
    }
    return {mode, only_layer(bytes)};
  }

  // The values of the tile's features, ascending.
  static std::vector<double> feature_values(const MvtLayer& tile) {
    std::vector<double> values;
    for (const MvtFeature& feature : tile.features) {
      if (auto value = tile.property(feature, "value")) values.push_back(value->double_value);
    }
    std::sort(values.begin(), values.end());
    return values;
  }

  // The cached record holds exactly what the store reads for the layer.
  void expect_record_matches_store(LayerId layer) {
    SCOPED_TRACE("layer " + id_text(layer));
    auto record = layer_info_get(*state, layer);
    ASSERT_TRUE(record);
    const SensorColumns stored = with_store([&](ProjectStore& store) {
      auto columns = store.read_sensor_columns(layer);
      if (!columns) throw std::runtime_error(columns.error().display());
      return std::move(*columns);
    });
    EXPECT_EQ(record->columns().size(), stored.size());
    EXPECT_EQ(record->columns().lat, stored.lat);
    EXPECT_EQ(record->columns().lon, stored.lon);
    EXPECT_EQ(record->columns().file_idx, stored.file_idx);
  }

  LayerRows rows_of(LayerId layer) {
    return with_store([&](ProjectStore& store) {
      auto files = store.list_source_files(layer);
      auto points = store.read_sensor_points(layer);
      if (!files || !points) throw std::runtime_error("reading the layer failed");
      return LayerRows{std::move(*files), std::move(*points)};
    });
  }

  EditSnapshot snapshot(const std::vector<LayerId>& layers) {
    EditSnapshot snap;
    for (LayerId layer : layers) {
      snap.rows[layer.value] = rows_of(layer);
      snap.records[layer.value] = layer_info_get(*state, layer);
    }
    auto cache = state->tile_cache.lock();
    snap.tiles.assign(cache->order().begin(), cache->order().end());
    return snap;
  }

  // layer_files with the ingest times, which vary, written as T.
  std::string files_reply(LayerId layer) {
    static const std::regex ingest_time(R"("ingestTsMs":[0-9]+)");
    return std::regex_replace(invoke("layer_files", R"({"layerId":)" + id_text(layer) + "}"),
                              ingest_time, R"("ingestTsMs":T)");
  }
};

}  // namespace korv::testing
