/*
 * Drives the layer list, the creation of a layer and the plain row-to-summary step against a store
 * filled by hand-written SQL. The fixture's add methods insert file, data and boundary rows
 * directly, which lets a test choose states such as a NULL template or a name stored as a blob.
 * Several tests then read the whole list back through listed() and match its entries by position,
 * relying on the list following layer ids.
 */
#include "tiles/layer_summaries.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "storage/tests/layer_testing.hpp"

namespace korv {
namespace {

class LayerSummaries : public testing::StoreTest {
 protected:
  // A source file row with the given template id ("NULL" or a SQL literal).
  void add_file(LayerId layer, int file_idx, std::string_view template_sql) {
    exec(
        "INSERT INTO source_file (layer_id, file_idx, source_path, display_name, template_id,"
        " ingest_ts_ms) VALUES (" +
        std::to_string(layer.value) + "," + std::to_string(file_idx) + ",'f','f'," +
        std::string(template_sql) + ",0)");
  }
  // Rows get idx 0 to count - 1 and belong to file 0, so tests add that file first; the columns
  // and values texts must match in number and order.
  void add_rows(std::string_view table, LayerId layer, int count, std::string_view columns,
                std::string_view values) {
    for (int idx = 0; idx < count; ++idx) {
      exec("INSERT INTO " + std::string(table) + " (layer_id, idx, file_idx, " +
           std::string(columns) + ") VALUES (" + std::to_string(layer.value) + "," +
           std::to_string(idx) + ",0," + std::string(values) + ")");
    }
  }
  // A boundary takes two inserts, the feature row and its entry in the spatial index, tied
  // together by the id that rtree_entry_id builds from layer and idx.
  void add_boundary(LayerId layer, int idx, std::string_view name_sql) {
    exec("INSERT INTO boundary_feature (layer_id, idx, file_idx, name, geom_wkb) VALUES (" +
         std::to_string(layer.value) + "," + std::to_string(idx) + ",0," + std::string(name_sql) +
         ",x'00')");
    exec("INSERT INTO boundary_rtree (id, min_lat, max_lat, min_lon, max_lon) VALUES (" +
         std::to_string(rtree_entry_id(layer, static_cast<std::uint64_t>(idx))) + ",1,2,3,4)");
  }

  int boundaries_made_ = 0;

  // On failure the list comes back empty, so a caller's size check stops the test before it
  // indexes anything.
  std::vector<LayerSummary> listed() {
    auto summaries = list_layer_summaries(store_);
    EXPECT_TRUE(summaries.has_value()) << summaries.error().display();
    return summaries ? *summaries : std::vector<LayerSummary>{};
  }
};

// Style values come out in the summary's own key order, not the input's. The radius 1e39 exceeds a
// 32-bit float's largest value, about 3.4e38, and turns null without costing the other fields.
// Model and text flag stay null, as the row alone does not hold them.
TEST_F(LayerSummaries, BuildFromRowCopiesStyle) {
  LayerRecord row;
  row.id = LayerId{7};
  row.name = "Q \"1\"";
  row.kind = LayerKind::Sensor;
  row.visible = false;
  row.style_json =
      R"({"sensorType":"tdlas","annotationVisible":true,"boundaryColorIdx":3,)"
      R"("boundaryLineWidth":2,"boundaryFillEnabled":false,"sensorRadiusMeters":1e39,)"
      R"("sensorRadiusMode":"meters","sensorFillEnabled":true,"sensorStrokeWidth":0.1,)"
      R"("sensorStrokeColor":"#d72020","arrowColorIdx":4})";
  EXPECT_EQ(layer_summary_json(build_layer_summary(row, 42)),
            R"({"id":7,"name":"Q \"1\"","kind":"sensor","visible":false,"rowCount":42,)"
            R"("arrowColorIdx":4,"sensorStrokeColor":"#d72020","sensorStrokeWidth":0.1,)"
            R"("sensorFillEnabled":true,"sensorRadiusMode":"meters","sensorRadiusMeters":null,)"
            R"("sensorType":"tdlas","sensorModel":null,"boundaryFillEnabled":false,)"
            R"("boundaryLineWidth":2.0,"boundaryColorIdx":3,"annotationVisible":true,)"
            R"("boundaryHasText":null})");
}

// The lowest file index with a non-NULL template decides: file 3 for the first layer. An empty
// string counts as a template, so the second layer gets "" and not "later".
TEST_F(LayerSummaries, SensorModelFromFirstFileNamingATemplate) {
  const LayerId third = layer("third");
  add_file(third, 1, "NULL");
  add_file(third, 2, "NULL");
  add_file(third, 3, "'tpl'");
  const LayerId empty_first = layer("empty");
  add_file(empty_first, 1, "''");
  add_file(empty_first, 2, "'later'");
  const LayerId none = layer("none");
  add_file(none, 1, "NULL");

  const auto summaries = listed();
  ASSERT_EQ(summaries.size(), 3u);
  EXPECT_EQ(summaries[0].sensor_model, std::optional<std::string>("tpl"));
  EXPECT_EQ(summaries[1].sensor_model, std::optional<std::string>(""));
  EXPECT_EQ(summaries[2].sensor_model, std::nullopt);
  for (const auto& summary : summaries) EXPECT_EQ(summary.boundary_has_text, std::nullopt);
}

// Blank names do not count as text, and blank includes Unicode spaces: the escaped bytes are
// U+00A0 and U+3000 in UTF-8. One name with a visible character is enough.
TEST_F(LayerSummaries, BoundaryHasText) {
  const struct {
    std::vector<std::string> names;  // SQL literals
    bool has_text;
  } cases[] = {
      {{}, false},
      {{"'  '", "'\xC2\xA0'", "'\xE3\x80\x80'", "NULL"}, false},
      {{"NULL"}, false},
      {{"'  '", "' x '"}, true},
  };
  for (const auto& [names, has_text] : cases) {
    const LayerId boundaries =
        layer("b" + std::to_string(boundaries_made_++), LayerKind::Boundaries);
    add_file(boundaries, 0, "NULL");
    for (std::size_t i = 0; i < names.size(); ++i) {
      add_boundary(boundaries, static_cast<int>(i), names[i]);
    }
  }
  const auto summaries = listed();
  ASSERT_EQ(summaries.size(), std::size(cases));
  for (std::size_t i = 0; i < summaries.size(); ++i) {
    // The flag is optional: a boundary layer without features must yield false, since nullopt
    // would not equal it.
    EXPECT_EQ(summaries[i].boundary_has_text, cases[i].has_text) << i;
    EXPECT_EQ(summaries[i].sensor_model, std::nullopt);
    EXPECT_EQ(summaries[i].row_count, cases[i].names.size());
  }
}

// Leaks rows live in sensor_point like sensor rows, yet the leaks layer gets no sensor model even
// though its file names 'tpl'.
TEST_F(LayerSummaries, EachKindCountsItsOwnTable) {
  const LayerId leaks = layer("leaks", LayerKind::Leaks);
  add_file(leaks, 0, "'tpl'");
  add_rows("sensor_point", leaks, 3, "lat, lon", "1.0, 2.0");
  const LayerId wind = layer("wind", LayerKind::Wind);
  add_file(wind, 0, "NULL");
  add_rows("wind_sample", wind, 2, "lat, lon, speed_ms, direction_deg", "1.0, 2.0, 3.0, 4.0");
  const LayerId plumes = layer("plumes", LayerKind::Plumes);
  add_file(plumes, 0, "NULL");
  add_rows("plume", plumes, 4, "geom_wkb", "x'00'");

  const auto summaries = listed();
  ASSERT_EQ(summaries.size(), 3u);
  const std::uint64_t counts[] = {3, 2, 4};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(summaries[i].row_count, counts[i]) << i;
    EXPECT_EQ(summaries[i].sensor_model, std::nullopt) << i;
    EXPECT_EQ(summaries[i].boundary_has_text, std::nullopt) << i;
  }
  EXPECT_EQ(summaries[0].kind, LayerKind::Leaks);
  // Ascending ids pin the list order that the lookups by position depend on.
  EXPECT_LT(summaries[0].id, summaries[1].id);
  EXPECT_LT(summaries[1].id, summaries[2].id);
}

TEST_F(LayerSummaries, CreationHasNoRowsAndNoContentFacts) {
  for (LayerKind kind : kAllLayerKinds) {
    auto summary = create_layer_summary(store_, "new", kind);
    ASSERT_TRUE(summary.has_value()) << summary.error().display();
    EXPECT_EQ(summary->kind, kind);
    EXPECT_EQ(summary->row_count, 0u);
    EXPECT_EQ(summary->sensor_model, std::nullopt);
    EXPECT_EQ(summary->boundary_has_text, std::nullopt);
    EXPECT_EQ(summary->name, "new");
    EXPECT_TRUE(summary->visible);
  }
  auto listed_after = list_layer_summaries(store_);
  ASSERT_TRUE(listed_after.has_value());
  EXPECT_EQ(listed_after->size(), std::size(kAllLayerKinds));
}

// The blob x'41' is not accepted as a text name. Boundary 0 already has text, so a scan that
// stopped at the first hit would miss the error, and the good layers around it must not come back
// as a partial list.
TEST_F(LayerSummaries, StoreFailureEndsTheList) {
  layer("first");
  const LayerId boundaries = layer("b", LayerKind::Boundaries);
  add_file(boundaries, 0, "NULL");
  add_boundary(boundaries, 0, "' x '");
  add_boundary(boundaries, 1, "x'41'");
  layer("last");
  auto summaries = list_layer_summaries(store_);
  ASSERT_FALSE(summaries.has_value());
  EXPECT_TRUE(summaries.error().is<CoreError::Storage>()) << summaries.error().display();
}

}  // namespace
}  // namespace korv
