/*
 * Checks batch writes to and removals from SQLite rtree tables against what the rtree module and
 * the plain rows say. The first tests keep a twin: wind_rtree gets the boxes through ordinary
 * INSERTs and DELETEs while sensor_rtree goes through the batch functions, and both must then hold
 * the same entries and answer the same windows. The later tests write, move and delete files and
 * layers through the store and compare the tree with the sensor_point rows. Expected root shapes
 * rest on 51 cells to a node, and asserts on the route choosers pin which route a size takes.
 */
#include "storage/rtree_pack.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "storage/tests/layer_testing.hpp"

namespace korv {
namespace {

using testing::query_rows;
using testing::query_text;
using testing::raw_execute;
using testing::sensor_point;
using testing::StoreTest;

// One entry as a caller hands it over: REAL bounds, before any rounding.
struct Box {
  // Windows reuse this type with id 0, which window_ids does not read.
  std::int64_t id;
  double min_lat, max_lat, min_lon, max_lon;
};

// rtree_entry takes each bound to float32, so these entries can be wider than the boxes they come
// from. Edge windows must be built from this result, since the tree compares against the stored
// bounds and not the REAL ones.
std::vector<RtreeEntry> rounded(const std::vector<Box>& boxes) {
  std::vector<RtreeEntry> entries;
  for (const Box& b : boxes)
    entries.push_back(rtree_entry(b.id, b.min_lat, b.max_lat, b.min_lon, b.max_lon));
  return entries;
}

// The same boxes INSERTed one by one, as the module stores them.
void insert_each(sqlite::Connection& connection, std::string_view tree,
                 const std::vector<Box>& boxes) {
  // One statement serves all boxes. SQLite refuses new bindings on a statement that has run and
  // has not been reset, so the reset comes first in each turn. A failed ASSERT leaves just this
  // helper: the test is marked as failed, but the caller goes on with a partly filled tree.
  auto insert = sqlite::Statement::prepare(
      connection, "INSERT INTO " + std::string(tree) +
                      " (id, min_lat, max_lat, min_lon, max_lon) VALUES (?,?,?,?,?)");
  ASSERT_TRUE(insert);
  for (const Box& b : boxes) {
    ASSERT_TRUE(insert->reset());
    ASSERT_TRUE(insert->bind_int64(1, b.id));
    ASSERT_TRUE(insert->bind_double(2, b.min_lat));
    ASSERT_TRUE(insert->bind_double(3, b.max_lat));
    ASSERT_TRUE(insert->bind_double(4, b.min_lon));
    ASSERT_TRUE(insert->bind_double(5, b.max_lon));
    ASSERT_TRUE(insert->run());
  }
}

// The module's own check of its tables: that nodes, parent links and the id table agree and that
// each node's cells lie within its parent's cell. A whole tree gives the single row ok, which
// query_rows ends with a newline.
std::string tree_check(sqlite::Connection& connection, std::string_view tree) {
  return query_rows(connection, "SELECT rtreecheck('" + std::string(tree) + "')");
}

// The ids of a window, in id order, one per line.
std::string window_ids(sqlite::Connection& connection, std::string_view tree, const Box& w) {
  // Two boxes overlap when each one's maximum reaches the other's minimum, edges included. With 17
  // significant digits a double reads back as the same value, so a window placed on a stored edge
  // really touches it. The name is printed with an explicit length because a string_view need not
  // end in a zero byte.
  char sql[256];
  std::snprintf(
      sql, sizeof sql,
      "SELECT id FROM %.*s WHERE max_lat >= %.17g AND min_lat <= %.17g AND max_lon >= %.17g AND "
      "min_lon <= %.17g ORDER BY id",
      static_cast<int>(tree.size()), tree.data(), w.min_lat, w.max_lat, w.min_lon, w.max_lon);
  return query_rows(connection, sql);
}

// OnePlace gives all entries the same coordinates, so position cannot tell them apart and a
// builder that sorts or splits by it meets nothing but ties.
enum class Shape { Points, Boxes, OnePlace };

std::vector<Box> make_boxes(Shape shape, std::size_t count, std::uint32_t seed) {
  std::mt19937_64 random(seed);
  std::uniform_real_distribution<double> lat(50.0, 51.0);
  std::uniform_real_distribution<double> lon(7.0, 8.5);
  std::uniform_real_distribution<double> size(0.0, 0.01);
  std::vector<Box> boxes;
  // Even i go to layer 1 and odd i to layer 2. The multiplier shares no factor with the modulus,
  // so numbers do not repeat below 1,000,003 entries, yet they jump about: i = 126 gives 997,794
  // and i = 127 wraps to 5,710. Ids depend on i alone, so two calls with different seeds yield the
  // same ids, and callers that mix batches must shift one of them.
  for (std::size_t i = 0; i < count; ++i) {
    // Ids of two layers, and not in the order of the boxes.
    const std::int64_t id =
        rtree_entry_id(LayerId{1 + static_cast<std::int64_t>(i % 2)}, (i * 7919) % 1'000'003);
    switch (shape) {
      case Shape::Points: {
        const double y = lat(random), x = lon(random);
        boxes.push_back({id, y, y, x, x});
        break;
      }
      case Shape::Boxes: {
        const double y = lat(random), x = lon(random);
        // Sizes start at 0, so a maximum is not below its minimum. The two draws stand in a braced
        // list, which C++ evaluates left to right, so the sequence of random numbers is fixed.
        boxes.push_back({id, y, y + size(random), x, x + size(random)});
        break;
      }
      case Shape::OnePlace:
        boxes.push_back({id, 50.3, 50.3, 7.7, 7.7});
        break;
    }
  }
  return boxes;
}

// Windows inside the data, outside it, on an entry's edges (as the tree
// stores them), and the whole world.
std::vector<Box> windows_for(const std::vector<RtreeEntry>& stored) {
  // Needs at least one entry. With a single one both references name it, as 1 / 2 is 0. The bounds
  // are float32 values, which a double holds exactly, so the windows that start at a's maximum or
  // end at b's minimum meet the entry in one corner point and must still find it.
  const RtreeEntry& a = stored.front();
  const RtreeEntry& b = stored[stored.size() / 2];
  return {
      {0, 50.25, 50.75, 7.25, 8.0},
      {0, 50.0, 50.1, 7.0, 7.2},
      {0, -10.0, -5.0, 100.0, 120.0},
      {0, a.max_lat, a.max_lat + 1.0, a.max_lon, a.max_lon + 1.0},
      {0, b.min_lat - 1.0, b.min_lat, b.min_lon - 1.0, b.min_lon},
      {0, b.min_lat, b.max_lat, b.min_lon, b.max_lon},
      {0, -90.0, 90.0, -180.0, 180.0},
  };
}

// How the packed tree gets its entries: packed into an empty tree, or a
// first half packed and the second added by one of the two routes.
enum class Build { PackedEmpty, ThenRebuilt, ThenPerRow };

class RtreePackTest : public StoreTest {};

TEST_F(RtreePackTest, APackedTreeAnswersEveryWindowAsInsertedEntriesDo) {
  struct Case {
    const char* name;
    Shape shape;
    std::size_t count;
  };
  // 51 cells fill a node of a 4096-byte page; 51 * 51 fill two levels.
  const Case cases[] = {
      {"single entry", Shape::Points, 1},
      {"one node full", Shape::Points, 51},
      {"one past a node", Shape::Boxes, 52},
      {"two levels full", Shape::Points, 51 * 51},
      {"one past two levels", Shape::Boxes, 51 * 51 + 1},
      {"equal coordinates", Shape::OnePlace, 700},
      {"three levels of boxes", Shape::Boxes, 6000},
  };
  auto locked = store_.lock_connection();
  sqlite::Connection& connection = locked->connection();
  for (const Case& c : cases) {
    for (const Build build : {Build::PackedEmpty, Build::ThenRebuilt, Build::ThenPerRow}) {
      SCOPED_TRACE(std::string(c.name) + ", build " + std::to_string(static_cast<int>(build)));
      // The tables outlive a turn of the loop, so both trees are emptied before each build.
      raw_execute(connection, "DELETE FROM sensor_rtree; DELETE FROM wind_rtree");
      const std::vector<Box> boxes =
          make_boxes(c.shape, c.count, static_cast<std::uint32_t>(c.count));
      insert_each(connection, "wind_rtree", boxes);
      if (build == Build::PackedEmpty) {
        ASSERT_TRUE(add_rtree_entries(connection, RowTable::SensorPoint, rounded(boxes),
                                      RtreeWrite::Packed));
      } else {
        // With one entry the half is 0: the first call then gets an empty batch, which must
        // succeed, and the second gets everything. With 51 the halves are 25 and 26. The braces
        // below build a vector from two iterators, not a list of two boxes.
        const auto half = static_cast<std::ptrdiff_t>(boxes.size() / 2);
        ASSERT_TRUE(add_rtree_entries(connection, RowTable::SensorPoint,
                                      rounded({boxes.begin(), boxes.begin() + half}),
                                      RtreeWrite::Packed));
        ASSERT_TRUE(add_rtree_entries(
            connection, RowTable::SensorPoint, rounded({boxes.begin() + half, boxes.end()}),
            build == Build::ThenRebuilt ? RtreeWrite::Packed : RtreeWrite::PerRow));
      }
      EXPECT_EQ(tree_check(connection, "sensor_rtree"), "ok\n");
      // Compares ids and stored bounds for all entries, so a bound that was rounded differently
      // shows up here even if no window happens to hit it.
      EXPECT_EQ(query_rows(connection, "SELECT * FROM sensor_rtree ORDER BY id"),
                query_rows(connection, "SELECT * FROM wind_rtree ORDER BY id"));
      for (const Box& window : windows_for(rounded(boxes))) {
        const std::string expected = window_ids(connection, "wind_rtree", window);
        EXPECT_EQ(window_ids(connection, "sensor_rtree", window), expected)
            << "window " << window.min_lat << " " << window.max_lat << " " << window.min_lon << " "
            << window.max_lon;
      }
    }
  }
}

// Near 51 the float32 steps are about 0.000004 apart, so both latitudes of entry 1 fall between
// the same two neighbours. Rounded to nearest they would become one value below the real box, and
// a search at the real latitude would miss it; rounded outward they span the whole step. In entry
// 3 the longitudes widen to -180 and 180, and in entry 4 the small positive ones lie below
// float32's normal range.
TEST_F(RtreePackTest, PackedBoxesAreRoundedOutwardAsAnInsertRoundsThem) {
  // None of these is a float32; the boxes straddle zero, one is a point.
  const std::vector<Box> boxes = {
      {1, 51.1234567, 51.1234568, 7.0000001, 7.3},
      {2, -0.1, 0.1, -33.333333333, -33.333333332},
      {3, 0.3, 0.3, -179.99999999, 179.99999999},
      {4, -89.987654321, -1e-9, 1e-40, 2e-40},
      {5, 12.345678901234, 12.345678901234, -0.7, -0.7},
  };
  auto locked = store_.lock_connection();
  sqlite::Connection& connection = locked->connection();
  insert_each(connection, "wind_rtree", boxes);
  ASSERT_TRUE(
      add_rtree_entries(connection, RowTable::SensorPoint, rounded(boxes), RtreeWrite::Packed));
  for (const Box& b : boxes) {
    const std::string id = std::to_string(b.id);
    EXPECT_EQ(query_rows(connection, "SELECT * FROM sensor_rtree WHERE id = " + id),
              query_rows(connection, "SELECT * FROM wind_rtree WHERE id = " + id))
        << "entry " << id;
  }
  EXPECT_EQ(tree_check(connection, "sensor_rtree"), "ok\n");
}

// Each bad batch is tried on all three write routes. They must report the fault in words that hold
// the same fragment, and after the rollback the tree must again have exactly the 600 entries
// packed at the start.
TEST_F(RtreePackTest, ABadBatchFailsAsTheModuleWouldAndRollsBackToAWholeTree) {
  auto locked = store_.lock_connection();
  sqlite::Connection& connection = locked->connection();
  std::vector<Box> boxes = make_boxes(Shape::Points, 600, 3);
  ASSERT_TRUE(
      add_rtree_entries(connection, RowTable::SensorPoint, rounded(boxes), RtreeWrite::Packed));
  struct Case {
    const char* name;
    Box bad;
    const char* message;
  };
  const Case cases[] = {
      {"minimum above maximum", {777, 50.5, 50.4, 7.0, 7.0}, "min_lat<=max_lat"},
      {"longitudes swapped", {778, 50.0, 50.0, 7.1, 7.0}, "min_lon<=max_lon"},
      {"an id the tree holds", {boxes[10].id, 50.0, 50.0, 7.0, 7.0}, "constraint"},
  };
  for (const Case& c : cases) {
    for (const RtreeWrite route : {RtreeWrite::Packed, RtreeWrite::PerRow, RtreeWrite::Joined}) {
      SCOPED_TRACE(std::string(c.name) + ", route " + std::to_string(static_cast<int>(route)));
      // Seed 4 gives new positions but the same ids as the tree already holds, hence the shift by
      // 5,000,000. It keeps the entries in their layers and leaves the bad entry as the one reason
      // to fail.
      std::vector<Box> batch = make_boxes(Shape::Points, 600, 4);
      for (Box& b : batch) b.id += 5'000'000;
      // In the middle of the batch, so that 300 good entries come before the bad one and a route
      // may have written some of them when it fails.
      batch[300] = c.bad;
      // A failed batch may leave the tree half written, and the caller has to undo it. ROLLBACK TO
      // restores the tables but keeps the savepoint on the stack, so RELEASE follows. Both run
      // before the ASSERT, so a failing check does not leave the savepoint open.
      raw_execute(connection, "SAVEPOINT batch");
      auto added = add_rtree_entries(connection, RowTable::SensorPoint, rounded(batch), route);
      raw_execute(connection, "ROLLBACK TO batch; RELEASE batch");
      ASSERT_FALSE(added);
      EXPECT_NE(added.error().display().find(c.message), std::string::npos)
          << added.error().display();
      EXPECT_EQ(tree_check(connection, "sensor_rtree"), "ok\n");
      EXPECT_EQ(testing::query_int(connection, "SELECT count(*) FROM sensor_rtree"), 600);
    }
  }
}

// The children of the root, which a batch joined under it adds to.
std::int64_t root_children(sqlite::Connection& connection) {
  // The module keeps its root as node 1 and one row in this table for each other node, naming its
  // parent. A root that is itself a leaf gives 0.
  return testing::query_int(connection, "SELECT count(*) FROM sensor_rtree_parent WHERE parentnode = 1");
}

// The root's child count shows which way a batch went in. A tree of 40 is a single leaf with no
// level to join beside, so it is packed together with its batch: 340 entries need 7 leaves of 51.
// In the case with three batches the root gains 2, 1 and 2 children on top of its 3, which makes
// 8.
TEST_F(RtreePackTest, AJoinedBatchAnswersAsInsertedEntriesDoAndTheModuleEditsItAfter) {
  struct Case {
    const char* name;
    std::size_t tree;
    // Joined in turn, each onto the tree that the one before left.
    std::vector<std::size_t> batches;
    // The root's children at the end; -1 where the module's own splits decide.
    std::int64_t children;
  };
  // 51 cells to a node: a tree of 6000 has 118 leaves under 3 nodes under
  // the root; 3000 entries make 2 such nodes, 300 make one leaf's chain. A
  // tree of 51 * 51 fills its root with leaves: a batch goes under a new
  // root beside it, in nodes of the old root's height (3000 make 2).
  const Case cases[] = {
      {"a batch of whole subtrees", 6000, {3000}, 3 + 2},
      {"a leaf's worth, through nodes of one child", 6000, {300}, 3 + 1},
      {"batches joined one after another", 6000, {3000, 300, 3000}, 3 + 2 + 1 + 2},
      {"under a root that is a leaf: packed with the tree", 40, {300}, 7},
      {"under a full root: a level up, beside it", 51 * 51, {300}, 1 + 1},
      {"under a full root, a batch of whole subtrees", 51 * 51, {3000}, 1 + 2},
      {"a level up, then beside it", 51 * 51, {3000, 3000}, 1 + 2 + 2},
  };
  auto locked = store_.lock_connection();
  sqlite::Connection& connection = locked->connection();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    raw_execute(connection, "DELETE FROM sensor_rtree; DELETE FROM wind_rtree");
    std::size_t total = c.tree;
    for (std::size_t batch : c.batches) total += batch;
    const std::vector<Box> boxes = make_boxes(Shape::Boxes, total, static_cast<std::uint32_t>(total));
    insert_each(connection, "wind_rtree", boxes);
    // Walks through the boxes so that tree and batches take neighbouring slices: for 6000 with
    // 3000, 300 and 3000 these are 0 to 6000, to 9000, to 9300 and to 12300. The twin already
    // holds all of them.
    auto from = boxes.begin();
    ASSERT_TRUE(add_rtree_entries(connection, RowTable::SensorPoint,
                                  rounded({from, from + static_cast<std::ptrdiff_t>(c.tree)}),
                                  RtreeWrite::Packed));
    from += static_cast<std::ptrdiff_t>(c.tree);
    for (std::size_t batch : c.batches) {
      ASSERT_TRUE(add_rtree_entries(connection, RowTable::SensorPoint,
                                    rounded({from, from + static_cast<std::ptrdiff_t>(batch)}),
                                    RtreeWrite::Joined));
      from += static_cast<std::ptrdiff_t>(batch);
    }
    if (c.children >= 0) {
      EXPECT_EQ(root_children(connection), c.children);
    }
    // Then as the module edits a tree: a third of the entries deleted, a
    // few hundred inserted one by one, on both trees alike.
    for (int step = 0; step < 2; ++step) {
      SCOPED_TRACE(step == 0 ? "as written" : "after the module's edits");
      EXPECT_EQ(tree_check(connection, "sensor_rtree"), "ok\n");
      EXPECT_EQ(query_rows(connection, "SELECT * FROM sensor_rtree ORDER BY id"),
                query_rows(connection, "SELECT * FROM wind_rtree ORDER BY id"));
      for (const Box& window : windows_for(rounded(boxes))) {
        EXPECT_EQ(window_ids(connection, "sensor_rtree", window),
                  window_ids(connection, "wind_rtree", window))
            << "window " << window.min_lat << " " << window.max_lat << " " << window.min_lon << " "
            << window.max_lon;
      }
      if (step == 1) break;
      raw_execute(connection, "DELETE FROM sensor_rtree WHERE id % 3 = 0; DELETE FROM wind_rtree WHERE id % 3 = 0");
      std::vector<Box> more = make_boxes(Shape::Points, 400, 99);
      // make_boxes would hand out ids that the trees may still hold. Its numbers within a layer
      // stay below 1,000,003, so the shift keeps the new ones clear of them.
      for (Box& b : more) b.id += 9'000'000;
      insert_each(connection, "sensor_rtree", more);
      insert_each(connection, "wind_rtree", more);
    }
  }
}

// The function under test picks the route itself, and the root's child count tells which one it
// took. Beside a tree of 3000 a joined batch of 4500 leaves 2 + 2 = 4 children, where packing all
// 7500 entries together would leave 3.
TEST_F(RtreePackTest, ANewLayersLargeBatchIsJoinedBesideTheTreeRatherThanPackedWithIt) {
  struct Case {
    const char* name;
    std::size_t tree;
    std::size_t batch;
    // The root's children after the batch; -1 where the module's own splits decide.
    std::int64_t children;
  };
  // 51 cells to a node: 3000 entries make 59 leaves under 2 nodes, 4500
  // make 89 under 2, 6000 make 118 under 3; packed together, 7500 make 3.
  const Case cases[] = {
      {"beside a tree it would have been packed with", 3000, 4500, 2 + 2},
      {"beside a larger tree", 6000, 6000, 3 + 3},
      {"beside a tree whose root is full: a level up", 51 * 51, 6000, 1 + 3},
      {"into an empty tree: packed", 0, 6000, 3},
      {"a small batch: entry by entry, as usual", 6000, 300, -1},
  };
  auto locked = store_.lock_connection();
  sqlite::Connection& connection = locked->connection();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    raw_execute(connection, "DELETE FROM sensor_rtree; DELETE FROM wind_rtree");
    const std::vector<Box> boxes =
        make_boxes(Shape::Boxes, c.tree + c.batch, static_cast<std::uint32_t>(c.tree + 7));
    insert_each(connection, "wind_rtree", boxes);
    const auto split = boxes.begin() + static_cast<std::ptrdiff_t>(c.tree);
    // With no tree entries split equals begin, and the batch meets a tree that is really empty.
    if (c.tree > 0) {
      ASSERT_TRUE(add_rtree_entries(connection, RowTable::SensorPoint, rounded({boxes.begin(), split}),
                                    RtreeWrite::Packed));
    }
    ASSERT_TRUE(add_new_layer_rtree_entries(connection, RowTable::SensorPoint, rounded({split, boxes.end()})));
    if (c.children >= 0) {
      EXPECT_EQ(root_children(connection), c.children);
    }
    EXPECT_EQ(tree_check(connection, "sensor_rtree"), "ok\n");
    EXPECT_EQ(query_rows(connection, "SELECT * FROM sensor_rtree ORDER BY id"),
              query_rows(connection, "SELECT * FROM wind_rtree ORDER BY id"));
    for (const Box& window : windows_for(rounded(boxes))) {
      EXPECT_EQ(window_ids(connection, "sensor_rtree", window), window_ids(connection, "wind_rtree", window));
    }
  }
}

// The entries of `tree` in `ranges`, in id order, as the module answers them.
std::vector<RtreeEntry> entries_in(sqlite::Connection& connection, std::string_view tree,
                                   const std::vector<EntryIdRange>& ranges) {
  // Reads the whole table and filters here, so an entry that lies in two ranges is still listed
  // once. Ranges include their begin and exclude their end.
  std::vector<RtreeEntry> entries;
  auto select =
      sqlite::Statement::prepare(connection, "SELECT id, min_lat, max_lat, min_lon, max_lon FROM " +
                                                 std::string(tree) + " ORDER BY id");
  while (*select->step()) {
    const std::int64_t id = select->column_int64(0);
    const bool inside = std::any_of(ranges.begin(), ranges.end(), [&](const EntryIdRange& r) {
      return id >= r.begin && id < r.end;
    });
    if (!inside) continue;
    // The table stores float32 bounds and returns them as REAL, so the casts lose nothing and the
    // entries can be compared for equality.
    entries.push_back({id, static_cast<float>(select->column_double(1)),
                       static_cast<float>(select->column_double(2)),
                       static_cast<float>(select->column_double(3)),
                       static_cast<float>(select->column_double(4))});
  }
  return entries;
}

void delete_each_in(sqlite::Connection& connection, std::string_view tree,
                    const std::vector<EntryIdRange>& ranges) {
  // The module's own deletes, with the same half-open bounds as the batch removal. A range that
  // holds no entry deletes nothing and is no error.
  for (const EntryIdRange& r : ranges) {
    raw_execute(connection, "DELETE FROM " + std::string(tree) + " WHERE id >= " +
                                std::to_string(r.begin) + " AND id < " + std::to_string(r.end));
  }
}

// The depth node 1 records.
std::int64_t tree_depth(sqlite::Connection& connection) {
  // The root's data starts with the depth as two bytes, high byte first. A root over nodes over
  // leaves, as 6000 packed entries need, reads "0002" and gives 2; a root that is a leaf gives 0.
  return std::stoll(
      query_text(connection,
                 "SELECT hex(substr(data, 1, 2)) FROM sensor_rtree_node WHERE nodeno = 1"),
      nullptr, 16);
}

TEST_F(RtreePackTest, RemovedRangesLeaveTheTreeAnsweringAsItsTwinDoesAfterTheModulesDeletes) {
  // Joined and Raised are written by the same route. The tree rises because 51 * 51 packed entries
  // fill the root, so there is no free cell for the joined nodes.
  enum class Layout { Packed, Joined, Raised };
  struct Case {
    const char* name;
    Layout layout;
    // The entries of layers 1 and 2 mixed; those of layer 3 written last,
    // joined or raised where the layout says.
    std::size_t mixed;
    std::size_t last;
    std::vector<EntryIdRange> ranges;
  };
  const auto layer_range = [](std::int64_t layer) { return *layer_entry_id_range(LayerId{layer}); };
  // The first id of layer 1, from which the scattered ranges are counted. Layer 9 is not written,
  // so its range holds nothing.
  const std::int64_t one = layer_range(1).begin;
  const Case cases[] = {
      {"one of two layers sharing nodes", Layout::Packed, 6000, 0, {layer_range(2)}},
      {"scattered ids and a range holding none",
       Layout::Packed,
       6000,
       0,
       {{one, one + 300'000},
        {one + 500'000, one + 500'001},
        {one + 700'000, one + 800'000},
        layer_range(9)}},
      {"a layer joined under the root", Layout::Joined, 6000, 4500, {layer_range(3)}},
      {"the layers beside a joined one",
       Layout::Joined,
       6000,
       4500,
       {layer_range(1), layer_range(2)}},
      {"a layer that raised the tree", Layout::Raised, 51 * 51, 3000, {layer_range(3)}},
      {"the layers under the raised root's old half",
       Layout::Raised,
       51 * 51,
       3000,
       {layer_range(1), layer_range(2)}},
      {"a joined layer's part and a mixed layer",
       Layout::Joined,
       6000,
       4500,
       {layer_range(1), {layer_range(3).begin, layer_range(3).begin + 2000}}},
      {"everything", Layout::Joined, 3000, 4500, {{0, layer_range(4).begin}}},
  };
  auto locked = store_.lock_connection();
  sqlite::Connection& connection = locked->connection();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    raw_execute(connection, "DELETE FROM sensor_rtree; DELETE FROM wind_rtree");
    std::vector<Box> boxes =
        make_boxes(Shape::Boxes, c.mixed + c.last, static_cast<std::uint32_t>(c.mixed + 11));
    // make_boxes deals its ids to layers 1 and 2. The last entries are renumbered into layer 3, so
    // that one id range covers just what the second write added.
    for (std::size_t i = c.mixed; i < boxes.size(); ++i)
      boxes[i].id = rtree_entry_id(LayerId{3}, i);
    insert_each(connection, "wind_rtree", boxes);
    const auto split = boxes.begin() + static_cast<std::ptrdiff_t>(c.mixed);
    ASSERT_TRUE(add_rtree_entries(connection, RowTable::SensorPoint,
                                  rounded({boxes.begin(), split}), RtreeWrite::Packed));
    // Taken between the two writes, so it is the depth of the packed part alone: 1 for 51 * 51
    // entries, 2 for 6000.
    const std::int64_t depth_before = tree_depth(connection);
    if (c.last > 0) {
      ASSERT_TRUE(add_rtree_entries(connection, RowTable::SensorPoint,
                                    rounded({split, boxes.end()}), RtreeWrite::Joined));
    }
    if (c.layout == Layout::Raised) {
      ASSERT_EQ(tree_depth(connection), depth_before + 1);
    }
    // Read from the twin before anything is deleted. It comes in id order, which is why the
    // reported entries are sorted before the comparison.
    const std::vector<RtreeEntry> expected_removed = entries_in(connection, "wind_rtree", c.ranges);
    // An empty route leaves the choice to the function. The other three are forced even where it
    // would choose differently, since all of them must give the same result on any of these trees.
    for (const std::optional<RtreeRemoval> route :
         {std::optional<RtreeRemoval>{}, std::optional{RtreeRemoval::PerRow},
          std::optional{RtreeRemoval::Pruned}, std::optional{RtreeRemoval::Packed}}) {
      SCOPED_TRACE(route ? "route " + std::to_string(static_cast<int>(*route))
                         : "the chosen route");
      // Each route meets the same two trees.
      raw_execute(connection, "SAVEPOINT removal");
      std::vector<RtreeEntry> removed;
      auto count =
          remove_rtree_entries(connection, RowTable::SensorPoint, c.ranges, route, &removed);
      ASSERT_TRUE(count) << count.error().display();
      EXPECT_EQ(*count, expected_removed.size());
      std::sort(removed.begin(), removed.end(),
                [](const RtreeEntry& a, const RtreeEntry& b) { return a.id < b.id; });
      EXPECT_EQ(removed, expected_removed);
      delete_each_in(connection, "wind_rtree", c.ranges);
      // Of the raised cases, the one with a single range removes all of layer 3. The root would
      // then keep one child, so the pruned tree is expected to drop from depth 2 back to 1.
      if (c.layout == Layout::Raised && c.ranges.size() == 1 && route == RtreeRemoval::Pruned) {
        EXPECT_EQ(tree_depth(connection), depth_before)
            << "the raised level is gone with its layer";
      }
      // Then as the module edits a tree, on both trees alike.
      for (int step = 0; step < 2; ++step) {
        SCOPED_TRACE(step == 0 ? "as removed" : "after the module's edits");
        EXPECT_EQ(tree_check(connection, "sensor_rtree"), "ok\n");
        EXPECT_EQ(query_rows(connection, "SELECT * FROM sensor_rtree ORDER BY id"),
                  query_rows(connection, "SELECT * FROM wind_rtree ORDER BY id"));
        // The windows come from all boxes written, including those now removed, so the edges of
        // removed entries are asked for as well.
        for (const Box& window : windows_for(rounded(boxes))) {
          EXPECT_EQ(window_ids(connection, "sensor_rtree", window),
                    window_ids(connection, "wind_rtree", window))
              << "window " << window.min_lat << " " << window.max_lat << " " << window.min_lon
              << " " << window.max_lon;
        }
        if (step == 1) break;
        raw_execute(
            connection,
            "DELETE FROM sensor_rtree WHERE id % 5 = 0; DELETE FROM wind_rtree WHERE id % 5 = 0");
        std::vector<Box> more = make_boxes(Shape::Points, 400, 98);
        for (Box& b : more) b.id += 9'000'000;
        insert_each(connection, "sensor_rtree", more);
        insert_each(connection, "wind_rtree", more);
      }
      // Undoes the removal, the twin's deletes and the later edits together, so the next route
      // starts from the trees as they were written.
      raw_execute(connection, "ROLLBACK TO removal; RELEASE removal");
    }
  }
}

// Survey lines of float-exact positions, so that a window with float-exact
// edges selects the same points from the rows as from the tree.
std::vector<SensorPointRecord> survey(int count, int seed) {
  std::vector<SensorPointRecord> points;
  for (int i = 0; i < count; ++i) {
    // Integer division puts 100 points on a line. Steps of 1/256 and 1/512 degree are powers of
    // two, which float32 holds exactly at this size. For i = 250 and seed 1 the line is 2, the
    // latitude 50.0078125 and the longitude 7 + 251/512 = 7.490234375. Other divisors could bring
    // rounding in, and tree and rows could then differ at a window's edge.
    const int line = (i + seed) / 100;
    SensorPointRecord p = sensor_point(50.0 + line / 256.0, 7.0 + ((i * 37 + seed) % 1000) / 512.0);
    p.value = i;
    points.push_back(p);
  }
  return points;
}

class RtreeMixedLifeTest : public StoreTest {
 protected:
  // The tree is whole and holds exactly one entry per row, and the tile
  // query of each layer and window returns the rows that bare SQL finds.
  void expect_consistent(const std::vector<LayerId>& layers, const std::string& step) {
    SCOPED_TRACE(step);
    EXPECT_EQ(rows("SELECT rtreecheck('sensor_rtree')"), "ok\n");
    EXPECT_EQ(count("SELECT count(*) FROM sensor_rtree"),
              count("SELECT count(*) FROM sensor_point"));
    // The edges are multiples of 1/8, or whole degrees, so survey lines can lie right on them and
    // the inclusive comparison is tested too.
    const LayerBbox windows[] = {
        {50.0, 50.25, 7.0, 8.0}, {50.125, 50.5, 7.5, 7.75}, {-90, 90, -180, 180}};
    for (const LayerId layer : layers) {
      for (const LayerBbox& w : windows) {
        auto tile = store_.query_sensor_tile_raw(layer, w, 1, ColorAttribute::Value);
        ASSERT_TRUE(tile);
        std::vector<std::tuple<double, double, std::uint32_t>> got;
        for (const auto& [point, file] : *tile) got.emplace_back(point.lat, point.lon, file);
        // The tile's order is not part of the check. Both lists are put in the order of latitude,
        // longitude and file, so they are compared as multisets and points at one place still
        // count singly.
        std::sort(got.begin(), got.end());
        char sql[320];
        std::snprintf(sql, sizeof sql,
                      "SELECT lat, lon, file_idx FROM sensor_point WHERE layer_id = %lld AND lat "
                      "BETWEEN %.17g "
                      "AND %.17g AND lon BETWEEN %.17g AND %.17g ORDER BY lat, lon, file_idx",
                      static_cast<long long>(layer.value), w.min_lat, w.max_lat, w.min_lon,
                      w.max_lon);
        std::vector<std::tuple<double, double, std::uint32_t>> bare;
        {
          // The scope gives the lock back before the store is asked again below.
          auto locked = store_.lock_connection();
          auto statement = sqlite::Statement::prepare(locked->connection(), sql);
          ASSERT_TRUE(statement);
          while (*statement->step()) {
            bare.emplace_back(statement->column_double(0), statement->column_double(1),
                              static_cast<std::uint32_t>(statement->column_int64(2)));
          }
        }
        EXPECT_EQ(got, bare) << "layer " << layer.value << ", window " << w.min_lat << ".."
                             << w.max_lat;
        auto listed = store_.count_sensor_points_in_bbox(layer, w);
        ASSERT_TRUE(listed);
        EXPECT_EQ(*listed, static_cast<std::int64_t>(got.size()));
      }
    }
  }
};

// The sizes follow the tree's growth: 3000 into an empty tree, 2000 more make 5000, 4000 more
// 9000, then 600 and at last 4500 onto 9600. The asserts come first so that a changed threshold
// fails here and the steps do not quietly test another route than their names say. File numbers
// count from 1 in each layer, so moving files 1 and 3 of a moves 3000 + 600 rows.
TEST_F(RtreeMixedLifeTest, PackedTreesLiveThroughFilesAddedDeletedMovedAndLayersDeleted) {
  // The routes the store picks for the sizes below.
  ASSERT_EQ(choose_rtree_write(0, 3000), RtreeWrite::Packed);
  ASSERT_EQ(choose_rtree_write(3000, 2000), RtreeWrite::Packed);
  ASSERT_EQ(choose_rtree_write(9000, 600), RtreeWrite::PerRow);
  ASSERT_EQ(choose_rtree_write(9600, 4500), RtreeWrite::Joined);
  const LayerId a = layer("a");
  const LayerId b = layer("b");
  write_file(a, LayerKind::Sensor, survey(3000, 1));
  expect_consistent({a, b}, "a first file packed into an empty tree");
  write_file(a, LayerKind::Sensor, survey(2000, 2));
  expect_consistent({a, b}, "a second file: the tree rebuilt");
  write_file(b, LayerKind::Sensor, survey(4000, 3));
  write_file(a, LayerKind::Sensor, survey(600, 4));
  expect_consistent({a, b}, "a file inserted entry by entry");
  write_file(b, LayerKind::Sensor, survey(4500, 5));
  expect_consistent({a, b}, "a file joined under the root");
  ASSERT_EQ(store_.delete_files(a, {2}), 2000u);
  expect_consistent({a, b}, "a file deleted");
  auto moved = store_.move_files(a, b, {1, 3});
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->rows_moved, 3600u);
  expect_consistent({a, b}, "files moved to another layer");
  ASSERT_TRUE(store_.delete_layer(b));
  expect_consistent({a}, "a layer deleted");
  // Layer a lost its last rows in the move, so with b gone the tree must be empty.
  EXPECT_EQ(count("SELECT count(*) FROM sensor_rtree"), 0);
}

// A file whose entries go into the tree as a new layer's do (joined beside
// the others when large), as a result layer's write puts them.
void write_new_layer_file(ProjectStore& store, LayerId layer,
                          const std::vector<SensorPointRecord>& points) {
  auto write = SourceFileWrite::begin(
      store, NewSourceFile{"r.csv", "r.csv", layer, std::nullopt, std::nullopt}, LayerKind::Sensor);
  if (!write) throw std::runtime_error("begin: " + write.error().display());
  // The mark is set before the first row is pushed. Errors are thrown because this helper also
  // runs inside lambdas that return a value, where an ASSERT cannot be used, and an ASSERT here
  // would leave the helper alone. The commit is called on an rvalue and uses the write up.
  write->sink().mark_new_layer();
  for (const SensorPointRecord& point : points) {
    if (!write->sink().push_row(point)) throw std::runtime_error("push");
  }
  if (!std::move(*write).commit()) throw std::runtime_error("commit");
}

class RtreeDeletionTest : public RtreeMixedLifeTest {
 protected:
  // The box of a layer's rows, rounded outward as the tree stores it.
  std::optional<LayerBbox> bare_box(LayerId layer) {
    auto locked = store_.lock_connection();
    auto statement = sqlite::Statement::prepare(
        locked->connection(),
        "SELECT min(lat), max(lat), min(lon), max(lon) FROM sensor_point WHERE layer_id = ?");
    if (!statement || !statement->bind_int64(1, layer.value) || !*statement->step())
      throw std::runtime_error("box");
    // The aggregates give one row even for a layer without rows, with NULL in it. That becomes
    // nullopt, the answer expected from the tree once a layer's only file is deleted.
    if (statement->column_is_null(0)) return std::nullopt;
    return LayerBbox{
        rtree_round_down(statement->column_double(0)), rtree_round_up(statement->column_double(1)),
        rtree_round_down(statement->column_double(2)), rtree_round_up(statement->column_double(3))};
  }

  // Over expect_consistent: each layer's box from the tree is the box of
  // its rows, and a deleted layer has no entry left.
  void expect_after_deletion(const std::vector<LayerId>& layers, const std::vector<LayerId>& gone,
                             const std::string& step) {
    expect_consistent(layers, step);
    SCOPED_TRACE(step);
    for (const LayerId layer : layers) {
      auto box = store_.sensor_layer_bbox(layer);
      ASSERT_TRUE(box);
      EXPECT_TRUE(*box == bare_box(layer)) << "layer " << layer.value << "'s box";
    }
    for (const LayerId layer : gone) {
      // Looks in the module's id table, which has one row per entry, so a leftover is found even
      // if no window would show it.
      const EntryIdRange range = *layer_entry_id_range(layer);
      EXPECT_EQ(count("SELECT count(*) FROM sensor_rtree_rowid WHERE rowid >= " +
                      std::to_string(range.begin) + " AND rowid < " + std::to_string(range.end)),
                0);
    }
  }

  // The children of the root and the depth node 1 records.
  std::string root_shape() {
    // Gives the child count and the depth in one text: "0|0000" for an empty tree, "51|0001" for a
    // root over 51 leaves.
    return rows(
        "SELECT count(*), (SELECT hex(substr(data, 1, 2)) FROM sensor_rtree_node WHERE nodeno = 1) "
        "FROM sensor_rtree_parent WHERE parentnode = 1");
  }

  // The tree is a virtual table, which no foreign key cascade can reach, so it is emptied by its
  // own statement.
  void clear() { exec("DELETE FROM layer; DELETE FROM sensor_rtree"); }
};

// The tree after each deletion a user can make: whole, answering every
// layer's box reads as its rows do, and still an ordinary rtree table that
// the module goes on editing (a small file written and deleted after).
TEST_F(RtreeDeletionTest, EveryDeletionLeavesATreeThatAnswersAsTheRowsDo) {
  struct Layers {
    LayerId a, b;
  };
  struct Case {
    const char* name;
    // Writes the layers and answers the root's shape to expect after the
    // deletion ("" where the sizes leave it to the route).
    std::function<std::string(const Layers&)> build;
    std::function<void(const Layers&)> remove;
    // Which layers are left; the others are gone.
    bool a_left, b_left;
  };
  const auto two_files_and_b = [this](const Layers& l) {
    write_file(l.a, LayerKind::Sensor, survey(3000, 1));
    write_file(l.a, LayerKind::Sensor, survey(2000, 2));
    write_file(l.b, LayerKind::Sensor, survey(2500, 3));
    return std::string();
  };
  const Case cases[] = {
      {"a whole layer",
       [this](const Layers& l) {
         write_file(l.a, LayerKind::Sensor, survey(3000, 1));
         return std::string("0|0000\n");
       },
       [this](const Layers& l) { ASSERT_TRUE(store_.delete_layer(l.a)); }, false, true},
      {"two layers over one area, their entries sharing nodes",
       [this](const Layers& l) {
         write_file(l.a, LayerKind::Sensor, survey(3000, 1));
         // At most twice the tree: packed anew with it, into the same leaves.
         write_file(l.b, LayerKind::Sensor, survey(4000, 2));
         return std::string();
       },
       [this](const Layers& l) { ASSERT_TRUE(store_.delete_layer(l.b)); }, true, false},
      {"one file of several", two_files_and_b,
       [this](const Layers& l) { ASSERT_EQ(store_.delete_files(l.a, {1}), 3000u); }, true, true},
      {"the last file, whose numbers the next file takes again", two_files_and_b,
       [this](const Layers& l) {
         // The new file takes over the numbers of the deleted one and with them its entry ids. An
         // entry left behind would clash with a new one.
         ASSERT_EQ(store_.delete_files(l.a, {2}), 2000u);
         write_file(l.a, LayerKind::Sensor, survey(2000, 4));
       },
       true, true},
      {"a layer's only file", two_files_and_b,
       [this](const Layers& l) { ASSERT_EQ(store_.delete_files(l.b, {1}), 2500u); }, true, true},
      {"a layer joined under the root",
       [this](const Layers& l) {
         write_file(l.a, LayerKind::Sensor, survey(6000, 1));
         // Taken before b is joined: the deletion must bring the root back to exactly this child
         // count and depth.
         const std::string shape = root_shape();
         write_new_layer_file(store_, l.b, survey(4500, 2));
         return shape;
       },
       [this](const Layers& l) { ASSERT_TRUE(store_.delete_layer(l.b)); }, true, false},
      {"a layer whose tree was raised a level",
       [this](const Layers& l) {
         // 51 leaves fill the root.
         write_file(l.a, LayerKind::Sensor, survey(51 * 51, 1));
         // The shape with the full root. Joining b lifts the tree one level, and removing b has to
         // take that level away again.
         const std::string shape = root_shape();
         write_new_layer_file(store_, l.b, survey(6000, 2));
         return shape;
       },
       [this](const Layers& l) { ASSERT_TRUE(store_.delete_layer(l.b)); }, true, false},
      {"the layer beside a raised one",
       [this](const Layers& l) {
         write_file(l.a, LayerKind::Sensor, survey(51 * 51, 1));
         write_new_layer_file(store_, l.b, survey(6000, 2));
         return std::string();
       },
       [this](const Layers& l) { ASSERT_TRUE(store_.delete_layer(l.a)); }, false, true},
      {"most of the tree: the rest packed anew",
       [this](const Layers& l) {
         write_file(l.a, LayerKind::Sensor, survey(400, 1));
         write_file(l.b, LayerKind::Sensor, survey(6000, 2));
         return std::string();
       },
       [this](const Layers& l) { ASSERT_TRUE(store_.delete_layer(l.b)); }, true, false},
      {"a file moved to a layer over the same area", two_files_and_b,
       [this](const Layers& l) {
         auto moved = store_.move_files(l.a, l.b, {2});
         ASSERT_TRUE(moved);
         EXPECT_EQ(moved->rows_moved, 2000u);
       },
       true, true},
  };
  // The routes the sizes above take.
  ASSERT_EQ(choose_rtree_removal(7000, 4000), RtreeRemoval::Pruned);
  ASSERT_EQ(choose_rtree_removal(6400, 6000), RtreeRemoval::Packed);
  ASSERT_EQ(choose_rtree_removal(3000, 3000), RtreeRemoval::Packed);
  ASSERT_EQ(choose_rtree_removal(5100, 100), RtreeRemoval::PerRow);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clear();
    const Layers l{layer("a"), layer("b")};
    const std::string shape = c.build(l);
    c.remove(l);
    std::vector<LayerId> left, gone;
    (c.a_left ? left : gone).push_back(l.a);
    (c.b_left ? left : gone).push_back(l.b);
    expect_after_deletion(left, gone, "after the deletion");
    if (!shape.empty()) {
      EXPECT_EQ(root_shape(), shape);
    }
    // The small file goes to a layer that still exists; where both do, that is a.
    const LayerId kept = c.a_left ? l.a : l.b;
    write_file(kept, LayerKind::Sensor, survey(100, 7));
    expect_after_deletion(left, gone, "after a small file written through the module");
    // The number is looked up because it depends on the files the case left. The count of 100
    // confirms that it was the small file.
    const std::uint32_t last = store_.list_source_files(kept)->back().file_idx;
    ASSERT_EQ(store_.delete_files(kept, {last}), 100u);
    expect_after_deletion(left, gone, "after it was deleted through the module");
  }
}

// A deletion that fails, wherever it fails, leaves the rows and the tree's
// tables byte for byte as they were.
TEST_F(RtreeDeletionTest, ADeletionThatFailsPartWayLeavesRowsAndTreeAsTheyWere) {
  clear();
  const LayerId a = layer("a");
  const LayerId b = layer("b");
  write_file(a, LayerKind::Sensor, survey(3000, 1));
  write_file(a, LayerKind::Sensor, survey(500, 2));
  write_file(b, LayerKind::Sensor, survey(4000, 3));
  write_file(b, LayerKind::Sensor, survey(30000, 4));
  ASSERT_EQ(choose_rtree_removal(37500, 3500), RtreeRemoval::Pruned);
  ASSERT_EQ(choose_rtree_removal(37500, 34000), RtreeRemoval::Packed);
  struct Operation {
    const char* name;
    // True means that the deletion went through, which no injected failure may allow.
    std::function<bool()> run;
    // Tables it changes, in the tree's edits and after them; a failure is
    // injected on each in turn.
    std::vector<const char*> changed;
  };
  const Operation operations[] = {
      {"a layer sharing nodes, pruned",
       [&] { return store_.delete_layer(a).has_value(); },
       {"sensor_rtree_rowid", "sensor_rtree_node", "source_file", "layer"}},
      {"a file, pruned",
       [&] { return store_.delete_files(a, {1}).has_value(); },
       {"sensor_rtree_rowid", "sensor_rtree_node", "source_file"}},
      {"a layer, the rest packed anew",
       [&] { return store_.delete_layer(b).has_value(); },
       {"sensor_rtree_node", "sensor_rtree_rowid", "sensor_rtree_parent", "source_file", "layer"}},
      {"a move",
       [&] { return store_.move_files(a, b, {1}).has_value(); },
       {"sensor_rtree_rowid", "sensor_rtree_node", "source_file"}},
  };
  // Nodes are compared as hex of their bytes, so a tree that answers the same but is laid out
  // differently counts as changed. The fixed orders keep the text stable between calls.
  const auto snapshot = [&] {
    return rows("SELECT nodeno, hex(data) FROM sensor_rtree_node ORDER BY 1") +
           rows("SELECT * FROM sensor_rtree_rowid ORDER BY 1") +
           rows("SELECT * FROM sensor_rtree_parent ORDER BY 1") +
           rows("SELECT layer_id, idx, file_idx, lat, lon, value FROM sensor_point ORDER BY 1, 2") +
           rows("SELECT * FROM source_file ORDER BY 1, 2") +
           rows("SELECT id, name FROM layer ORDER BY 1");
  };
  // Taken once. An operation that fails must restore this state, and the next one starts from it,
  // so the operations need no setup of their own.
  const std::string before = snapshot();
  for (const Operation& operation : operations) {
    for (const char* table : operation.changed) {
      SCOPED_TRACE(std::string(operation.name) + ", failing on " + table);
      for (const char* change : {"DELETE", "UPDATE"}) {
        // Which of the two statements an operation uses on the table is left open, so both are
        // refused. The triggers are TEMP and leave the project's own schema as it is. The table is
        // named with main because a temp trigger would otherwise look it up across schemas.
        exec(std::string("CREATE TEMP TRIGGER fail_") + change + " BEFORE " + change + " ON main." +
             table + " BEGIN SELECT RAISE(ABORT, 'injected'); END");
      }
      EXPECT_FALSE(operation.run());
      // Dropped before the next table is tried, as the same two names are created again.
      exec("DROP TRIGGER temp.fail_DELETE; DROP TRIGGER temp.fail_UPDATE");
      EXPECT_EQ(snapshot(), before);
      EXPECT_EQ(rows("SELECT rtreecheck('sensor_rtree')"), "ok\n");
    }
  }
}

// What the sqlite3 shell prints for `sql` on `database`; empty when the
// shell is missing.
std::string sqlite_shell(const std::filesystem::path& database, const std::string& sql) {
  // The path stands in single quotes and the SQL in double ones, so the path must hold no single
  // quote and the SQL no double quote, dollar sign or backtick. Error output is merged in, so a
  // failing shell shows its message in the comparison.
  const std::string command = "sqlite3 -batch '" + database.string() + "' \"" + sql + "\" 2>&1";
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return {};
  std::string out;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

TEST_F(RtreeMixedLifeTest, APackedProjectReadsInTheSqliteShell) {
  if (std::system("command -v sqlite3 >/dev/null 2>&1") != 0) GTEST_SKIP() << "no sqlite3 shell";
  const LayerId a = layer("a");
  write_file(a, LayerKind::Sensor, survey(5000, 5));
  ASSERT_EQ(rows("SELECT rtreecheck('sensor_rtree')"), "ok\n");
  const std::string window =
      "max_lat >= 50.0625 AND min_lat <= 50.125 AND max_lon >= 7.25 AND min_lon <= 7.5";
  // The ids are rebuilt from the rows, with the layer in the upper 32 bits and the row's index
  // below, and do not come from the tree.
  const std::string expected = rows(
      "SELECT (layer_id << 32) | idx FROM sensor_point WHERE lat BETWEEN 50.0625 AND 50.125 AND "
      "lon BETWEEN "
      "7.25 AND 7.5 ORDER BY 1");
  // With no rows in the window the comparison would pass without showing that the shell can read
  // an entry.
  ASSERT_FALSE(expected.empty());
  // The store stays open while a second process reads the file. The leading ok is the answer of
  // integrity_check, and the ids must follow in the same order.
  EXPECT_EQ(sqlite_shell(dir_.path() / "project.db",
                         "PRAGMA integrity_check; SELECT id FROM sensor_rtree WHERE " + window +
                             " ORDER BY id;"),
            "ok\n" + expected);
}

}  // namespace
}  // namespace korv
