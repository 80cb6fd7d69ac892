/*
 * Runs the kml_import command through the bus on real files and checks three things: the reply,
 * the progress events, and what the layer holds afterwards. The fixture writes its sample files
 * before a project is open; a test then usually opens one, creates a layer and imports into it.
 * The shell keeps the events of all imports in a test in one list, so later checks must allow for
 * earlier jobs. Small helpers build the expected reply and done texts, so a case states only what
 * differs. An import that fails or is cancelled must leave the layer's files and features as they
 * were.
 */
#include "app/commands/ingest/ingest_kml.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/tests/ingest_testing.hpp"

namespace korv {
namespace {

using testing::failure;
using testing::write_file;

// Three placemarks contain polygons and become one feature each: Field A with a hole, Pair with
// two polygons, and Both with a polygon next to a point. P1, the unnamed line and Mix have none.
// The placemarks sit at different folder depths, so the reader has to find them at any of these
// levels.
const char* const kSiteKml = R"(<?xml version="1.0" encoding="UTF-8"?>
<kml xmlns="http://www.opengis.net/kml/2.2"><Document><Folder><Folder>
  <Placemark><name>Field A</name><Polygon>
    <outerBoundaryIs><LinearRing><coordinates>0,0,1 4,0,1 4,4,1 0,0,1</coordinates></LinearRing></outerBoundaryIs>
    <innerBoundaryIs><LinearRing><coordinates>1,1 2,1 2,2 1,1</coordinates></LinearRing></innerBoundaryIs>
  </Polygon></Placemark>
  <Placemark><name>Pair</name><MultiGeometry>
    <Polygon><outerBoundaryIs><LinearRing><coordinates>10,10 11,10 11,11</coordinates></LinearRing></outerBoundaryIs></Polygon>
    <Polygon><outerBoundaryIs><LinearRing><coordinates>20,20 21,20 21,21</coordinates></LinearRing></outerBoundaryIs></Polygon>
  </MultiGeometry></Placemark>
  <Placemark><name>P1</name><Point><coordinates>1,2</coordinates></Point></Placemark>
</Folder>
  <Placemark><LineString><coordinates>1,2 3,4</coordinates></LineString></Placemark>
  <Placemark><name>Mix</name><MultiGeometry><Point><coordinates>1,2</coordinates></Point>
    <LineString><coordinates>1,2 3,4</coordinates></LineString></MultiGeometry></Placemark>
</Folder>
  <Placemark><name>Both</name><MultiGeometry>
    <Polygon><outerBoundaryIs><LinearRing><coordinates>30,30 31,30 31,31</coordinates></LinearRing></outerBoundaryIs></Polygon>
    <Point><coordinates>5,5</coordinates></Point></MultiGeometry></Placemark>
</Document></kml>
)";

// Warnings follow document order, one for each placemark without a polygon. Both gets none for its
// extra Point because its polygon is kept, and Mix is reported once, by its LineString.
const std::string kSiteWarnings =
    R"(["ignored Point on 'P1'","ignored LineString on '(unnamed)'","ignored LineString on 'Mix'"])";

class KmlImportCommand : public testing::IngestFixture {
 protected:
  KmlImportCommand() {
    write_file(files / "site.kml", kSiteKml);
    write_file(files / "points.kml",
               "<Document><Placemark><name>Only</name><Point><coordinates>1,2</coordinates></Point>"
               "</Placemark></Document>");
    write_file(files / "broken.kml", "<kml><Placemark></kml>");
  }

  // The path is quoted as JSON because a temporary directory's path may contain characters that
  // need escaping, such as backslashes.
  std::string import(LayerId layer, const std::string& file) {
    return invoke("kml_import", R"({"layerId":)" + std::to_string(layer.value) + R"(,"path":)" +
                                    testing::json_quoted((files / file).string()) + "}");
  }

  // The progress events' JSON, job ids replaced by "J".
  std::vector<std::string> events() const {
    std::vector<std::string> texts;
    for (const auto& entry : shell->events()) {
      auto value = json::parse(entry.json);
      if (!value) continue;
      // Ids depend on how many jobs the process has started, so they are replaced to make the
      // texts comparable.
      if (value->contains("jobId")) (*value)["jobId"] = "J";
      // Writing the parsed value back sorts the keys, so jobId comes before kind here although the
      // emitted payload starts with kind. Expected texts must use the sorted order.
      texts.push_back(json::to_text(*value));
    }
    return texts;
  }
};

// The warnings are spliced in as they are, so the caller passes the text of a whole JSON array,
// such as [] for none.
std::string success(LayerId layer, int file_idx, int rows, const std::string& warnings) {
  return R"({"ok":true,"value":{"layerId":)" + std::to_string(layer.value) + R"(,"fileIdx":)" +
         std::to_string(file_idx) + R"(,"rowCount":)" + std::to_string(rows) + R"(,"warnings":)" + warnings +
         "}}";
}

// The message goes in unescaped, so this fits only messages without quotes or backslashes. The
// keys are in the sorted order that events() produces.
std::string done_failed(const std::string& message) {
  return R"({"jobId":"J","kind":"done","message":")" + message + R"(","success":false})";
}

TEST_F(KmlImportCommand, ImportsFeaturesAsOneSourceFile) {
  open_project();
  LayerId layer = create_layer(LayerKind::Boundaries);
  // A tile is cached for the layer beforehand so that the import has something to invalidate; its
  // bytes are arbitrary.
  TileKey cached{"value", layer, 3, 1, 2};
  tile_cache_put(*state, cached, TileBytes{1, 2, 3});

  EXPECT_EQ(import(layer, "site.kml"), success(layer, 1, 3, kSiteWarnings));
  EXPECT_EQ(events(), (std::vector<std::string>{
                          R"({"jobId":"J","kind":"started","label":"Importing site.kml","total":null})",
                          R"({"jobId":"J","kind":"done","message":null,"success":true})"}));
  // Cached tiles and layer info would describe the layer as it was before the new boundaries, so
  // neither may be found after an import.
  EXPECT_FALSE(tile_cache_get(*state, cached));
  EXPECT_EQ(layer_info_get(*state, layer), nullptr);

  auto files_after = with_store([&](const ProjectStore& store) { return store.list_source_files(layer); });
  ASSERT_TRUE(files_after);
  ASSERT_EQ(files_after->size(), 1u);
  const auto& file = files_after->front();
  EXPECT_EQ(file.source_path, (files / "site.kml").string());
  EXPECT_EQ(file.display_name, "site.kml");
  EXPECT_EQ(file.template_id, std::nullopt);
  EXPECT_EQ(file.column_mapping_json, std::nullopt);
  EXPECT_EQ(file.row_count, 3u);

  auto stored = with_store([&](const ProjectStore& store) { return store.read_boundaries(layer); });
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), 3u);
  EXPECT_EQ((*stored)[1].name, "Pair");
  // Pair's box spans both of its polygons: the lowest latitude, 10, comes from the first and the
  // highest longitude, 21, from the second.
  EXPECT_EQ((std::vector<double>{(*stored)[1].min_lat, (*stored)[1].max_lon}), (std::vector<double>{10, 21}));

  // Importing the same path again adds to the layer instead of replacing: the file gets index 2
  // and the features go from 3 to 6.
  EXPECT_EQ(import(layer, "site.kml"), success(layer, 2, 3, kSiteWarnings));
  auto count = with_store([&](const ProjectStore& store) { return store.count_boundary_features(layer); });
  EXPECT_EQ(count, 6);

  // A file without any polygon is still a success and still becomes a source file, with zero rows.
  EXPECT_EQ(import(layer, "points.kml"), success(layer, 3, 0, R"(["ignored Point on 'Only'"])"));
  auto third = with_store([&](const ProjectStore& store) { return store.list_source_files(layer); });
  ASSERT_EQ(third->size(), 3u);
  EXPECT_EQ(third->back().row_count, 0u);
}

TEST_F(KmlImportCommand, ErrorsFollowTheJobsOrder) {
  // No project yet: a file that cannot be read is reported before the project.
  EXPECT_EQ(import(LayerId{1}, "missing.kml"),
            failure("Format", "format: io: No such file or directory (os error 2)"));
  EXPECT_EQ(import(LayerId{1}, "site.kml"), failure("NoActiveProject", "no project is currently open"));

  open_project();
  LayerId sensor = create_layer(LayerKind::Sensor);
  struct Case {
    LayerId layer;
    const char* file;
    std::string kind;
    std::string message;
  };
  // The broken file on the sensor layer gives the parse error, not the layer kind error, so
  // parsing comes before the layer check. Its offset 18 is where the end tag's name begins: 5
  // characters of <kml>, 11 of <Placemark> and 2 of the closing tag's opening.
  const Case cases[] = {
      {sensor, "site.kml", "Internal", "internal: KML/KMZ ingest requires a BOUNDARIES layer"},
      {sensor, "broken.kml", "Format",
       "format: kml parse error: kml parse: Encountered malformed XML: Start-end tags mismatch at offset 18"},
      {LayerId{99}, "site.kml", "Core", "core: layer not found: LayerId(99)"},
  };
  for (const auto& c : cases) EXPECT_EQ(import(c.layer, c.file), failure(c.kind, c.message)) << c.file;

  auto messages = events();
  std::vector<std::string> done;
  // Each of these failed imports emits just a started and a done event, so the done events sit at
  // the odd positions: 1, 3, 5, 7 and 9 for five imports.
  for (std::size_t i = 1; i < messages.size(); i += 2) done.push_back(messages[i]);
  EXPECT_EQ(done, (std::vector<std::string>{done_failed("format: io: No such file or directory (os error 2)"),
                                            done_failed("no project is currently open"),
                                            done_failed(cases[0].message), done_failed(cases[1].message),
                                            done_failed(cases[2].message)}));
  auto sensor_files = with_store([&](const ProjectStore& store) { return store.list_source_files(sensor); });
  EXPECT_TRUE(sensor_files->empty());
}

// A document nested deeper than the reader takes is refused on the job's
// thread without a crash, and the layer keeps what it held.
TEST_F(KmlImportCommand, ADeeplyNestedDocumentLeavesTheLayerAsItWas) {
  open_project();
  const LayerId layer = create_layer(LayerKind::Boundaries);
  ASSERT_EQ(import(layer, "site.kml"), success(layer, 1, 3, kSiteWarnings));
  // Each folder is closed again, so the document is well formed and only its depth, far beyond the
  // limit of 1000, can get it refused.
  std::string deep;
  for (int level = 0; level < 15'000; ++level) deep += "<Folder>";
  for (int level = 0; level < 15'000; ++level) deep += "</Folder>";
  write_file(files / "deep.kml", deep);
  EXPECT_EQ(import(layer, "deep.kml"),
            failure("Format", "format: kml parse error: kml parse: elements nested deeper than 1000"));
  auto after = with_store([&](const ProjectStore& store) { return store.list_source_files(layer); });
  ASSERT_TRUE(after);
  EXPECT_EQ(after->size(), 1u);
  EXPECT_EQ(with_store([&](const ProjectStore& store) { return store.count_boundary_features(layer); }), 3);
}

TEST_F(KmlImportCommand, CancelBeforeTheFirstFeatureRollsBack) {
  open_project();
  LayerId layer = create_layer(LayerKind::Boundaries);
  ASSERT_EQ(import(layer, "site.kml"), success(layer, 1, 3, kSiteWarnings));

  // The hook is set after the first import, so that one completes normally. From here on each job
  // is cancelled during its started event, before it reaches a feature.
  shell->on_event = [this](std::string_view payload) {
    auto event = json::parse(payload);
    if (event && (*event)["kind"] == "started") state->jobs->progress_cancel((*event)["jobId"].get<std::string>());
  };
  EXPECT_EQ(import(layer, "site.kml"), failure("Cancelled", "cancelled"));
  EXPECT_EQ(events().back(), done_failed("cancelled"));
  // One file and three features are what the first import left, so the cancelled run keeps neither
  // its source file entry nor any boundary. It uses up no index either: the next import gets 2.
  auto files_after = with_store([&](const ProjectStore& store) { return store.list_source_files(layer); });
  EXPECT_EQ(files_after->size(), 1u);
  auto count = with_store([&](const ProjectStore& store) { return store.count_boundary_features(layer); });
  EXPECT_EQ(count, 3);

  // Without features the flag is never looked at.
  EXPECT_EQ(import(layer, "points.kml"), success(layer, 2, 0, R"(["ignored Point on 'Only'"])"));
}

TEST_F(KmlImportCommand, InfiniteCoordinatesNeverReachTheStoredBoxes) {
  const auto placemark = [](std::string name, std::string coordinates) {
    return "<Placemark><name>" + name + "</name><Polygon><outerBoundaryIs><LinearRing><coordinates>" +
           coordinates + "</coordinates></LinearRing></outerBoundaryIs></Polygon></Placemark>";
  };
  // Coordinates are longitude, then latitude, and 1e400 overflows a double to infinity. A vertex
  // with either number infinite is dropped, which leaves Inf, Half and Far without vertices, so
  // they are reported as empty. Mixed keeps 8,50 and 9,51, hence a box of latitude 50 to 51 and
  // longitude 8 to 9.
  write_file(files / "infinite.kml", "<Document>" + placemark("Inf", "inf,inf inf,inf") +
                                         placemark("Half", "-inf,1 inf,2") +
                                         placemark("Far", "1,1e400 2,1e400 3,1e400") +
                                         placemark("Mixed", "8,50 1e400,51 9,51 8.5,-inf") + "</Document>");
  open_project();
  LayerId layer = create_layer(LayerKind::Boundaries);
  EXPECT_EQ(import(layer, "infinite.kml"),
            success(layer, 1, 1,
                    R"(["ignored empty Polygon on 'Inf'","ignored empty Polygon on 'Half'",)"
                    R"("ignored empty Polygon on 'Far'"])"));
  auto stored = with_store([&](const ProjectStore& store) { return store.read_boundaries(layer); });
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), 1u);
  const auto& mixed = stored->front();
  EXPECT_EQ((std::vector<double>{mixed.min_lat, mixed.max_lat, mixed.min_lon, mixed.max_lon}),
            (std::vector<double>{50, 51, 8, 9}));
  // The layer's overall box is built from stored boxes, so a single infinite one would spoil it
  // for the whole layer.
  EXPECT_EQ(invoke("layer_bbox", R"({"layerId":)" + std::to_string(layer.value) + "}"),
            R"({"ok":true,"value":{"minLat":50.0,"maxLat":51.0,"minLon":8.0,"maxLon":9.0}})");
}

TEST_F(KmlImportCommand, DoctypeEntitiesStayLiteralInStoredNames) {
  write_file(files / "secret.txt", "TOP-SECRET");
  // The document declares an external entity that points at the text file just written and uses it
  // as the placemark's name.
  write_file(files / "xxe.kml", "<?xml version=\"1.0\"?>\n<!DOCTYPE kml [<!ENTITY xxe SYSTEM \"file://" +
                                    (files / "secret.txt").string() +
                                    "\">]>\n<kml><Placemark><name>&xxe;</name><Polygon><outerBoundaryIs>"
                                    "<LinearRing><coordinates>1,2 3,4 5,6</coordinates></LinearRing>"
                                    "</outerBoundaryIs></Polygon></Placemark></kml>");
  open_project();
  LayerId layer = create_layer(LayerKind::Boundaries);
  // The declaration causes neither an error nor a warning; the polygon is imported as usual.
  EXPECT_EQ(import(layer, "xxe.kml"), success(layer, 1, 1, "[]"));
  auto stored = with_store([&](const ProjectStore& store) { return store.read_boundaries(layer); });
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), 1u);
  // The name is stored as the reference itself, which shows that the entity was not expanded and
  // the other file's text did not enter the project.
  EXPECT_EQ(stored->front().name, "&xxe;");
}

}  // namespace
}  // namespace korv
