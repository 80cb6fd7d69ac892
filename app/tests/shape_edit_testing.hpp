#pragma once

// The fixture of the plume and boundary edit tests: shape layers written
// through the store, the derived results a flow-rate run leaves on a plume,
// raw SQL beside the store, and the stored state of a layer as one text for
// before-and-after comparisons.

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "app/tests/layer_edit_testing.hpp"
#include "ingest/wkb/wkb.hpp"
#include "storage/boundaries.hpp"
#include "storage/ingest_sink.hpp"
#include "storage/plumes.hpp"
#include "storage/tests/store_testing.hpp"

namespace korv::testing {

class ShapeEditTest : public LayerEditTest {
 protected:
  std::string call(const std::string& command, LayerId layer, const std::string& more = "") {
    return invoke(command, R"({"layerId":)" + id_text(layer) + more + "}");
  }

  void exec(const std::string& sql) {
    with_store([&](ProjectStore& store) {
      auto locked = store.lock_connection();
      ASSERT_TRUE(locked);
      raw_execute(locked->connection(), sql);
    });
  }

  std::string sql_rows(const std::string& sql) {
    return with_store([&](ProjectStore& store) {
      auto locked = store.lock_connection();
      if (!locked) throw std::runtime_error("lock_connection failed");
      return query_rows(locked->connection(), sql);
    });
  }

  // Everything an edit of the layer could change: its shapes, their entries,
  // planes and files.
  std::string stored(LayerId layer) {
    const std::string l = id_text(layer);
    const std::string lo = std::to_string(layer.value << 32);
    const std::string hi = std::to_string((layer.value + 1) << 32);
    return sql_rows(
               "SELECT idx, file_idx, name, hex(geom_wkb), flow_rate_kg_per_hour, "
               "flow_rate_mean_kg_per_hour, flow_rate_min_kg_per_hour, "
               "flow_rate_max_kg_per_hour, flow_rate_spread_pct FROM plume WHERE layer_id = " +
               l + " ORDER BY idx") +
           sql_rows(
               "SELECT plume_idx, seq, q_kg_per_hour, hex(geom_wkb) FROM plume_plane WHERE "
               "layer_id = " +
               l + " ORDER BY 1, 2") +
           sql_rows(
               "SELECT idx, file_idx, name, hex(geom_wkb) FROM boundary_feature WHERE "
               "layer_id = " +
               l + " ORDER BY idx") +
           sql_rows("SELECT * FROM plume_rtree WHERE id >= " + lo + " AND id < " + hi +
                    " ORDER BY id") +
           sql_rows("SELECT * FROM boundary_rtree WHERE id >= " + lo + " AND id < " + hi +
                    " ORDER BY id") +
           sql_rows("SELECT * FROM source_file WHERE layer_id = " + l + " ORDER BY file_idx");
  }

  // One import file of `features`, as the KML import writes it.
  void write_boundaries(LayerId layer, const std::vector<BoundaryFeature>& features) {
    with_store([&](ProjectStore& store) {
      auto write = SourceFileWrite::begin(
          store, NewSourceFile{"site.kml", "site.kml", layer, {}, {}}, LayerKind::Boundaries);
      if (!write) throw std::runtime_error("begin: " + write.error().display());
      for (const BoundaryFeature& feature : features) {
        if (auto pushed = write->sink().push_row(feature); !pushed) {
          throw std::runtime_error("push: " + pushed.error().display());
        }
      }
      if (auto done = std::move(*write).commit(); !done) {
        throw std::runtime_error("commit: " + done.error().display());
      }
    });
  }

  // Five rates and `planes` chords on shape `idx`, as the flow-rate run
  // leaves them.
  void set_derived(LayerId layer, std::uint32_t idx, int planes) {
    with_store([&](ProjectStore& store) {
      ASSERT_TRUE(store.set_plume_flow_rate(layer, idx, kRates));
      std::vector<PlumePlaneRecord> chords;
      for (int seq = 0; seq < planes; ++seq) {
        const std::vector<RingPoint> chord = {{seq * 1.0, 0.0}, {seq * 1.0, 1.0}};
        chords.push_back({idx, 0.5 + seq, seq % 2 == 0, encode_wkb_line_string(chord)});
      }
      ASSERT_TRUE(store.replace_plume_planes(layer, idx, chords));
    });
  }

  // A view's text as the bus answers it: one JSON string.
  static std::string text_value_reply(std::string_view text) {
    std::string quoted;
    json::append_string(quoted, text);
    return ok_reply(quoted);
  }

  // A BLOB literal's digits for raw SQL.
  static std::string hex_of(std::span<const std::byte> bytes) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    for (std::byte b : bytes) {
      out += kDigits[std::to_integer<int>(b) >> 4];
      out += kDigits[std::to_integer<int>(b) & 15];
    }
    return out;
  }

  static constexpr PlumeFlowRate kRates{12.5, 13.0, 10.25, 15.75, 8.5};
  static constexpr const char* kRatesJson =
      R"("flowRateKgPerHour":12.5,"flowRateMeanKgPerHour":13.0,"flowRateMinKgPerHour":10.25,)"
      R"("flowRateMaxKgPerHour":15.75,"flowRateSpreadPct":8.5)";
  static constexpr const char* kNoRatesJson =
      R"("flowRateKgPerHour":null,"flowRateMeanKgPerHour":null,"flowRateMinKgPerHour":null,)"
      R"("flowRateMaxKgPerHour":null,"flowRateSpreadPct":null)";
};

// A feature of the given polygons as stored: one alone is a Polygon, any
// other number a MultiPolygon; the box covers the outer rings.
inline BoundaryFeature boundary_of(const std::vector<PolygonRings>& polygons,
                                   std::optional<std::string> name) {
  BoundaryFeature feature;
  feature.name = std::move(name);
  feature.geom_wkb = polygons.size() == 1 ? encode_wkb_polygon(polygons.front())
                                          : encode_wkb_multipolygon(polygons);
  feature.min_lat = feature.min_lon = 1e9;
  feature.max_lat = feature.max_lon = -1e9;
  for (const PolygonRings& polygon : polygons) {
    for (const RingPoint& point : polygon.front()) {
      feature.min_lon = std::min(feature.min_lon, point.x);
      feature.max_lon = std::max(feature.max_lon, point.x);
      feature.min_lat = std::min(feature.min_lat, point.y);
      feature.max_lat = std::max(feature.max_lat, point.y);
    }
  }
  if (polygons.empty()) feature.min_lat = feature.max_lat = feature.min_lon = feature.max_lon = 0;
  return feature;
}

}  // namespace korv::testing
