// How the plume and boundary commands fail: refused shapes, edits that
// fail inside the store, damaged stored shapes, wrong layer kinds, no open
// project and arguments that cannot be read. A failure changes nothing.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/commands/layers/boundaries.hpp"
#include "app/commands/layers/plumes.hpp"
#include "app/tests/shape_edit_testing.hpp"

namespace korv::testing {
namespace {

// Sends plume and boundary commands that must fail, compares the whole reply, and compares what
// the layer stores before and after. Failures inside the store are forced with temporary SQLite
// triggers, and damaged shapes are put in with plain SQL, past the commands that would refuse
// them. The first three tests call make_layers() before anything else, because their messages and
// queries rely on the ids and the kept shapes it creates. The last test makes its own layers and
// runs tables of commands against wrong kinds, a missing layer and a closed project.
const std::string kTriangle = "[[0,0],[1,0],[1,1]]";
// Boundary rings are given closed, so the same triangle takes four points with the first repeated,
// while plume vertices are given open.
const std::string kRing = "[[0,0],[1,0],[1,1],[0,0]]";

class ShapeEditFailuresTest : public ShapeEditTest {
 protected:
  // Layers 1 to 5: plumes with one drawn shape, boundaries with one drawn
  // feature, wind, and an empty plumes and boundaries layer.
  void make_layers() {
    plumes = layer("plumes", LayerKind::Plumes);
    boundaries = layer("boundaries", LayerKind::Boundaries);
    wind = layer("wind", LayerKind::Wind);
    empty_plumes = layer("empty plumes", LayerKind::Plumes);
    empty_boundaries = layer("empty boundaries", LayerKind::Boundaries);
    // Later messages say "layer 3" and a query names layers 4 and 5, so the creation order above
    // must not change.
    ASSERT_EQ(wind.value, 3);
    // The reply is the index of the new shape. Both kept shapes get index 0, which the updates
    // below aim at.
    ASSERT_EQ(call("plume_add", plumes, R"(,"name":"kept","vertices":)" + kTriangle),
              ok_reply("0"));
    ASSERT_EQ(call("boundary_add", boundaries, R"(,"name":"kept","rings":[)" + kRing + "]"),
              ok_reply("0"));
  }

  LayerId plumes, boundaries, wind, empty_plumes, empty_boundaries;
};

TEST_F(ShapeEditFailuresTest, ARefusedShapeWritesNothing) {
  make_layers();
  struct Case {
    const char* command;
    LayerId* layer;
    std::string more;
    std::string message;
  };
  // The updates carry a new name beside the bad shape, so a name written before the shape was
  // checked would show in stored(). The wind cases also carry bad shapes but expect the kind
  // message, which fixes the order: the layer's kind is checked before the shape.
  const Case cases[] = {
      {"plume_add", &empty_plumes, R"(,"vertices":[[0,0],[1,1]])",
       "plume polygon needs at least 3 vertices (got 2)"},
      {"plume_add", &empty_plumes, R"(,"vertices":[])",
       "plume polygon needs at least 3 vertices (got 0)"},
      {"boundary_add", &empty_boundaries, R"(,"rings":[])",
       "boundary feature must have at least one ring"},
      {"boundary_add", &empty_boundaries, R"(,"rings":[[[0,0],[1,0],[0,0]]])",
       "outer ring needs ≥4 points (got 3)"},
      {"plume_update", &plumes, R"(,"idx":0,"name":"new","vertices":[[0,0],[9,9]])",
       "plume polygon needs at least 3 vertices (got 2)"},
      {"boundary_update", &boundaries, R"(,"idx":0,"name":"new","rings":[[[5,5],[6,5],[5,5]]])",
       "outer ring needs ≥4 points (got 3)"},
      {"boundary_update", &boundaries, R"(,"idx":0,"rings":[])",
       "boundary feature must have at least one ring"},
      {"plume_add", &wind, R"(,"vertices":[[0,0]])", "plume_add: layer 3 is Wind, expected plumes"},
      {"boundary_add", &wind, R"(,"rings":[])",
       "boundary_add: layer 3 is Wind, expected boundaries"},
  };
  for (const Case& c : cases) {
    const std::string before = stored(*c.layer);
    const std::string reply = call(c.command, *c.layer, c.more);
    SCOPED_TRACE(std::string(c.command) + c.more);
    EXPECT_EQ(reply, error_reply("Internal", "internal: " + c.message));
    EXPECT_EQ(stored(*c.layer), before);
  }
  // Only layers 4 and 5 are counted, as they had no shape to begin with; the other two own the
  // files of their kept shapes.
  EXPECT_EQ(sql_rows("SELECT COUNT(*) FROM source_file WHERE layer_id IN (4, 5)"), "0\n")
      << "no drawn file for a refused shape";
}

TEST_F(ShapeEditFailuresTest, AnEditThatFailsInTheStoreLeavesNothing) {
  make_layers();
  struct Insert {
    const char* table;
    const char* command;
    LayerId* layer;
    std::string more;
  };
  const Insert inserts[] = {
      {"plume", "plume_add", &empty_plumes, R"(,"vertices":)" + kTriangle},
      {"boundary_feature", "boundary_add", &empty_boundaries, R"(,"rings":[)" + kRing + "]"},
  };
  for (const Insert& c : inserts) {
    SCOPED_TRACE(c.command);
    // RAISE(ABORT) undoes the failing statement but leaves the rest of an open transaction in
    // place. The store must therefore roll back by itself, and a drawn file added earlier in the
    // same edit would otherwise remain.
    exec(std::string("CREATE TEMP TRIGGER refuse_shape BEFORE INSERT ON ") + c.table +
         " BEGIN SELECT RAISE(ABORT, 'refused'); END");
    const std::string before = stored(*c.layer);
    EXPECT_EQ(call(c.command, *c.layer, c.more),
              error_reply("Core", "core: storage error: refused"));
    EXPECT_EQ(stored(*c.layer), before);
    EXPECT_EQ(files_reply(*c.layer), ok_reply("[]")) << "no empty drawn file";
    // The next round creates a trigger of the same name, so this one has to go first.
    exec("DROP TRIGGER refuse_shape");
  }

  // Three shapes, each with rates and planes.
  for (int shape = 1; shape < 3; ++shape) {
    // Indexes go on from the kept shape at 0, so the new ones are 1 and 2.
    ASSERT_EQ(call("plume_add", plumes, R"(,"vertices":)" + kTriangle),
              ok_reply(std::to_string(shape)));
  }
  for (std::uint32_t idx = 0; idx < 3; ++idx) set_derived(plumes, idx, 2);
  const std::string all_derived = stored(plumes);
  // Shape 2 exists and comes first in the list, while 99 does not exist. The whole call must fail
  // without resetting shape 2.
  EXPECT_EQ(call("plume_reset_derived", plumes, R"(,"idxs":[2,99])"),
            error_reply("Core", "core: invalid input: plume feature (" + id_text(plumes) +
                                    ", 99) not found"));
  EXPECT_EQ(stored(plumes), all_derived) << "shape 2 keeps its rates and planes";

  // The condition lets the planes of shape 0 be deleted and stops at shape 1, so the failure comes
  // in the middle of the reset below.
  exec(
      "CREATE TEMP TRIGGER keep_planes BEFORE DELETE ON plume_plane WHEN OLD.plume_idx = 1 "
      "BEGIN SELECT RAISE(ABORT, 'kept'); END");
  EXPECT_EQ(call("plume_reset_derived", plumes, R"(,"idxs":[0,1])"),
            error_reply("Core", "core: storage error: kept"));
  EXPECT_EQ(stored(plumes), all_derived) << "shape 0 keeps its rates too";
  exec("DROP TRIGGER keep_planes");
  // The same call works once the trigger is gone, so the failed one left nothing behind that
  // blocks a later edit.
  EXPECT_EQ(call("plume_reset_derived", plumes, R"(,"idxs":[0,1])"), kNull);
}

TEST_F(ShapeEditFailuresTest, ADamagedStoredShapeFailsTheWholeList) {
  make_layers();
  // In hex, the first 2 digits are the byte order and the next 8 the geometry type. The damages
  // below rely on this: substr(2) keeps all but the order, and substr(10) keeps all but order and
  // type.
  const std::string good =
      hex_of(encode_wkb_polygon(std::vector<Ring>{{{0, 0}, {1, 0}, {1, 1}, {0, 0}}}));
  struct Damage {
    const char* name;
    std::string hex;
    std::string message;
  };
  const Damage damages[] = {
      {"big-endian", "00" + good.substr(2), "kml parse error: only little-endian WKB is supported"},
      {"empty", "", "io: failed to fill whole buffer"},
      {"type 1", "0101000000" + good.substr(10), "kml parse error: unsupported WKB type 1"},
  };
  const std::string p = id_text(plumes);
  const std::string b = id_text(boundaries);
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.name);
    // A good shape first: the list is never answered in part.
    exec("INSERT INTO plume (layer_id, idx, file_idx, geom_wkb) VALUES (" + p + ", 1, 1, X'" +
         d.hex + "')");
    // Plain SQL bypasses the store, so the box in the rtree is added by hand. Its id packs the
    // layer into the high 32 bits and the index into the low ones: layer 1 with index 1 gives
    // 4294967297.
    exec("INSERT INTO plume_rtree VALUES (" + std::to_string(plumes.value << 32 | 1) +
         ", 0, 1, 0, 1)");
    exec("INSERT INTO boundary_feature (layer_id, idx, file_idx, geom_wkb) VALUES (" + b +
         ", 1, 1, X'" + d.hex + "')");
    exec("INSERT INTO boundary_rtree VALUES (" + std::to_string(boundaries.value << 32 | 1) +
         ", 0, 1, 0, 1)");
    // Plumes and boundaries are expected to report the damage in the same words, so one reply
    // serves for both.
    const std::string failed = error_reply("Internal", "internal: WKB decode failed: " + d.message);
    EXPECT_EQ(call("layer_plumes_indexed", plumes), failed);
    EXPECT_EQ(call("layer_boundaries_indexed", boundaries), failed);

    // Reshaping a damaged feature stores the Polygon of the given rings.
    EXPECT_EQ(call("boundary_update", boundaries, R"(,"idx":1,"rings":[)" + kRing + "]"), kNull);
    // The ring sent is the one that good was encoded from, so the stored bytes must match it
    // exactly.
    EXPECT_EQ(sql_rows("SELECT hex(geom_wkb) FROM boundary_feature WHERE idx = 1"), good + "\n");
    // Deleting works on a shape that cannot be decoded, and it frees index 1 for the next round's
    // inserts.
    EXPECT_EQ(call("plume_delete", plumes, R"(,"idx":1)"), kNull);
    EXPECT_EQ(call("boundary_delete", boundaries, R"(,"idx":1)"), kNull);
  }

  // The views name the feature or plane their writer could not read.
  const std::string cut = good.substr(0, 40);
  // Forty hex digits are 20 bytes: 13 for the order, type, ring count and point count, then 7 of
  // the 8 bytes of the first coordinate. The header still reads as a polygon, so the failure is
  // one of length. Index 12 leaves a gap after 0, which shows that the message gives the stored
  // index and not a position in the list.
  exec("INSERT INTO boundary_feature (layer_id, idx, file_idx, geom_wkb) VALUES (" + b +
       ", 12, 1, X'" + cut + "')");
  exec("INSERT INTO boundary_rtree VALUES (" + std::to_string(boundaries.value << 32 | 12) +
       ", 0, 1, 0, 1)");
  EXPECT_EQ(call("layer_boundaries_geojson", boundaries),
            error_reply("Internal",
                        "internal: boundaries GeoJSON failed: invalid boundary geometry: "
                        "feature 12: truncated WKB"));
  exec("INSERT INTO plume (layer_id, idx, file_idx, geom_wkb) VALUES (" + p + ", 4, 1, X'" + cut +
       "')");
  exec("INSERT INTO plume_rtree VALUES (" + std::to_string(plumes.value << 32 | 4) +
       ", 0, 1, 0, 1)");
  EXPECT_EQ(call("layer_plumes_geojson", plumes),
            error_reply("Internal",
                        "internal: plumes GeoJSON failed: invalid boundary geometry: "
                        "feature 4: truncated WKB"));
  // This geometry is well-formed WKB but a polygon, and a plane must be a line. The store takes it
  // as it is, so the error appears only when the view is written. The cut plume is still in the
  // layer, yet the reply names the plane.
  with_store([&](ProjectStore& store) {
    ASSERT_TRUE(store.replace_plume_planes(
        plumes, 0, {{0, 1.0, true, encode_wkb_polygon(std::vector<Ring>{{{0, 0}, {1, 0}}})}}));
  });
  EXPECT_EQ(call("layer_flux_planes_geojson", plumes),
            error_reply("Internal",
                        "internal: flux planes GeoJSON failed: invalid boundary geometry: "
                        "plane 0: expected LineString WKB (type 2)"));
}

// The text in more is appended after the layer id inside the argument object, so it is either
// empty or starts with a comma.
struct CommandArgs {
  const char* command;
  std::string more;  // readable arguments, with a shape that would be refused
};

// The list is a static local, so the pointers that the groups below keep to it stay valid.
const std::vector<CommandArgs>& plume_commands() {
  static const std::vector<CommandArgs> commands = {
      {"plume_add", R"(,"vertices":[[0,0]])"},
      {"plume_update", R"(,"idx":0,"vertices":[[0,0]])"},
      {"plume_delete", R"(,"idx":0)"},
      {"plume_reset_derived", R"(,"idxs":[0])"},
      {"layer_plumes_indexed", ""},
      {"layer_plumes_geojson", ""},
      {"layer_flux_planes_geojson", ""},
  };
  return commands;
}

const std::vector<CommandArgs>& boundary_commands() {
  static const std::vector<CommandArgs> commands = {
      {"boundary_add", R"(,"rings":[])"}, {"boundary_update", R"(,"idx":0,"rings":[])"},
      {"boundary_delete", R"(,"idx":0)"}, {"layer_boundaries_indexed", ""},
      {"layer_boundaries_geojson", ""},
  };
  return commands;
}

// Each command is tried on every kind but its own: sensor, wind and leaks layers get all twelve,
// the boundaries layer the seven plume commands and the plumes layer the five boundary ones. As
// the shapes sent are bad too, an exact match shows that the kind is checked first.
TEST_F(ShapeEditFailuresTest, KindProjectAndReading) {
  struct Other {
    LayerKind kind;
    const char* shown;
  };
  const Other others[] = {{LayerKind::Sensor, "Sensor"},
                          {LayerKind::Wind, "Wind"},
                          {LayerKind::Leaks, "Leaks"},
                          {LayerKind::Boundaries, "Boundaries"},
                          {LayerKind::Plumes, "Plumes"}};
  struct Group {
    const std::vector<CommandArgs>* commands;
    LayerKind own;
    const char* expected;
  };
  const Group groups[] = {{&plume_commands(), LayerKind::Plumes, "plumes"},
                          {&boundary_commands(), LayerKind::Boundaries, "boundaries"}};
  for (const Other& other : others) {
    const LayerId id = layer(std::string("other ") + other.shown, other.kind);
    for (const Group& group : groups) {
      if (group.own == other.kind) continue;
      for (const CommandArgs& c : *group.commands) {
        EXPECT_EQ(call(c.command, id, c.more),
                  error_reply("Internal", std::string("internal: ") + c.command + ": layer " +
                                              id_text(id) + " is " + other.shown + ", expected " +
                                              group.expected));
      }
    }
    EXPECT_EQ(stored(id), "") << "nothing written to a layer of another kind";
  }
  for (const Group& group : groups) {
    for (const CommandArgs& c : *group.commands) {
      // No layer 99 exists, as only five were made so far. This error comes from the core and not
      // from the kind check, so its kind is "Core".
      EXPECT_EQ(call(c.command, LayerId{99}, c.more),
                error_reply("Core", "core: layer not found: LayerId(99)"))
          << c.command;
    }
  }

  // Reading fails before the body; an empty list of rings is read and then
  // refused by it.
  const LayerId shapes = layer("shapes", LayerKind::Plumes);
  const LayerId areas = layer("areas", LayerKind::Boundaries);
  // Only the start of the reply is compared here; the wording after the length is left open.
  const std::string short_vertex = call("plume_add", shapes, R"(,"vertices":[[0,0],[1]])");
  EXPECT_TRUE(short_vertex.starts_with(
      R"({"ok":false,"error":"invalid args `vertices` for command `plume_add`: invalid length 1)"))
      << short_vertex;
  // A vertex must have exactly two numbers, so three are refused as well. Errors in reading
  // arguments are a plain string in the reply, not an object with a kind and a message.
  EXPECT_EQ(call("plume_add", shapes, R"(,"vertices":[[0,0],[1,0,2]])"),
            text_error_reply("invalid args `vertices` for command `plume_add`: invalid length 3, "
                             "expected fewer elements in array"));
  EXPECT_EQ(
      call("plume_reset_derived", shapes, R"(,"idxs":[-1])"),
      text_error_reply("invalid args `idxs` for command `plume_reset_derived`: invalid value: "
                       "integer `-1`, expected u32"));
  // The empty rings would be refused too, but the unreadable name is reported, since the body has
  // not run yet.
  EXPECT_EQ(
      call("boundary_add", areas, R"(,"name":7,"rings":[])"),
      text_error_reply("invalid args `name` for command `boundary_add`: invalid type: integer "
                       "`7`, expected a string"));
  EXPECT_EQ(call("boundary_add", areas, R"(,"rings":[])"),
            error_reply("Internal", "internal: boundary feature must have at least one ring"));

  // The boundary commands are sent to a plumes layer here and still answer that no project is
  // open, so that check comes before the one on the kind.
  ASSERT_TRUE(take_active_project(*state));
  for (const Group& group : groups) {
    for (const CommandArgs& c : *group.commands) {
      EXPECT_EQ(call(c.command, shapes, c.more),
                error_reply("NoActiveProject", "no project is currently open"))
          << c.command;
    }
  }
}

}  // namespace
}  // namespace korv::testing
