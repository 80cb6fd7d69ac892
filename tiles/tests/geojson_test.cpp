/*
 * Checks the GeoJSON writers for sensor points, wind samples, boundaries, plumes and flux planes
 * against exact text. Small builders make records with fixed defaults, so a case states only what
 * it varies. The tests cover number and null formatting, key order, the polygon shapes read from
 * WKB bytes, and the error given for damaged geometry. Expected texts are compared byte for byte,
 * so a change in key order, spacing or float form fails them.
 */
#include "tiles/geojson.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/tests/sensor_point_testing.hpp"
#include "ingest/wkb/wkb.hpp"

namespace korv {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// The keys ascend here too, so "features" comes before "type".
constexpr char kEmpty[] = R"({"features":[],"type":"FeatureCollection"})";

SensorColumns sensor_rows(std::vector<std::array<double, 3>> lon_lat_value) {
  SensorColumns columns;
  for (auto [lon, lat, value] : lon_lat_value)
    columns.push(testing::sensor_point(lat, lon, value, 100.0), 1);
  return columns;
}

// Height, time and rose are left unset, which the writer must show as null.
WindSampleRecord wind(double speed, double direction) {
  WindSampleRecord sample;
  sample.lon = 8.5;
  sample.lat = 50.25;
  sample.speed_ms = speed;
  sample.direction_deg = direction;
  return sample;
}

// Four sectors with two speed bins each; the counts add up to the total of 7. The percentages are
// free test numbers, not derived from the counts, and the NaN among them has to come out as null.
WindRose rose_with_nan() {
  return WindRose{.sectors = 4,
                  .speed_bin_edges = {0.0, 2.5},
                  .counts = {{1, 2}, {0, 0}, {3, 0}, {0, 1}},
                  .sector_pct = {42.5, kNaN, 0.0, 1.0},
                  .total = 7};
}

// A closed ring with three distinct corners, the first repeated at the end. `x0` shifts it along
// x, so that two rings of one polygon can differ.
Ring square(double x0 = 0.0) {
  return {{x0, 0}, {x0 + 1, 0}, {x0 + 1, 1}, {x0, 0}};
}

std::vector<std::byte> polygon_wkb(std::vector<Ring> rings) { return encode_wkb_polygon(rings); }

// The default geometry is valid, so a case about names or ids need not supply one.
BoundaryRecord boundary(std::uint32_t idx, std::optional<std::string> name,
                        std::vector<std::byte> wkb = polygon_wkb({square()})) {
  BoundaryRecord record;
  record.idx = idx;
  record.feature.name = std::move(name);
  record.feature.geom_wkb = std::move(wkb);
  return record;
}

PlumeRecord plume(std::uint32_t idx, std::vector<std::byte> wkb = polygon_wkb({square()})) {
  PlumeRecord record;
  record.idx = idx;
  record.row.geom_wkb = std::move(wkb);
  return record;
}

// The default line runs from (1,2) to (3,4). A case can pass other bytes to provoke a geometry
// error.
PlumePlaneRecord plane(std::uint32_t plume_idx, double q, bool with_signal,
                       std::vector<std::byte> wkb = encode_wkb_line_string(Ring{{1, 2}, {3, 4}})) {
  return PlumePlaneRecord{plume_idx, q, with_signal, std::move(wkb)};
}

// A failure becomes text starting with "error: ", so it fails the comparison and shows its message
// instead of ending the test on a missing value.
std::string ok(std::expected<std::string, TileError> text) {
  return text ? *text : "error: " + text.error().display();
}

// `write` is a function so that the writer runs inside the loop, under the trace that names its
// case.
struct WriterCase {
  const char* name;
  std::function<std::string()> write;
  std::string expected;  // the whole text, or a part of it when `part` is set
  bool part = false;
};

TEST(GeoJsonWriters, GoldenTexts) {
  WindSampleRecord tall = wind(3.5, 270);
  // Large and tiny heights force the exponent form: 1e16 is written as 1e+16, with a plus sign,
  // and 2.5e-7 without a padded exponent.
  tall.height_m = 1e16;
  WindSampleRecord low = wind(3.5, 270);
  low.height_m = 2.5e-7;
  low.ts_ms = 1700000000123;
  WindSampleRecord with_rose = wind(1, 2);
  with_rose.rose = rose_with_nan();
  // The rates are all different, so a writer that swapped two of them would fail. The spread is
  // NaN and must be written as null, like a missing rate.
  PlumeRecord rated = plume(4);
  rated.row.name = "P";
  rated.row.flow_rate_kg_per_hour = 1.5;
  rated.row.flow_rate_max_kg_per_hour = 3.0;
  rated.row.flow_rate_mean_kg_per_hour = 2.0;
  rated.row.flow_rate_min_kg_per_hour = 0.5;
  rated.row.flow_rate_spread_pct = kNaN;
  // The sensor value 0.1 is expected as 0.10000000149011612, the nearest 32-bit float widened to a
  // double, while 8.5 and 50.25 are exact in binary and stay short. Whole numbers keep a decimal
  // point, as in 270.0, but ids, counts and times are plain integers. The rose is a string holding
  // JSON, hence the escaped quotes. Cases marked as a part pin only the piece they are about.
  const std::vector<WriterCase> cases = {
      {"sensor row", [] { return sensor_points_geojson(sensor_rows({{8.5, 50.25, 0.1}}), ColorAttribute::Value); },
       R"({"features":[{"geometry":{"coordinates":[8.5,50.25],"type":"Point"},"properties":{"lat":50.25,"lon":8.5,"value":0.10000000149011612},"type":"Feature"}],"type":"FeatureCollection"})"},
      {"sensor NaN value",
       [] { return sensor_points_geojson(sensor_rows({{8.5, 50.25, kNaN}}), ColorAttribute::Value); },
       R"("coordinates":[8.5,50.25],"type":"Point"},"properties":{"lat":50.25,"lon":8.5,"value":null})", true},
      {"sensor NaN lon",
       [] { return sensor_points_geojson(sensor_rows({{kNaN, 50.25, 1}}), ColorAttribute::Value); },
       R"("coordinates":[null,50.25])", true},
      {"sensor altitude column",
       [] { return sensor_points_geojson(sensor_rows({{1, 2, 3}}), ColorAttribute::Altitude); },
       R"("value":100.0})", true},
      {"sensor rows in order",
       [] { return sensor_points_geojson(sensor_rows({{1, 2, 3}, {4, 5, 6}}), ColorAttribute::Value); },
       R"("value":3.0},"type":"Feature"},{"geometry":{"coordinates":[4.0,5.0])", true},
      {"wind without height, time, rose",
       [] {
         std::vector<WindSampleRecord> samples{wind(3.5, 270)};
         return wind_geojson(samples);
       },
       R"({"features":[{"geometry":{"coordinates":[8.5,50.25],"type":"Point"},"properties":{"direction_deg":270.0,"height_m":null,"rose":null,"speed_ms":3.5,"ts_ms":null},"type":"Feature"}],"type":"FeatureCollection"})"},
      {"wind height 1e16", [&] { return wind_geojson(std::vector{tall}); }, R"("height_m":1e+16,)", true},
      {"wind height 2.5e-7 and a time", [&] { return wind_geojson(std::vector{low}); },
       R"("height_m":2.5e-7,"rose":null,"speed_ms":3.5,"ts_ms":1700000000123})", true},
      {"wind rose as a string", [&] { return wind_geojson(std::vector{with_rose}); },
       R"("rose":"{\"sectors\":4,\"speed_bin_edges\":[0.0,2.5],\"counts\":[[1,2],[0,0],[3,0],[0,1]],\"sector_pct\":[42.5,null,0.0,1.0],\"total\":7}")",
       true},
      {"boundary with a quoted name", [] { return ok(boundaries_geojson(std::vector{boundary(7, "A \"q\"")})); },
       R"("id":7,"properties":{"name":"A \"q\""},"type":"Feature"})", true},
      {"boundary without a name", [] { return ok(boundaries_geojson(std::vector{boundary(0, std::nullopt)})); },
       R"("id":0,"properties":{"name":null})", true},
      {"plume without name or rates", [] { return ok(plumes_geojson(std::vector{plume(3)})); },
       R"("id":3,"properties":{"flowRate":null,"flowRateMax":null,"flowRateMean":null,"flowRateMin":null,"flowRateSpreadPct":null,"idx":3,"name":null},"type":"Feature"})",
       true},
      {"plume with rates", [&] { return ok(plumes_geojson(std::vector{rated})); },
       R"("properties":{"flowRate":1.5,"flowRateMax":3.0,"flowRateMean":2.0,"flowRateMin":0.5,"flowRateSpreadPct":null,"idx":4,"name":"P"})",
       true},
      {"flux plane", [] { return ok(flux_planes_geojson(std::vector{plane(2, 1.5, true)})); },
       R"({"features":[{"geometry":{"coordinates":[[1.0,2.0],[3.0,4.0]],"type":"LineString"},"properties":{"plumeIdx":2,"value":1.5,"withSignal":true},"type":"Feature"}],"type":"FeatureCollection"})"},
      {"flux plane NaN value, no signal", [] { return ok(flux_planes_geojson(std::vector{plane(0, kNaN, false)})); },
       R"({"plumeIdx":0,"value":null,"withSignal":false})", true},
      {"empty wind", [] { return wind_geojson({}); }, kEmpty},
      {"empty plumes", [] { return ok(plumes_geojson({})); }, kEmpty},
      {"empty flux planes", [] { return ok(flux_planes_geojson({})); }, kEmpty},
      {"empty boundaries", [] { return ok(boundaries_geojson({})); }, kEmpty},
      {"empty sensor points", [] { return sensor_points_geojson(SensorColumns{}, ColorAttribute::AltTtf); }, kEmpty},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = c.write();
    if (c.part) {
      // The full text is printed on failure, since a failed search alone would not show what was
      // written instead.
      EXPECT_NE(text.find(c.expected), std::string::npos) << text;
    } else {
      EXPECT_EQ(text, c.expected);
    }
  }
}

// Every object's keys ascend in byte order, checked on the parsed text.
void expect_sorted_keys(const nlohmann::ordered_json& value, const std::string& path) {
  // ordered_json keeps the members in the order of the text. The plain json type sorts them while
  // parsing, and this check could then never fail.
  if (value.is_object()) {
    std::string previous;
    bool first = true;
    for (const auto& [key, member] : value.items()) {
      if (!first) {
        // The first key has no predecessor, so it is not compared with the empty string.
        EXPECT_LT(previous, key) << "at " << path;
      }
      previous = key;
      first = false;
      // The path grows with each key or index, so a failure tells where in the document the order
      // broke.
      expect_sorted_keys(member, path + "/" + key);
    }
  } else if (value.is_array()) {
    for (std::size_t i = 0; i < value.size(); ++i) expect_sorted_keys(value[i], path + "/" + std::to_string(i));
  }
}

// The rose escapes the recursive check because it is a string to the parser. Its own order,
// sectors first and total last, is checked separately.
TEST(GeoJsonWriters, KeysAscendAtEveryLevelButTheRoseKeepsFieldOrder) {
  WindSampleRecord sample = wind(1, 2);
  sample.rose = rose_with_nan();
  sample.height_m = 3;
  // Two rings give the walk nested coordinate arrays to descend through.
  PlumeRecord named = plume(1, polygon_wkb({square(), square(5)}));
  named.row.name = "n";
  named.row.flow_rate_kg_per_hour = 1;
  const std::vector<std::string> texts = {
      wind_geojson(std::vector{sample}),
      ok(plumes_geojson(std::vector{named})),
      ok(flux_planes_geojson(std::vector{plane(1, 2, true)})),
      ok(boundaries_geojson(std::vector{boundary(2, "b")})),
      sensor_points_geojson(sensor_rows({{1, 2, 3}}), ColorAttribute::Value),
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    auto parsed = nlohmann::ordered_json::parse(text);
    expect_sorted_keys(parsed, "");
    // A collection without features would pass the key check with little to look at, so one
    // feature is required.
    ASSERT_EQ(parsed["features"].size(), 1u);
  }
  // Parsed twice: once for the collection, then once more for the text inside the rose property.
  // The wind text must stay first in `texts` for the index 0 to hold.
  auto rose = nlohmann::ordered_json::parse(
      nlohmann::ordered_json::parse(texts[0])["features"][0]["properties"]["rose"].get<std::string>());
  std::vector<std::string> keys;
  for (const auto& [key, member] : rose.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"sectors", "speed_bin_edges", "counts", "sector_pct", "total"}));
}

// Feeds the same WKB to the boundary and the plume writer and expects the same geometry text from
// both.
TEST(GeoJsonWriters, PolygonShapesFromWkb) {
  const Ring triangle = {{0, 0}, {1, 0}, {0.5, 1}, {0, 0}};
  const Ring hole = {{0.25, 0.25}, {0.5, 0.25}, {0.25, 0.25}};
  const std::string triangle_text = "[[0.0,0.0],[1.0,0.0],[0.5,1.0],[0.0,0.0]]";
  const std::string hole_text = "[[0.25,0.25],[0.5,0.25],[0.25,0.25]]";
  // Joins polygons into one multipolygon and overwrites the type each member declares. The default
  // 3 is the polygon type, so it changes nothing.
  auto multi = [&](std::vector<KmlPolygon> polygons, std::uint32_t member_type = 3) {
    std::vector<std::byte> bytes;
    append_wkb_multipolygon_header(bytes, static_cast<std::uint32_t>(polygons.size()));
    for (const auto& polygon : polygons) {
      std::size_t start = bytes.size();
      kml_polygon_to_wkb(bytes, polygon);
      // A WKB geometry starts with one byte for the byte order, then a four-byte type. In
      // little-endian form the byte after the start is the low byte of that type.
      bytes[start + 1] = static_cast<std::byte>(member_type);
    }
    return bytes;
  };
  // Fills only the outer ring and gives its points no altitude.
  auto kml = [](const Ring& ring) {
    KmlPolygon polygon;
    for (auto p : ring) polygon.outer.push_back({p.x, p.y, std::nullopt});
    return polygon;
  };
  // One extra byte after a complete polygon; the writers must ignore it.
  std::vector<std::byte> trailing = polygon_wkb({triangle});
  trailing.push_back(std::byte{0x42});
  struct Case {
    const char* name;
    std::vector<std::byte> wkb;
    std::string geometry;
  };
  // A multipolygon with one member is written as a plain Polygon, while one with no members stays
  // a MultiPolygon with empty coordinates. Members declaring type 1 are still read as polygons, so
  // their text equals that of the normal pair.
  const std::vector<Case> cases = {
      {"polygon with a hole", polygon_wkb({triangle, hole}),
       R"({"coordinates":[)" + triangle_text + "," + hole_text + R"(],"type":"Polygon"})"},
      {"multipolygon of one", multi({kml(triangle)}),
       R"({"coordinates":[)" + triangle_text + R"(],"type":"Polygon"})"},
      {"multipolygon of none", multi({}), R"({"coordinates":[],"type":"MultiPolygon"})"},
      {"multipolygon of two", multi({kml(triangle), kml(triangle)}),
       R"({"coordinates":[[)" + triangle_text + "],[" + triangle_text + R"(]],"type":"MultiPolygon"})"},
      {"members declaring type 1", multi({kml(triangle), kml(triangle)}, 1),
       R"({"coordinates":[[)" + triangle_text + "],[" + triangle_text + R"(]],"type":"MultiPolygon"})"},
      {"trailing bytes", trailing, R"({"coordinates":[)" + triangle_text + R"(],"type":"Polygon"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The id follows the geometry directly in both outputs, so one expected piece serves both
    // writers and also ties the geometry to its record.
    const std::string expected_feature = R"({"geometry":)" + c.geometry + R"(,"id":5,)";
    auto boundaries = boundaries_geojson(std::vector{boundary(5, "b", c.wkb)});
    ASSERT_TRUE(boundaries) << boundaries.error().display();
    EXPECT_NE(boundaries->find(expected_feature), std::string::npos) << *boundaries;
    auto plumes = plumes_geojson(std::vector{plume(5, c.wkb)});
    ASSERT_TRUE(plumes);
    EXPECT_NE(plumes->find(expected_feature), std::string::npos) << *plumes;
  }
}

// One damaged record must fail the call even when a good one comes before it, and the message must
// say which record it was.
TEST(GeoJsonWriters, DamagedGeometryFailsTheWholeCallNamingTheRecord) {
  // Byte order 1 means little-endian; the four-byte type then breaks off after two bytes.
  const std::vector<std::byte> truncated = {std::byte{1}, std::byte{3}, std::byte{0}};
  // Byte order 0 means big-endian, and the type 3 is complete in that order, so the refusal is due
  // to the byte order and not to the length.
  const std::vector<std::byte> big_endian = {std::byte{0}, std::byte{0}, std::byte{0},
                                             std::byte{0}, std::byte{3}};
  // A polygon without rings. It serves unchanged as the wrong geometry for a plane, and its copy
  // below is relabelled as type 1.
  const std::vector<std::byte> point = polygon_wkb({});
  std::vector<std::byte> as_point = point;
  as_point[1] = std::byte{1};
  struct Case {
    const char* name;
    std::expected<std::string, TileError> result;
    const char* message;
  };
  // Boundaries and plumes are named by their idx: the bad boundary is second in its list but
  // reported as 12. Planes are named by list position, so the second one is plane 1 although its
  // plume_idx is 7.
  const std::vector<Case> cases = {
      {"boundary 12 after a good one",
       boundaries_geojson(std::vector{boundary(3, "ok"), boundary(12, "bad", truncated)}),
       "invalid boundary geometry: feature 12: truncated WKB"},
      {"boundary big-endian", boundaries_geojson(std::vector{boundary(0, "x", big_endian)}),
       "invalid boundary geometry: feature 0: only little-endian WKB is supported"},
      {"plume as a point", plumes_geojson(std::vector{plume(9, as_point)}),
       "invalid boundary geometry: feature 9: unsupported WKB type"},
      {"plane at position 1 is a polygon",
       flux_planes_geojson(std::vector{plane(7, 1, true), plane(7, 1, true, point)}),
       "invalid boundary geometry: plane 1: expected LineString WKB (type 2)"},
      {"plane truncated", flux_planes_geojson(std::vector{plane(0, 1, true, truncated)}),
       "invalid boundary geometry: plane 0: truncated WKB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Stops here on an unexpected success, because error() may only be read when there is no
    // value.
    ASSERT_FALSE(c.result);
    // Plumes and planes report the same error kind as boundaries; only the message tells them
    // apart.
    EXPECT_TRUE(c.result.error().is<TileError::InvalidBoundaryGeometry>());
    EXPECT_EQ(c.result.error().display(), c.message);
  }
}

}  // namespace
}  // namespace korv
