#pragma once

// Point layers written row by row with chosen idx and file, each row with its
// R*Tree entry, for the point-read and tile tests.

#include <cmath>
#include <optional>
#include <string>

#include "storage/tests/layer_testing.hpp"

namespace korv::testing {

class PointLayerTest : public StoreTest {
 protected:
  // A source file without rows; returns its file_idx.
  std::uint32_t empty_file(LayerId layer) {
    return write_file(layer, LayerKind::Sensor, std::vector<SensorPointRecord>{}).file_idx;
  }

  static std::string sql_number(std::optional<double> value) {
    if (!value) return "NULL";
    if (std::isinf(*value)) return *value > 0 ? "9e999" : "-9e999";
    char text[64];
    std::snprintf(text, sizeof text, "%.17g", *value);
    return text;
  }

  struct RawPoint {
    std::int64_t idx = 0;
    std::int64_t file_idx = 1;  // files are numbered from 1
    double lat = 0.0;
    double lon = 0.0;
    std::optional<double> value;
    std::optional<double> altitude;
    std::optional<double> alt_ttf;
    std::optional<std::int64_t> ts_ms;
  };

  // The row and its point entry, straight into the tables.
  void insert_raw(LayerId layer, const RawPoint& p) {
    const std::string ts = p.ts_ms ? std::to_string(*p.ts_ms) : "NULL";
    exec("INSERT INTO sensor_point (layer_id, idx, file_idx, lat, lon, ts_ms, altitude, alt_ttf, "
         "value) VALUES (" +
         std::to_string(layer.value) + "," + std::to_string(p.idx) + "," +
         std::to_string(p.file_idx) + "," + sql_number(p.lat) + "," + sql_number(p.lon) + "," +
         ts + "," + sql_number(p.altitude) + "," + sql_number(p.alt_ttf) + "," +
         sql_number(p.value) + ")");
    exec("INSERT INTO sensor_rtree VALUES (" +
         std::to_string(rtree_entry_id(layer, static_cast<std::uint64_t>(p.idx))) + "," +
         sql_number(p.lat) + "," + sql_number(p.lat) + "," + sql_number(p.lon) + "," +
         sql_number(p.lon) + ")");
  }

  static constexpr LayerBbox kWorld{-90.0, 90.0, -180.0, 180.0};
};

}  // namespace korv::testing
