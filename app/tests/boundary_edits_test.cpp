// Boundary features: the ring check and its WKB, then the five commands
// through the bus on drawn and imported features, among them features of
// several polygons, whose other parts a reshape keeps.

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "app/commands/layers/boundaries.hpp"
#include "app/tests/shape_edit_testing.hpp"
#include "core/json.hpp"

namespace korv::testing {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A unit square with its lower left corner at (x, y), counterclockwise and closed: five vertices,
// the last repeating the first.
std::vector<Vertex> square(double x, double y) {
  return {{x, y}, {x + 1, y}, {x + 1, y + 1}, {x, y + 1}, {x, y}};
}

TEST(BoundaryRingsToWkb, StoresRingsAsGivenAndRefusesTheOuterRing) {
  struct Case {
    const char* name;
    VertexRings rings;
    std::string refusal;  // empty: stored
  };
  // The count is checked before the coordinates: three vertices with a NaN among them are refused
  // for the count, and the NaN is reported once there are four. Closure is not required, and holes
  // may be too short, far outside or non-finite.
  const Case cases[] = {
      {"no ring", {}, "boundary feature must have at least one ring"},
      {"outer ring of none", {{}}, "outer ring needs ≥4 points (got 0)"},
      {"outer ring of three", {{{0, 0}, {1, 0}, {0, 0}}}, "outer ring needs ≥4 points (got 3)"},
      {"count before finiteness",
       {{{0, 0}, {kNaN, 0}, {0, 0}}},
       "outer ring needs ≥4 points (got 3)"},
      {"non-finite outer vertex",
       {{{0, 0}, {1, 0}, {1, kNaN}, {0, 0}}},
       "non-finite coordinate (1, NaN)"},
      {"open outer ring", {{{0, 0}, {1, 0}, {1, 1}, {0, 1}}}, ""},
      {"closed outer ring", {square(0, 0)}, ""},
      {"holes unchecked", {square(0, 0), {{50, 50}, {60, 70}}, {{kNaN, -80}, {0.5, 0.5}}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto feature = boundary_rings_to_wkb(std::nullopt, c.rings);
    if (!c.refusal.empty()) {
      ASSERT_FALSE(feature);
      EXPECT_EQ(feature.error().display(), "internal: " + c.refusal);
      continue;
    }
    ASSERT_TRUE(feature) << feature.error().display();
    PolygonRings expected;
    for (const auto& ring : c.rings) expected.push_back(ring_of(ring));
    // Compared as encoded bytes, which also works for the hole with a NaN, where comparing the
    // numbers would fail because NaN never equals itself.
    EXPECT_EQ(feature->geom_wkb, encode_wkb_polygon(expected)) << "one Polygon, rings unchanged";
    // Byte 0 of WKB is the byte order and the type code starts at byte 1. In little-endian form
    // its low byte comes first, and 3 is Polygon.
    EXPECT_EQ(std::to_integer<int>(feature->geom_wkb[1]), 3);
    // Only the outer ring spans the box.
    EXPECT_EQ((std::vector<double>{feature->min_lon, feature->max_lon, feature->min_lat,
                                   feature->max_lat}),
              (std::vector<double>{0, 1, 0, 1}));
    EXPECT_EQ(feature->name, std::nullopt);
  }
  auto open = boundary_rings_to_wkb(std::nullopt, VertexRings{{{0, 0}, {1, 0}, {1, 1}, {0, 1}}});
  ASSERT_TRUE(open);
  // 9 bytes for byte order, type and ring count, 4 for the point count, then four points of two
  // doubles: 9 + 4 + 64 = 77. A closing vertex added on the way would make it 93.
  EXPECT_EQ(open->geom_wkb.size(), 9u + 4 + 4 * 16) << "stored open, vertex for vertex";
  // An empty name is kept as an empty string and stays distinct from no name.
  EXPECT_EQ(boundary_rings_to_wkb(std::string(), VertexRings{square(0, 0)})->name,
            std::optional<std::string>(""));
}

// Reads features back in two ways: geometry_of through the bus as the front end would, stored_wkb
// straight from the project store. Both throw on failure, since they return values and so cannot
// use ASSERT; GoogleTest reports the exception as a failed test.
class BoundaryCommandsTest : public ShapeEditTest {
 protected:
  // The GeoJSON geometry of feature `idx`, as a value.
  json::Value geometry_of(LayerId layer, std::uint32_t idx) {
    auto reply = json::parse(call("layer_boundaries_geojson", layer));
    if (!reply || !(*reply)["ok"].get<bool>())
      throw std::runtime_error("boundaries GeoJSON failed");
    // The reply's value is a string that itself holds JSON, hence the second parse.
    auto collection = json::parse((*reply)["value"].get<std::string>());
    for (const auto& feature : (*collection)["features"]) {
      // Found by id rather than by place in the array, so the lookup does not depend on the
      // features being numbered without gaps.
      if (feature["id"].get<std::uint32_t>() == idx) return feature["geometry"];
    }
    throw std::runtime_error("no feature " + std::to_string(idx));
  }

  std::vector<std::byte> stored_wkb(LayerId layer, std::uint32_t idx) {
    return with_store([&](ProjectStore& store) {
      auto read = store.read_boundary_geometry(layer, idx);
      if (!read) throw std::runtime_error(read.error().display());
      return std::move(*read);
    });
  }
};

TEST_F(BoundaryCommandsTest, ADrawnFeatureGoesIntoTheDrawnFile) {
  const LayerId drawn = layer("drawn", LayerKind::Boundaries);
  EXPECT_EQ(call("layer_boundaries_indexed", drawn), ok_reply("[]"));
  // Three corners plus the closing vertex are the fewest points an outer ring may have. The reply
  // is the new feature's index, counted from 0.
  EXPECT_EQ(call("boundary_add", drawn, R"(,"rings":[[[0,0],[1,0],[1,1],[0,0]]])"), ok_reply("0"));
  EXPECT_EQ(call("layer_bbox", drawn),
            ok_reply(R"({"minLat":0.0,"maxLat":1.0,"minLon":0.0,"maxLon":1.0})"));
  EXPECT_EQ(call("boundary_add", drawn, R"(,"name":"B","rings":[[[2,0],[3,0],[3,1],[2,0]]])"),
            ok_reply("1"));
  EXPECT_EQ(
      call("layer_boundaries_indexed", drawn),
      ok_reply(R"([{"idx":0,"name":null,"rings":[[[0.0,0.0],[1.0,0.0],[1.0,1.0],[0.0,0.0]]]},)"
               R"({"idx":1,"name":"B","rings":[[[2.0,0.0],[3.0,0.0],[3.0,1.0],[2.0,0.0]]]}])"));
  // Compared as text, so the order of the keys counts too: they are alphabetical at each level.
  EXPECT_EQ(
      call("layer_boundaries_geojson", drawn),
      text_value_reply(
          R"({"features":[{"geometry":{"coordinates":[[[0.0,0.0],[1.0,0.0],[1.0,1.0],[0.0,0.0]]],)"
          R"("type":"Polygon"},"id":0,"properties":{"name":null},"type":"Feature"},)"
          R"({"geometry":{"coordinates":[[[2.0,0.0],[3.0,0.0],[3.0,1.0],[2.0,0.0]]],)"
          R"("type":"Polygon"},"id":1,"properties":{"name":"B"},"type":"Feature"}],)"
          R"("type":"FeatureCollection"})"));
  // Both features share one file, hence a rowCount of 2. The raw string needs the delimiter j
  // because the text holds "(drawn)" followed by a quote, which would end a plain R"(...)" early.
  EXPECT_EQ(files_reply(drawn),
            ok_reply(R"j([{"fileIdx":1,"sourcePath":"(drawn)","displayName":"Drawn features",)j"
                     R"("templateId":null,"rowCount":2,"ingestTsMs":T}])"));
}

TEST_F(BoundaryCommandsTest, ImportedFeaturesAreListedReshapedAndDeleted) {
  const LayerId site = layer("site", LayerKind::Boundaries);
  const std::string l = id_text(site);
  const PolygonRings field = {ring_of(square(0, 0)), {{0.25, 0.25}, {0.5, 0.25}, {0.25, 0.5}}};
  const PolygonRings pair_first = {ring_of(square(10, 10))};
  const PolygonRings pair_second = {ring_of(square(-50, -30)), {{-49.5, -29.5}, {-49.25, -29.5}}};
  // One feature of each shape, at idx 0 to 3: a polygon with a hole, two polygons, no polygon at
  // all, and a single plain polygon.
  write_boundaries(site,
                   {boundary_of({field}, "Field"), boundary_of({pair_first, pair_second}, "Pair"),
                    boundary_of({}, std::nullopt), boundary_of({{ring_of(square(5, 5))}}, "One")});
  // Taken before the first edit, to compare with the listing after the reshapes.
  const std::string files_before = files_reply(site);

  // The listing carries the first polygon's rings: Field shows its hole, Pair shows nothing of its
  // second polygon at (-50, -30), and the feature without polygons has an empty list.
  EXPECT_EQ(
      call("layer_boundaries_indexed", site),
      ok_reply(R"([{"idx":0,"name":"Field","rings":[[[0.0,0.0],[1.0,0.0],[1.0,1.0],[0.0,1.0],)"
               R"([0.0,0.0]],[[0.25,0.25],[0.5,0.25],[0.25,0.5]]]},)"
               R"({"idx":1,"name":"Pair","rings":[[[10.0,10.0],[11.0,10.0],[11.0,11.0],)"
               R"([10.0,11.0],[10.0,10.0]]]},)"
               R"({"idx":2,"name":null,"rings":[]},)"
               R"({"idx":3,"name":"One","rings":[[[5.0,5.0],[6.0,5.0],[6.0,6.0],[5.0,6.0],)"
               R"([5.0,5.0]]]}])"));

  // The editor sends the first polygon's rings: the second stays as it was.
  EXPECT_EQ(call("boundary_update", site,
                 R"(,"idx":1,"name":"Pair","rings":[[[100,40],[101,40],[101,41],[100,40]]])"),
            kNull);
  // Compared as parsed values, so key order does not matter here. The second polygon must come
  // through with its two-point hole untouched.
  EXPECT_EQ(
      geometry_of(site, 1),
      *json::parse(R"({"type":"MultiPolygon","coordinates":[)"
                   R"([[[100.0,40.0],[101.0,40.0],[101.0,41.0],[100.0,40.0]]],)"
                   R"([[[-50.0,-30.0],[-49.0,-30.0],[-49.0,-29.0],[-50.0,-29.0],[-50.0,-30.0]],)"
                   R"([[-49.5,-29.5],[-49.25,-29.5]]]]})"));
  // Type code 6 is MultiPolygon: the reshape must not turn the feature into a Polygon.
  EXPECT_EQ(std::to_integer<int>(stored_wkb(site, 1)[1]), 6);
  // The box mixes both parts of Pair: the minimums -30 and -50 come from the kept polygon, the
  // maximums 41 and 101 from the new one. The other features lie in between.
  EXPECT_EQ(call("layer_bbox", site),
            ok_reply(R"({"minLat":-30.0,"maxLat":41.0,"minLon":-50.0,"maxLon":101.0})"));

  // Anything but a feature of several polygons becomes the Polygon of the
  // given rings; no name clears the name.
  const VertexRings replacement = {{{7, 7}, {8, 7}, {8, 8}, {7, 7}}};
  // idx 0 loses its hole as well as its name, and idx 2, which had no polygon, gains one.
  for (std::uint32_t idx : {0u, 2u, 3u}) {
    SCOPED_TRACE(idx);
    EXPECT_EQ(call("boundary_update", site,
                   R"(,"idx":)" + std::to_string(idx) + R"(,"rings":[[[7,7],[8,7],[8,8],[7,7]]])"),
              kNull);
    EXPECT_EQ(stored_wkb(site, idx),
              encode_wkb_polygon(std::vector<Ring>{ring_of(replacement[0])}));
  }
  // Pair still has its name because its update sent the name again; the other three updates left
  // it out.
  EXPECT_EQ(
      call("layer_boundaries_indexed", site),
      ok_reply(R"([{"idx":0,"name":null,"rings":[[[7.0,7.0],[8.0,7.0],[8.0,8.0],[7.0,7.0]]]},)"
               R"({"idx":1,"name":"Pair","rings":[[[100.0,40.0],[101.0,40.0],[101.0,41.0],)"
               R"([100.0,40.0]]]},)"
               R"({"idx":2,"name":null,"rings":[[[7.0,7.0],[8.0,7.0],[8.0,8.0],[7.0,7.0]]]},)"
               R"({"idx":3,"name":null,"rings":[[[7.0,7.0],[8.0,7.0],[8.0,8.0],[7.0,7.0]]]}])"));
  EXPECT_EQ(files_reply(site), files_before) << "imported features stay in their file";

  // An unknown index is an error and does not add a feature; the message names the layer id and
  // the index.
  EXPECT_EQ(call("boundary_update", site, R"(,"idx":9,"rings":[[[7,7],[8,7],[8,8],[7,7]]])"),
            error_reply("Core", "core: invalid input: boundary feature (" + l + ", 9) not found"));

  // Deleting an imported feature lowers its file's count.
  EXPECT_EQ(call("boundary_delete", site, R"(,"idx":1)"), kNull);
  const std::string three_left =
      ok_reply(R"([{"fileIdx":1,"sourcePath":"site.kml","displayName":"site.kml",)"
               R"("templateId":null,"rowCount":3,"ingestTsMs":T}])");
  EXPECT_EQ(files_reply(site), three_left);
  // Deleting the same index again must fail and leave the count at 3, which the next check
  // confirms.
  EXPECT_EQ(call("boundary_delete", site, R"(,"idx":1)"),
            error_reply("Core", "core: invalid input: boundary feature (" + l + ", 1) not found"));
  EXPECT_EQ(files_reply(site), three_left);
  // The comma after the 1 keeps the search from matching indexes such as 10.
  EXPECT_EQ(call("layer_boundaries_indexed", site).find(R"("idx":1,)"), std::string::npos);
}

}  // namespace
}  // namespace korv::testing
