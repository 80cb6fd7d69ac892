// Leak points placed, listed and removed through the bus: their numbers, the
// drawn-features file, the kind checks, the map tiles after an edit, and the
// edits' behaviour when the reload or the insert fails.

#include "app/commands/layers/leak_points.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app/tests/captured_log.hpp"
#include "app/tests/layer_edit_testing.hpp"

namespace korv::testing {
namespace {

// Adds the three leak point commands as short helpers that return the raw reply. Each works on a
// layer in the project of the base fixture.
class LeakPointsTest : public LayerEditTest {
 protected:
  // The hook outlives a test unless it is cleared, and one of them refers to a local variable of
  // its test, so it must not be called later.
  ~LeakPointsTest() override { testing_hooks::set_layer_info_load_failure({}); }

  // `more` must be empty or begin with a comma, since it follows the layer id directly.
  std::string layer_args(LayerId layer, const std::string& more = "") {
    return R"({"layerId":)" + id_text(layer) + more + "}";
  }
  // Puts in the comma itself, so `point` is given without one, unlike the `more` of layer_args.
  std::string add(LayerId layer, const std::string& point) {
    return invoke("leak_point_add", layer_args(layer, "," + point));
  }
  std::string remove(LayerId layer, std::uint32_t idx) {
    return invoke("leak_point_remove", layer_args(layer, R"(,"idx":)" + std::to_string(idx)));
  }
  std::string list(LayerId layer) { return invoke("leak_points_list", layer_args(layer)); }

  // A leaks layer whose detected points are file 1: idx 0, 1 (no value), 2.
  LayerId detected_layer(const std::string& name) {
    // With three points present, the next one placed gets idx 3, and its drawn-features file
    // becomes file 2.
    const LayerId id = layer(name, LayerKind::Leaks);
    write_points(id, {sensor_point(47.0, 8.0, 10.5), sensor_point(47.5, 8.25),
                      sensor_point(47.75, 8.75, 30.25)},
                 LayerKind::Leaks);
    return id;
  }

  // `argument` is the point's JSON for "add" and the idx for "remove"; the other two ignore it.
  struct Step {
    const char* command;  // "add", "remove", "list" or "files"
    std::string argument;
    std::string reply;
  };
  // The steps share one layer and build on each other, so their order is part of the test. A
  // misspelt command leaves the reply empty and fails the comparison.
  void run_steps(LayerId layer, const std::vector<Step>& steps) {
    for (const Step& step : steps) {
      const std::string command = step.command;
      std::string reply;
      if (command == "add") reply = add(layer, step.argument);
      if (command == "remove") reply = remove(layer, static_cast<std::uint32_t>(std::stoul(step.argument)));
      if (command == "list") reply = list(layer);
      if (command == "files") reply = files_reply(layer);
      EXPECT_EQ(reply, step.reply) << step.command << " " << step.argument;
    }
  }
};

// The ingest time is expected as a bare T, so the text can be compared whatever the clock said.
std::string file_entry(int file_idx, const std::string& path, int rows) {
  const std::string name = path == "(drawn)" ? "Drawn features" : path;
  return R"({"fileIdx":)" + std::to_string(file_idx) + R"(,"sourcePath":")" + path +
         R"(","displayName":")" + name + R"(","templateId":null,"rowCount":)" + std::to_string(rows) +
         R"(,"ingestTsMs":T})";
}

// Numbers are passed as text to fix how they are written, such as "47.0" rather than "47", and to
// allow "null" for a missing value.
std::string entry(int idx, const std::string& lat, const std::string& lon, const std::string& value) {
  return R"({"idx":)" + std::to_string(idx) + R"(,"lat":)" + lat + R"(,"lon":)" + lon +
         R"(,"value":)" + value + "}";
}

std::string array(const std::vector<std::string>& items) {
  std::string out = "[";
  // Once the first item is in, `out` is longer than its bracket, and from then on a comma goes
  // before each item.
  for (const std::string& item : items) out += (out.size() > 1 ? "," : "") + item;
  return out + "]";
}

TEST_F(LeakPointsTest, PointsAreNumberedListedAndRemoved) {
  const LayerId detected = detected_layer("detected");
  const std::string l = id_text(detected);
  const std::string e0 = entry(0, "47.0", "8.0", "10.5");
  const std::string e1 = entry(1, "47.5", "8.25", "null");
  const std::string e2 = entry(2, "47.75", "8.75", "30.25");
  const std::string placed = entry(3, "47.25", "8.5", "523.5");
  const std::string drawn_again = entry(3, "47.25", "8.5", "null");
  const std::string after_idx_9 = array({e1, e2, drawn_again});
  // A new point gets the largest idx present plus one. Removing 3 leaves 2 as the largest, so 3 is
  // given out again. Removing a detected point lowers the count of its own file, and a failed
  // removal changes neither the list nor the files.
  run_steps(detected, {
      {"add", R"("lat":47.25,"lon":8.5,"value":523.5)", ok_reply("3")},
      {"files", "", ok_reply(array({file_entry(1, "a.csv", 3), file_entry(2, "(drawn)", 1)}))},
      {"list", "", ok_reply(array({e0, e1, e2, placed}))},
      {"remove", "0", kNull},  // a detected point
      {"files", "", ok_reply(array({file_entry(1, "a.csv", 2), file_entry(2, "(drawn)", 1)}))},
      {"remove", "3", kNull},  // the last drawn point: its file stays
      {"files", "", ok_reply(array({file_entry(1, "a.csv", 2), file_entry(2, "(drawn)", 0)}))},
      {"add", R"("lat":47.25,"lon":8.5)", ok_reply("3")},  // the largest idx again
      {"list", "", ok_reply(after_idx_9)},
      {"remove", "9", error_reply("Core", "core: invalid input: sensor point (" + l + ", 9) not found")},
      {"list", "", ok_reply(after_idx_9)},
      {"files", "", ok_reply(array({file_entry(1, "a.csv", 2), file_entry(2, "(drawn)", 1)}))},
  });

  const LayerId empty = layer("empty", LayerKind::Leaks);
  // Numbering starts at 0 in an empty layer. Removing 0 while 2 is present leaves a gap, and the
  // next idx is 3. The first point makes the drawn file, here file 1, which ends with 4 added less
  // 1 removed, so 3 rows.
  run_steps(empty, {
      {"list", "", ok_reply("[]")},
      {"add", R"("lat":1.0,"lon":2.0)", ok_reply("0")},
      {"add", R"("lat":1.0,"lon":2.0)", ok_reply("1")},
      {"add", R"("lat":1.0,"lon":2.0)", ok_reply("2")},
      {"remove", "0", kNull},  // a hole is not handed out again
      {"add", R"("lat":1.0,"lon":2.0)", ok_reply("3")},
      {"list", "", ok_reply(array({entry(1, "1.0", "2.0", "null"), entry(2, "1.0", "2.0", "null"),
                                   entry(3, "1.0", "2.0", "null")}))},
      {"files", "", ok_reply(array({file_entry(1, "(drawn)", 3)}))},
  });
}

TEST_F(LeakPointsTest, ListingFollowsIdxNotTheOrderOfWriting) {
  const LayerId layer_id = layer("out of order", LayerKind::Leaks);
  with_store([&](ProjectStore& store) {
    // Creates the drawn file first, as file 1 of this empty layer, which the rows inserted below
    // refer to.
    ASSERT_TRUE(store.drawn_features_file(layer_id));
    auto locked = store.lock_connection();
    const std::string l = id_text(layer_id);
    // Written as 2, 0, 1, with the longitude equal to the idx, so the listing shows both the order
    // and which row came from where.
    for (const char* idx : {"2", "0", "1"}) {
      ASSERT_TRUE(locked->connection().execute(
          "INSERT INTO sensor_point (layer_id, idx, file_idx, lat, lon) VALUES (" + l + ", " + idx +
          ", 1, 1.0, " + idx + ")"));
    }
  });
  EXPECT_EQ(list(layer_id), ok_reply(array({entry(0, "1.0", "0.0", "null"),
                                            entry(1, "1.0", "1.0", "null"),
                                            entry(2, "1.0", "2.0", "null")})));
}

TEST_F(LeakPointsTest, ValuesAreStoredAsGiven) {
  const LayerId leaks = layer("leaks", LayerKind::Leaks);
  struct Case {
    std::string point;
    SensorPointRecord stored;
  };
  SensorPointRecord full = sensor_point(-91.5, 200.0, 1.25, 30.0);  // no range check
  // A null value or altitude is stored like one left out, and whole numbers are accepted for
  // decimals.
  const Case cases[] = {
      {R"("lat":47,"lon":8)", sensor_point(47.0, 8.0)},
      {R"("lat":47,"lon":8,"value":null,"altitude":null)", sensor_point(47.0, 8.0)},
      {R"("lat":-91.5,"lon":200,"value":1.25,"altitude":30)", full},
  };
  std::uint32_t idx = 0;
  for (const Case& c : cases) {
    EXPECT_EQ(add(leaks, c.point), ok_reply(std::to_string(idx))) << c.point;
    // The whole layer is read back each time; the newest point has the largest idx and is expected
    // last.
    const auto points = rows_of(leaks).points;
    ASSERT_EQ(points.size(), idx + 1);
    EXPECT_EQ(points.back().first, idx);
    EXPECT_EQ(points.back().second, c.stored) << c.point;
    ++idx;
  }
}

TEST_F(LeakPointsTest, EveryCommandChecksTheKindInItsOwnName) {
  const LayerId leaks = layer("leaks", LayerKind::Leaks);
  ASSERT_EQ(leaks.value, 1);
  struct Other {
    LayerKind kind;
    const char* shown;
  };
  const Other others[] = {{LayerKind::Sensor, "Sensor"},
                          {LayerKind::Wind, "Wind"},
                          {LayerKind::Boundaries, "Boundaries"},
                          {LayerKind::Plumes, "Plumes"}};
  for (const Other& other : others) {
    const LayerId id = layer(std::string("other ") + other.shown, other.kind);
    for (const char* command : {"leak_point_add", "leak_points_list", "leak_point_remove"}) {
      // One set of arguments serves all three commands, with the fields any of them needs, so the
      // refusal can only be about the kind.
      const std::string reply = invoke(command, layer_args(id, R"(,"lat":1,"lon":2,"idx":0)"));
      EXPECT_EQ(reply, error_reply("Internal", std::string("internal: ") + command + ": layer " +
                                                   id_text(id) + " is " + other.shown +
                                                   ", expected leaks"));
    }
    // The kind has to be checked before the drawn file is made, or a refused add would leave an
    // empty file behind.
    EXPECT_TRUE(rows_of(id).files.empty()) << "no drawn file on a refused layer";
  }
  // A layer that does not exist is reported as a Core error, apart from the Internal one for a
  // wrong kind.
  EXPECT_EQ(add(LayerId{99}, R"("lat":1,"lon":2)"),
            error_reply("Core", "core: layer not found: LayerId(99)"));
}

TEST_F(LeakPointsTest, TheNextTileShowsTheEdit) {
  const LayerId leaks = layer("mapped", LayerKind::Leaks);
  write_points(leaks, site_points(3, 1), LayerKind::Leaks);
  // Fills the caches before the first edit; without that, the checks below could not tell whether
  // an edit clears them.
  cache_layer(leaks);
  const LayerBbox box = tile_bbox(kSiteTile);
  // Placed 0.005 degrees inside the south-west corner, so the new point belongs to the tile that
  // is served.
  const std::string inside = R"("lat":)" + json::plain_number(box.min_lat + 0.005) + R"(,"lon":)" +
                             json::plain_number(box.min_lon + 0.005) + R"(,"value":777.5)";
  struct Case {
    std::string edit;
    std::vector<double> values;
  };
  // The cases run on one layer in this order: the added point gets idx 3, the second case removes
  // it, and the third removes the first original point.
  const Case cases[] = {
      {"add", {100.0, 101.0, 102.0, 777.5}},
      {"remove 3", {100.0, 101.0, 102.0}},
      {"remove 0", {101.0, 102.0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.edit);
    // From the second case on, the cached tile is the one served at the end of the case before.
    EXPECT_EQ(serve_site_tile(leaks).mode, "cached") << "a tile was cached before the edit";
    // Reads the idx from the last character of the text, so it works for a single digit.
    const std::string reply = c.edit == "add" ? add(leaks, inside) : remove(leaks, c.edit.back() - '0');
    EXPECT_TRUE(reply.starts_with(R"({"ok":true)")) << reply;
    EXPECT_FALSE(has_cached_tile(leaks));
    expect_record_matches_store(leaks);
    const ServedTile tile = serve_site_tile(leaks);
    EXPECT_EQ(tile.mode, "raw");
    EXPECT_EQ(feature_values(tile.layer), c.values);
  }
}

TEST_F(LeakPointsTest, AStoredEditIsAnsweredWhenTheReloadFails) {
  const LayerId leaks = detected_layer("reload");
  const std::string l = id_text(leaks);
  // Makes each reload of the layer's points fail after an edit, while the edit itself can still be
  // stored.
  testing_hooks::set_layer_info_load_failure(
      [](LayerId) { return std::optional<AppError>(AppError::internal("injected")); });
  struct Case {
    const char* command;
    std::string args;
    std::string reply;
    std::size_t points_after;
  };
  // The second case removes the point the first one added, so the count goes from 3 to 4 and back
  // to 3.
  const Case cases[] = {
      {"leak_point_add", R"(,"lat":47.25,"lon":8.5,"value":523.5)", ok_reply("3"), 4},
      {"leak_point_remove", R"(,"idx":3)", kNull, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    // Puts in an empty points entry and a dummy tile, so that their absence afterwards proves the
    // edit dropped outdated data even though it could not load new data.
    layer_info_put(*state, leaks, std::make_shared<const LayerPoints>(SensorColumns{}));
    tile_cache_put(*state, TileKey{"value", leaks, kSiteTile.z, kSiteTile.x, kSiteTile.y}, {1, 2});
    CapturedLog log;
    EXPECT_EQ(invoke(c.command, layer_args(leaks, c.args)), c.reply);
    EXPECT_EQ(layer_info_get(*state, leaks), nullptr);
    EXPECT_FALSE(has_cached_tile(leaks));
    // The first count rules out any further warning, and the second fixes the text of the one
    // expected.
    EXPECT_EQ(log.count("[WARN] "), 1u) << log.text();
    EXPECT_EQ(log.count("[WARN] " + std::string(c.command) + ": reloading the points of layer " + l +
                        " failed: internal: injected"),
              1u);
    EXPECT_EQ(rows_of(leaks).points.size(), c.points_after) << "stored once";
  }

  // A project opened meanwhile has emptied the caches; what it cached since
  // belongs to it and stays.
  std::shared_ptr<const LayerPoints> newer;
  // Opens the project again in the middle of the reload and caches an entry for it, then fails.
  // The edit's clean-up must not drop that entry, although the layer id is the same.
  testing_hooks::set_layer_info_load_failure([&](LayerId layer) {
    open_project(project_dir.path());
    newer = std::make_shared<const LayerPoints>(SensorColumns{});
    layer_info_put(*state, layer, newer);
    return std::optional<AppError>(AppError::internal("injected"));
  });
  // The idx is 3 once more, because the loop above removed the point that had it.
  EXPECT_EQ(add(leaks, R"("lat":1,"lon":2)"), ok_reply("3"));
  // Compares pointers, so an equal but rebuilt entry would not pass.
  EXPECT_EQ(layer_info_get(*state, leaks), newer);
}

TEST_F(LeakPointsTest, AFailedInsertLeavesNoDrawnFile) {
  const LayerId leaks = detected_layer("trigger");
  with_store([&](ProjectStore& store) {
    auto locked = store.lock_connection();
    // A temporary trigger belongs to the database connection and is not saved in the project file.
    // It makes the insert of a point fail, but not the creation of the drawn file.
    ASSERT_TRUE(locked->connection().execute(
        "CREATE TEMP TRIGGER refuse_point BEFORE INSERT ON sensor_point BEGIN "
        "SELECT RAISE(ABORT, 'refused'); END"));
  });
  const std::string files_before = files_reply(leaks);
  const std::string reply = add(leaks, R"("lat":47.25,"lon":8.5)");
  // Only the beginning is compared, because the rest of the message comes from the storage layer.
  EXPECT_TRUE(reply.starts_with(R"({"ok":false,"error":{"kind":"Core","message":"core: storage error: )"))
      << reply;
  // The drawn file and its first point have to be stored together or not at all; otherwise the
  // failed add would show as an empty drawn file here.
  EXPECT_EQ(files_reply(leaks), files_before);
  EXPECT_EQ(files_reply(leaks).find("(drawn)"), std::string::npos);
}

}  // namespace
}  // namespace korv::testing
