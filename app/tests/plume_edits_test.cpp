// Plume shapes: the outline check and its WKB, then the seven commands
// through the bus on one plumes layer, with flow rates and flux planes set
// as the flow-rate run sets them.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "app/commands/layers/plumes.hpp"
#include "app/tests/shape_edit_testing.hpp"
#include "core/json.hpp"

namespace korv::testing {
namespace {

// NaN compares unequal even to itself, so the refusal cases are checked by message text and not by
// coordinates.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(PlumeVerticesToWkb, ClosesCountsAndRefuses) {
  struct Case {
    const char* name;
    std::vector<Vertex> vertices;
    Ring stored;          // empty: refused
    std::string refusal;  // the message when refused
  };
  // The count is taken before closing, so three vertices with first = last pass and gain no
  // fourth. Closing compares exactly, without a tolerance: a last vertex of (0, 5e-324) is not (0,
  // 0), so (0, 0) is appended and four are stored. Among the refusals, the count is checked before
  // finiteness, and the first non-finite vertex in order is the one named, so (NaN, 1) wins over
  // (inf, 2).
  const Case cases[] = {
      {"open triangle is closed", {{0, 0}, {1, 0}, {1, 1}}, {{0, 0}, {1, 0}, {1, 1}, {0, 0}}, ""},
      {"closed outline kept",
       {{0, 0}, {1, 0}, {1, 1}, {0, 0}},
       {{0, 0}, {1, 0}, {1, 1}, {0, 0}},
       ""},
      {"three with first = last", {{0, 0}, {1, 1}, {0, 0}}, {{0, 0}, {1, 1}, {0, 0}}, ""},
      {"last differs by the least double",
       {{0, 0}, {1, 0}, {0, 5e-324}},
       {{0, 0}, {1, 0}, {0, 5e-324}, {0, 0}},
       ""},
      {"two", {{0, 0}, {1, 1}}, {}, "plume polygon needs at least 3 vertices (got 2)"},
      {"none", {}, {}, "plume polygon needs at least 3 vertices (got 0)"},
      {"count before finiteness",
       {{kNaN, 0}, {1, 1}},
       {},
       "plume polygon needs at least 3 vertices (got 2)"},
      {"first bad vertex decides",
       {{0, 0}, {kNaN, 1}, {kInf, 2}},
       {},
       "non-finite coordinate (NaN, 1)"},
      {"negative infinity first",
       {{1.5, -kInf}, {0, 0}, {1, 1}},
       {},
       "non-finite coordinate (1.5, -inf)"},
      {"infinite x", {{0, 0}, {1, 0}, {kInf, 1}}, {}, "non-finite coordinate (inf, 1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto row = plume_vertices_to_wkb(std::nullopt, c.vertices);
    if (c.stored.empty()) {
      ASSERT_FALSE(row);
      // A refused outline surfaces as an internal error, so the prefix is added here and left out
      // of the table.
      EXPECT_EQ(row.error().display(), "internal: " + c.refusal);
      continue;
    }
    ASSERT_TRUE(row) << row.error().display();
    // Comparing bytes ties the result to the encoder; decoding them again shows one polygon with
    // one ring, and that the closing vertex was really written.
    EXPECT_EQ(row->geom_wkb, encode_wkb_polygon(std::vector<Ring>{c.stored}));
    auto decoded = decode_wkb_polygons(row->geom_wkb);
    ASSERT_TRUE(decoded);
    ASSERT_EQ(decoded->size(), 1u);
    ASSERT_EQ(decoded->front().size(), 1u);
    EXPECT_EQ(decoded->front().front().size(), c.stored.size());
    EXPECT_EQ(row->name, std::nullopt);
    EXPECT_EQ(row->flow_rate_kg_per_hour, std::nullopt);
  }

  auto triangle = plume_vertices_to_wkb(std::nullopt, std::vector<Vertex>{{0, 0}, {1, 0}, {1, 1}});
  ASSERT_TRUE(triangle);
  // 77 bytes are 1 for byte order, 4 for the type, 4 for the ring count, 4 for the point count and
  // 4 points of 16 bytes each, the closing one included.
  EXPECT_EQ(triangle->geom_wkb.size(), 77u);
  EXPECT_EQ((std::vector<double>{triangle->min_lon, triangle->max_lon, triangle->min_lat,
                                 triangle->max_lat}),
            (std::vector<double>{0, 1, 0, 1}));
  auto tiny = plume_vertices_to_wkb(std::nullopt, std::vector<Vertex>{{0, 0}, {1, 0}, {0, 5e-324}});
  ASSERT_TRUE(tiny);
  // The box keeps full double precision; a float would round 5e-324 to 0.
  EXPECT_EQ(tiny->max_lat, 5e-324);

  const std::vector<Vertex> outline = {{0, 0}, {1, 0}, {1, 1}};
  // An empty name is stored as an empty string, distinct from no name, and surrounding spaces are
  // kept.
  EXPECT_EQ(plume_vertices_to_wkb(std::string(), outline)->name, std::optional<std::string>(""));
  EXPECT_EQ(plume_vertices_to_wkb(std::string(" Plume A "), outline)->name, " Plume A ");
}

// Adds what the shape tests expect and read back: entry() builds the JSON of one listed shape, and
// plane_shapes() tells which shapes still own flux planes.
class PlumeCommandsTest : public ShapeEditTest {
 protected:
  // Name and vertices are spliced in as raw JSON, so a name must arrive as null or with its own
  // quotes.
  std::string entry(int idx, const std::string& name, const std::string& vertices,
                    const char* rates = kNoRatesJson) {
    return R"({"idx":)" + std::to_string(idx) + R"(,"name":)" + name + R"(,"vertices":)" +
           vertices + "," + rates + "}";
  }

  // The plumeIdx of each chord in layer_flux_planes_geojson, in order.
  std::vector<int> plane_shapes(LayerId layer) {
    // Parsed twice because the reply's value is a string that itself holds GeoJSON text. A failure
    // throws, as gtest's ASSERT macros cannot be used in a function that returns a value.
    auto reply = json::parse(call("layer_flux_planes_geojson", layer));
    if (!reply || !(*reply)["ok"].get<bool>()) throw std::runtime_error("flux planes failed");
    auto collection = json::parse((*reply)["value"].get<std::string>());
    std::vector<int> shapes;
    for (const auto& feature : (*collection)["features"]) {
      shapes.push_back(feature["properties"]["plumeIdx"].get<int>());
    }
    return shapes;
  }
};

TEST_F(PlumeCommandsTest, ShapesAreDrawnReshapedResetAndDeleted) {
  const LayerId plumes = layer("plumes", LayerKind::Plumes);
  const std::string l = id_text(plumes);
  // Expected outlines as they are listed: closed and with decimals, though the commands below send
  // open outlines with whole numbers.
  const std::string triangle = "[[0.0,0.0],[1.0,0.0],[1.0,1.0],[0.0,0.0]]";
  const std::string square = "[[5.0,5.0],[6.0,5.0],[6.0,6.0],[5.0,6.0],[5.0,5.0]]";
  const std::string moved = "[[2.0,2.0],[3.0,2.0],[3.0,3.0],[2.0,2.0]]";
  struct Step {
    const char* command;
    std::string more;
    std::string reply;
  };
  // Steps run in order against the same layer, so each reply depends on the edits before it.
  // "files" is not a bus command here but is routed to files_reply, and each step's extra
  // arguments start with a comma because they continue the argument list.
  const auto run = [&](const std::vector<Step>& steps) {
    for (const Step& step : steps) {
      const std::string command = step.command;
      const std::string reply =
          command == "files" ? files_reply(plumes) : call(command, plumes, step.more);
      EXPECT_EQ(reply, step.reply) << command << step.more;
    }
  };

  // The first drawn shape brings the "(drawn)" file into the listing. The layer box is the union
  // of both shapes: 0 to 1 and 5 to 6 give 0 to 6.
  run({
      {"layer_plumes_indexed", "", ok_reply("[]")},
      {"plume_add", R"(,"vertices":[[0,0],[1,0],[1,1]])", ok_reply("0")},
      {"files", "",
       ok_reply(R"j([{"fileIdx":1,"sourcePath":"(drawn)","displayName":"Drawn features",)j"
                R"("templateId":null,"rowCount":1,"ingestTsMs":T}])")},
      {"plume_add", R"(,"name":"Stack","vertices":[[5,5],[6,5],[6,6],[5,6]])", ok_reply("1")},
      {"layer_plumes_indexed", "",
       ok_reply("[" + entry(0, "null", triangle) + "," + entry(1, R"("Stack")", square) + "]")},
      {"layer_bbox", "", ok_reply(R"({"minLat":0.0,"maxLat":6.0,"minLon":0.0,"maxLon":6.0})")},
      {"layer_plumes_geojson", "",
       text_value_reply(
           R"({"features":[{"geometry":{"coordinates":[)" + triangle +
           R"(],"type":"Polygon"},"id":0,)"
           R"("properties":{"flowRate":null,"flowRateMax":null,"flowRateMean":null,"flowRateMin":null,)"
           R"("flowRateSpreadPct":null,"idx":0,"name":null},"type":"Feature"},)"
           R"({"geometry":{"coordinates":[)" +
           square +
           R"(],"type":"Polygon"},"id":1,)"
           R"("properties":{"flowRate":null,"flowRateMax":null,"flowRateMean":null,"flowRateMin":null,)"
           R"("flowRateSpreadPct":null,"idx":1,"name":"Stack"},"type":"Feature"}],)"
           R"("type":"FeatureCollection"})")},
      {"layer_flux_planes_geojson", "",
       text_value_reply(R"({"features":[],"type":"FeatureCollection"})")},
  });

  // Shape 0 gets results; reshaping it keeps them and moves its box, and
  // an update without a name leaves it without one.
  set_derived(plumes, 0, 2);
  // The last argument sets how many planes the shape gets: two for shape 0 above, one here.
  set_derived(plumes, 1, 1);
  // Once shape 0 moves from 0..1 to 2..3, the layer box must shrink to 2..6; a stale box would
  // still start at 0.
  run({
      {"plume_update", R"(,"idx":1,"name":"Stack","vertices":[[5,5],[6,5],[6,6],[5,6]])", kNull},
      {"plume_update", R"(,"idx":0,"vertices":[[2,2],[3,2],[3,3]])", kNull},
      {"layer_plumes_indexed", "",
       ok_reply("[" + entry(0, "null", moved, kRatesJson) + "," +
                entry(1, R"("Stack")", square, kRatesJson) + "]")},
      {"layer_bbox", "", ok_reply(R"({"minLat":2.0,"maxLat":6.0,"minLon":2.0,"maxLon":6.0})")},
      {"plume_update", R"(,"idx":1,"vertices":[[5,5],[6,5],[6,6],[5,6]])", kNull},
      {"layer_plumes_indexed", "",
       ok_reply("[" + entry(0, "null", moved, kRatesJson) + "," +
                entry(1, "null", square, kRatesJson) + "]")},
  });
  // Reshaping kept all three planes, listed by shape.
  EXPECT_EQ(plane_shapes(plumes), (std::vector<int>{0, 0, 1}));

  // Resets: none listed changes nothing, a shape listed twice is reset once
  // more, and the reset shape's chords leave the planes view.
  const std::string before_reset = stored(plumes);
  run({{"plume_reset_derived", R"(,"idxs":[])", kNull}});
  // A null reply alone would not tell whether anything was written, so the stored state is
  // compared.
  EXPECT_EQ(stored(plumes), before_reset);
  run({
      {"plume_reset_derived", R"(,"idxs":[0])", kNull},
      {"layer_plumes_indexed", "",
       ok_reply("[" + entry(0, "null", moved) + "," + entry(1, "null", square, kRatesJson) + "]")},
  });
  EXPECT_EQ(plane_shapes(plumes), (std::vector<int>{1}));
  run({{"plume_reset_derived", R"(,"idxs":[1,1])", kNull}});
  EXPECT_EQ(plane_shapes(plumes), (std::vector<int>{}));

  // Deleting takes the planes; the idx is then gone for every edit.
  set_derived(plumes, 0, 3);
  const std::string gone =
      error_reply("Core", "core: invalid input: plume feature (" + l + ", 0) not found");
  // The surviving shape keeps idx 1 and is not renumbered, and the file stays listed with one row.
  // Its rates are absent because of the earlier reset.
  run({
      {"plume_delete", R"(,"idx":0)", kNull},
      {"plume_delete", R"(,"idx":0)", gone},
      {"plume_update", R"(,"idx":0,"vertices":[[0,0],[1,0],[1,1]])", gone},
      {"plume_reset_derived", R"(,"idxs":[0])", gone},
      {"layer_plumes_indexed", "", ok_reply("[" + entry(1, "null", square) + "]")},
      {"files", "",
       ok_reply(R"j([{"fileIdx":1,"sourcePath":"(drawn)","displayName":"Drawn features",)j"
                R"("templateId":null,"rowCount":1,"ingestTsMs":T}])")},
  });
  EXPECT_EQ(plane_shapes(plumes), (std::vector<int>{}));
  // Counts the table itself, since rows left behind by the deleted shape might not show in the
  // planes view.
  EXPECT_EQ(sql_rows("SELECT COUNT(*) FROM plume_plane"), "0\n");
}

TEST_F(PlumeCommandsTest, ListingFollowsIdxNotTheOrderOfWriting) {
  const LayerId plumes = layer("plumes", LayerKind::Plumes);
  const std::string l = id_text(plumes);
  // The rows inserted below refer to file 1, so the drawn-features file has to be there first.
  with_store([&](ProjectStore& store) { ASSERT_TRUE(store.drawn_features_file(plumes)); });
  for (int idx : {2, 0, 1}) {
    // Closed by hand because it goes straight to the encoder. Its first x equals idx, which lets
    // the checks below recognise each shape: idx 2 starts at (2, 0).
    const Ring ring = {{double(idx), 0}, {idx + 1.0, 0}, {double(idx), 1}, {double(idx), 0}};
    const std::string hex = hex_of(encode_wkb_polygon(std::vector<Ring>{ring}));
    const std::string i = std::to_string(idx);
    exec("INSERT INTO plume (layer_id, idx, file_idx, geom_wkb) VALUES (" + l + ", " + i +
         ", 1, X'" + hex + "')");
    // The key packs the layer id above the low 32 bits and idx within them, so layer 1 with idx 2
    // gives 4294967298. The y range comes before the x range.
    exec("INSERT INTO plume_rtree VALUES (" + std::to_string((plumes.value << 32) | idx) +
         ", 0, 1, " + i + ", " + std::to_string(idx + 1) + ")");
  }
  auto reply = json::parse(call("layer_plumes_indexed", plumes));
  ASSERT_TRUE(reply);
  std::vector<int> order;
  std::vector<double> first_x;
  for (const auto& entry : (*reply)["value"]) {
    order.push_back(entry["idx"].get<int>());
    first_x.push_back(entry["vertices"][0][0].get<double>());
  }
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  // Shows that each outline travelled with its own idx, not merely that the numbers were sorted.
  EXPECT_EQ(first_x, (std::vector<double>{0, 1, 2}));
}

}  // namespace
}  // namespace korv::testing
