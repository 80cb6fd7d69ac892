/*
 * Tests how sensor points are read from and edited in a project store. The read tests put rows in
 * directly with insert_raw, in a chosen order and with chosen gaps, or through write_points, then
 * compare the readers: columns, whole layer, by file, and by box through the R*Tree. The edit
 * tests add and delete points through the store and check that sensor_point, sensor_rtree and the
 * file's row_count change together or not at all. Several tests damage a row or install a trigger
 * through exec to force a failure partway. The helpers come from the PointLayerTest base, whose
 * store_ is shared by all steps of a test.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <sqlite3.h>
#include <string>
#include <string_view>
#include <vector>

#include "storage/layer_columns.hpp"
#include "storage/project_store.hpp"
#include "storage/tests/point_layer_testing.hpp"
#include "storage/testing/record_reads.hpp"

namespace korv {
namespace {

using testing::PointLayerTest;
using testing::sensor_point;

// Adds nothing to the base; it gives the read tests a suite name of their own, apart from the edit
// tests below.
class SensorPointsTest : public PointLayerTest {};

// The rows go in as idx 2, 0, 1 over two files, so insertion order, idx order and file order all
// differ, and a reader using the wrong one is caught.
TEST_F(SensorPointsTest, RowsComeBackInIdxOrderAndByFile) {
  const LayerId id = layer("scrambled");
  // Points refer to a source_file row by foreign key, so the files have to exist before the first
  // insert. Numbering within a layer starts at 1.
  ASSERT_EQ(empty_file(id), 1u);
  ASSERT_EQ(empty_file(id), 2u);
  insert_raw(id, {.idx = 2, .file_idx = 1, .lat = 3.0, .lon = 30.0, .value = 0.1, .alt_ttf = 7.5});
  insert_raw(id, {.idx = 0, .file_idx = 2, .lat = 1.0, .lon = 10.0, .value = 1e300, .ts_ms = 5});
  insert_raw(id, {.idx = 1, .file_idx = 1, .lat = 2.0, .lon = 20.0, .altitude = 4.0});

  auto columns = store_.read_sensor_columns(id);
  ASSERT_TRUE(columns) << columns.error().display();
  EXPECT_EQ(columns->lat, (std::vector<double>{1.0, 2.0, 3.0}));
  EXPECT_EQ(columns->file_idx, (std::vector<std::uint32_t>{2, 1, 1}));
  // The capacity equals the row count when the columns are sized once in advance; growth by
  // doubling would end at 4 for three rows. The check on ground_speed, which no row sets, shows
  // that absent values still take a place.
  EXPECT_EQ(columns->lat.capacity(), 3u);
  EXPECT_EQ(columns->ground_speed.capacity(), 3u);
  // The columns hold floats while the database holds doubles. A value of 1e300 is beyond the float
  // range and becomes infinity, which stays distinct from the NaN that marks an absent value.
  EXPECT_TRUE(std::isinf(columns->value[0])) << "narrowed beyond float range";
  EXPECT_TRUE(std::isnan(columns->value[1]));
  EXPECT_EQ(columns->value[2], 0.1f);
  EXPECT_EQ(columns->altitude[1], 4.0f);
  // Integers have no NaN, so a missing time is marked with kAbsentTimeMs.
  EXPECT_EQ(columns->ts_ms, (std::vector<std::int64_t>{5, kAbsentTimeMs, kAbsentTimeMs}));

  auto points = store_.read_sensor_points(id);
  ASSERT_TRUE(points) << points.error().display();
  ASSERT_EQ(points->size(), 3u);
  for (std::uint32_t i = 0; i < 3; ++i) {
    // The first member of the pair is the stored idx. With lat equal to idx + 1, a record paired
    // with the wrong idx would show.
    EXPECT_EQ((*points)[i].first, i);
    EXPECT_EQ((*points)[i].second.lat, 1.0 + i);
  }
  EXPECT_EQ((*points)[2].second.alt_ttf, 7.5);
  EXPECT_EQ((*points)[0].second.ts_ms, 5);

  auto by_file = store_.read_sensor_points_by_file(id);
  ASSERT_TRUE(by_file) << by_file.error().display();
  ASSERT_EQ(by_file->size(), 3u);
  // Sorted by file and then by idx: file 1 gives idx 1 and 2, with lat 2 and 3, and file 2 then
  // gives idx 0 with lat 1.
  const double expected_lat[] = {2.0, 3.0, 1.0};
  const std::uint32_t expected_file[] = {1, 1, 2};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ((*by_file)[i].first.lat, expected_lat[i]);
    EXPECT_EQ((*by_file)[i].second, expected_file[i]);
  }
  EXPECT_EQ((*by_file)[1].first.alt_ttf, 7.5) << "the stored alt_ttf is carried";
}

// A box includes its edges. The coordinates are multiples of one eighth, which a 32-bit float
// holds exactly, so the rounding inside the R*Tree cannot blur what lies on an edge.
TEST_F(SensorPointsTest, BoxReadersIncludeEdgesAndTheLayerBox) {
  const LayerId id = layer("box");
  write_points(id, 5);  // lat 50 + i/8, lon 8 + i/8
  // The second layer shares the tables and the R*Tree, so a reader that forgot to filter by layer
  // would return too many points.
  const LayerId other = layer("other");
  write_points(other, 3);

  struct Case {
    const char* name;
    LayerBbox box;
    std::size_t expected;
  };
  // The box fields run min lat, max lat, min lon, max lon. The second box spans 50.125 to 50.25
  // and so holds exactly the points i = 1 and i = 2, both on its corners.
  const Case cases[] = {
      {"edge on the min corner", {50.0, 50.0, 8.0, 8.0}, 1},
      {"edges on two points", {50.125, 50.25, 8.125, 8.25}, 2},
      {"empty area", {10.0, 11.0, 10.0, 11.0}, 0},
  };
  for (const Case& c : cases) {
    auto plain = store_.read_sensor_points_in_bbox(id, c.box);
    auto with_file = store_.read_sensor_points_in_bbox_with_file(id, c.box);
    ASSERT_TRUE(plain && with_file) << c.name;
    EXPECT_EQ(plain->size(), c.expected) << c.name;
    EXPECT_EQ(with_file->size(), c.expected) << c.name;
  }
  // Two layers of wrapping: the outer one reports a failed query, the inner one is empty for a
  // layer without a box. Both are checked before the double dereference.
  auto own_box = store_.sensor_layer_bbox(id);
  ASSERT_TRUE(own_box && *own_box);
  auto all = store_.read_sensor_points_in_bbox_with_file(id, **own_box);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 5u) << "the layer's own box gives every point, none of another layer";
}

// The R*Tree returns rows in its own order. This test first shows that order, then requires the
// ordered readers to return the same rows sorted by idx.
TEST_F(SensorPointsTest, OrderedBoxReadersGiveTheSameRowsInIdxOrder) {
  const LayerId id = layer("shuffled");
  ASSERT_EQ(empty_file(id), 1u);
  ASSERT_EQ(empty_file(id), 2u);
  // Entries go into the R*Tree in this order, which is the order its scan
  // yields them; idx 3 is missing, as after a deletion.
  const std::int64_t inserted[] = {5, 0, 4, 2, 6, 1};
  for (const std::int64_t idx : inserted) {
    const double offset = static_cast<double>(idx) / 8.0;
    // The value repeats the idx, which identifies a row in any result. Odd idx values go to file 2
    // and even ones to file 1, so idx 5 belongs to file 2.
    insert_raw(id, {.idx = idx, .file_idx = idx % 2 + 1, .lat = 50.0 + offset, .lon = 8.0 - offset,
                    .value = static_cast<double>(idx)});
  }
  const LayerBbox box = **store_.sensor_layer_bbox(id);
  // Latitude 50.5 is idx 4, on the edge and so included; idx 5 lies at 50.625 and falls outside.
  // The longitudes from 7.5 to 8.0 do not narrow the choice.
  const LayerBbox part{50.0, 50.5, 7.0, 9.0};  // idx 0 to 4

  auto scanned = store_.read_sensor_points_in_bbox(id, box);
  ASSERT_TRUE(scanned) << scanned.error().display();
  std::vector<double> scanned_values;
  for (const auto& point : *scanned) scanned_values.push_back(*point.value);
  ASSERT_EQ(scanned_values, (std::vector<double>{5, 0, 4, 2, 6, 1}))
      << "the fixture must show an order other than idx";

  struct Case {
    LayerBbox box;
    std::vector<double> values;
  };
  // Idx 3 was never inserted, so a gap must simply be skipped.
  for (const Case& c : {Case{box, {0, 1, 2, 4, 5, 6}}, Case{part, {0, 1, 2, 4}}}) {
    auto plain = read_sensor_points_in_bbox_by_idx(store_, id, c.box);
    auto with_file = read_sensor_points_in_bbox_with_file_by_idx(store_, id, c.box);
    ASSERT_TRUE(plain && with_file);
    std::vector<double> plain_values, file_values;
    for (const auto& point : *plain) plain_values.push_back(*point.value);
    for (const auto& [point, file_idx] : *with_file) {
      file_values.push_back(*point.value);
      // Recomputes the file from the value with the rule used at insertion, which catches a file
      // number attached to the wrong point.
      EXPECT_EQ(file_idx, static_cast<std::uint32_t>(*point.value) % 2 + 1);
    }
    EXPECT_EQ(plain_values, c.values);
    EXPECT_EQ(file_values, c.values);
  }
  auto unordered = store_.read_sensor_points_in_bbox_with_file(id, box);
  auto ordered = read_sensor_points_in_bbox_with_file_by_idx(store_, id, box);
  // Sorting by value is sorting by idx here, which lines the two results up for a comparison of
  // whole records.
  std::sort(unordered->begin(), unordered->end(),
            [](const auto& a, const auto& b) { return *a.first.value < *b.first.value; });
  EXPECT_EQ(*unordered, *ordered) << "every field as the unordered read gives it";

  EXPECT_TRUE(read_sensor_points_in_bbox_by_idx(store_, LayerId{4242}, kWorld)->empty());
  // SQLite accepts text in this column, so the update succeeds and the trouble appears when a
  // reader decodes the extras. A single bad row fails the whole read; no partial list comes back.
  exec("UPDATE sensor_point SET extras_json = 'not a blob' WHERE idx = 4");
  auto damaged = read_sensor_points_in_bbox_by_idx(store_, id, box);
  ASSERT_FALSE(damaged);
  EXPECT_TRUE(damaged.error().is<CoreError::Storage>());
}

// The analyses' read walks the layer's key: the rows the box read gives, in
// the same order, and also a row the R*Tree lacks; unread extras cannot fail it.
TEST_F(SensorPointsTest, TheWholeLayerReadTakesEveryRowByTheLayerKey) {
  const LayerId id = layer("whole");
  ASSERT_EQ(empty_file(id), 1u);
  ASSERT_EQ(empty_file(id), 2u);
  // Inserted out of order again, so that the order by key has to come from the query.
  for (const std::int64_t idx : {3, 0, 2, 1, 4}) {
    insert_raw(id, {.idx = idx, .file_idx = idx % 2 + 1, .lat = 50.0 + static_cast<double>(idx) / 8.0,
                    .lon = 8.0, .value = static_cast<double>(idx), .alt_ttf = 1.5});
  }
  // Taken while the data is still intact: both reads must agree before the steps below make them
  // differ.
  auto intact = read_sensor_points_in_bbox_with_file_by_idx(store_, id, **store_.sensor_layer_bbox(id));
  auto scanned = read_sensor_layer_with_file(store_, id, SensorExtras::Read);
  ASSERT_TRUE(intact && scanned) << (scanned ? "" : scanned.error().display());
  EXPECT_EQ(*scanned, *intact) << "every field and file as the box read gives them";

  // Removes the index entry alone. The row of idx 2 stays in sensor_point, where a box read can no
  // longer find it but a read by key can.
  exec("DELETE FROM sensor_rtree WHERE id = " + std::to_string(rtree_entry_id(id, 2)));
  exec("UPDATE sensor_point SET extras_json = x'00010203' WHERE idx = 4");
  std::vector<double> values;
  // With Skip the damaged extras of idx 4 are not decoded, so the read succeeds and leaves extras
  // unset in all records.
  auto plain = read_sensor_layer(store_, id, SensorExtras::Skip);
  ASSERT_TRUE(plain) << plain.error().display();
  for (const SensorPointRecord& point : *plain) {
    values.push_back(*point.value);
    EXPECT_EQ(point.extras, std::nullopt);
  }
  EXPECT_EQ(values, (std::vector<double>{0, 1, 2, 3, 4})) << "idx 2 without its entry comes too";
  // The same rows with Read: the undecodable blob now fails the call, which shows that the success
  // above came from skipping.
  auto decoded = read_sensor_layer(store_, id, SensorExtras::Read);
  ASSERT_FALSE(decoded);
  EXPECT_TRUE(decoded.error().is<CoreError::Storage>());
  EXPECT_TRUE(read_sensor_layer(store_, LayerId{4242}, SensorExtras::Read)->empty());
}

// The SQL text of every statement the store's connection prepares from now on.
std::vector<std::string>& trace_statements(ProjectStore& store) {
  // Static because SQLite takes a plain function pointer: the lambda cannot capture, but it can
  // reach a static. The caller's reference also stays valid after the return. All calls share the
  // list, hence the clear.
  static std::vector<std::string> statements;
  statements.clear();
  auto locked = store.lock_connection();
  // The hook belongs to the connection and stays installed after the lock is released. It fires
  // when a statement starts to run, so a prepared statement that is run again is recorded again.
  sqlite3_trace_v2(
      locked->connection().handle(), SQLITE_TRACE_STMT,
      [](unsigned, void*, void*, void* sql) {
        const char* text = static_cast<const char*>(sql);
        // Statements run from inside triggers arrive as "-- comments".
        if (std::string_view(text).starts_with("SELECT")) statements.emplace_back(text);
        // SQLite asks trace callbacks to return zero.
        return 0;
      },
      nullptr);
  return statements;
}

// Splits at newlines without keeping them. Text after the last newline is dropped, so "a\n\nb\n"
// gives "a", "" and "b", while "a\nb" gives just "a".
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

// A limited read must return a prefix of the full read. That holds only while both walk the R*Tree
// the same way, so the test compares the rows and then the query plans.
TEST_F(SensorPointsTest, LimitedBoxReadGivesTheFirstRowsOfTheFullRead) {
  const LayerId id = layer("limited");
  ASSERT_EQ(empty_file(id), 1u);
  // Entries in a scrambled order, so the scan's order is not idx order.
  constexpr std::int64_t kPoints = 251;
  for (std::int64_t i = 0; i < kPoints; ++i) {
    // 251 is prime, so multiplying by 97 and taking the remainder visits each idx from 0 to 250
    // once. The first ones are 0, 97, 194 and 40.
    const std::int64_t idx = i * 97 % kPoints;
    insert_raw(id, {.idx = idx, .lat = 50.0 + static_cast<double>(idx) / 1000.0,
                    .lon = 8.0 + static_cast<double>(i) / 1000.0, .value = static_cast<double>(idx)});
  }
  const LayerBbox box = **store_.sensor_layer_bbox(id);
  // Tracing starts after the box query, which keeps that statement out of the list and makes the
  // full read entry 0.
  auto& statements = trace_statements(store_);
  auto full = store_.read_sensor_points_in_bbox(id, box);
  ASSERT_TRUE(full) << full.error().display();
  ASSERT_EQ(full->size(), static_cast<std::size_t>(kPoints));
  ASSERT_NE((*full)[1].value, 1.0) << "the fixture must show an order other than idx";

  // The last limit is larger than the layer and must return all 251 rows without an error.
  for (const std::size_t limit : {std::size_t{1}, std::size_t{50}, std::size_t{200}, std::size_t{1000}}) {
    SCOPED_TRACE(limit);
    auto limited = store_.read_sensor_points_in_bbox(id, box, limit);
    ASSERT_TRUE(limited) << limited.error().display();
    const std::size_t kept = std::min<std::size_t>(limit, full->size());
    EXPECT_EQ(*limited, std::vector<SensorPointRecord>(full->begin(), full->begin() + kept));
  }
  // One SELECT for the full read and one for each of the four limits; a reader that ran an extra
  // query would shift the indexes used below.
  ASSERT_EQ(statements.size(), 5u);
  EXPECT_NE(statements[1], statements[0]);
  // The plans are asked for on a separate connection, so these statements do not reach the traced
  // list.
  auto raw = testing::raw_open(dir_.path() / "project.db");
  // The plan's detail lines; the node ids differ with the statement's length.
  const auto plan = [&](const std::string& sql) {
    std::string details;
    for (const std::string& line : split_lines(testing::query_rows(raw, "EXPLAIN QUERY PLAN " + sql))) {
      // A plan row is id, parent, an unused number and the detail, separated by bars. The three
      // nested finds skip to the text after the third bar: "3|0|0|SCAN r" becomes "SCAN r".
      details += line.substr(line.find('|', line.find('|', line.find('|') + 1) + 1) + 1) + "\n";
    }
    return details;
  };
  // Equal plans mean that the limit merely stops the same scan early. If the planner chose another
  // route for the limited query, its rows could be different ones.
  EXPECT_EQ(plan(statements[1]), plan(statements[0]));
  EXPECT_NE(plan(statements[0]).find("SCAN r VIRTUAL TABLE"), std::string::npos) << plan(statements[0]);
}

TEST_F(SensorPointsTest, TextExtrasFailOnlyTheReadersOfExtras) {
  const LayerId id = layer("damaged");
  write_points(id, 3);
  exec("UPDATE sensor_point SET extras_json = 'not a blob' WHERE idx = 1");

  // The column reader returns no extras, so the damaged row costs it nothing and all three points
  // arrive.
  auto columns = store_.read_sensor_columns(id);
  ASSERT_TRUE(columns) << columns.error().display();
  EXPECT_EQ(columns->size(), 3u);

  auto points = store_.read_sensor_points(id);
  ASSERT_FALSE(points);
  EXPECT_TRUE(points.error().is<CoreError::Storage>());
  // The message has to name the column, so that the damaged field can be found from the error.
  EXPECT_NE(points.error().display().find("extras_json"), std::string::npos)
      << points.error().display();
  auto by_file = store_.read_sensor_points_by_file(id);
  ASSERT_FALSE(by_file);
  EXPECT_NE(by_file.error().display().find("extras_json"), std::string::npos);
  auto boxed = store_.read_sensor_points_in_bbox(id, kWorld);
  ASSERT_FALSE(boxed);
  EXPECT_TRUE(boxed.error().is<CoreError::Storage>());
}

// Extras set on a record must survive the store's own writing and reading. Comparing whole records
// also covers the fields that were left unset.
TEST_F(SensorPointsTest, ExtrasRoundTripThroughAdd) {
  const LayerId id = layer("extras");
  auto file = store_.drawn_features_file(id);
  ASSERT_TRUE(file);
  SensorPointRecord p = sensor_point(1.0, 2.0);
  p.extras = R"({"a":1})";
  ASSERT_TRUE(store_.add_sensor_point(id, *file, p));
  auto points = store_.read_sensor_points(id);
  ASSERT_TRUE(points);
  ASSERT_EQ(points->size(), 1u);
  EXPECT_EQ((*points)[0].second, p);
}

TEST_F(SensorPointsTest, EmptyAndUnknownLayersGiveEmptyResults) {
  const LayerId empty = layer("empty");
  // Three kinds of emptiness: a layer without points, an id that does not exist, and 2^40, an id
  // that does not fit 32 bits. None of them is an error.
  for (LayerId id : {empty, LayerId{4242}, LayerId{std::int64_t{1} << 40}}) {
    auto columns = store_.read_sensor_columns(id);
    ASSERT_TRUE(columns);
    EXPECT_TRUE(columns->empty());
    // Nothing may be allocated when there are no rows.
    EXPECT_EQ(columns->lat.capacity(), 0u);
    EXPECT_TRUE(store_.read_sensor_points(id)->empty());
    EXPECT_TRUE(store_.read_sensor_points_by_file(id)->empty());
    EXPECT_TRUE(store_.read_sensor_points_in_bbox(id, kWorld)->empty());
    EXPECT_TRUE(store_.read_sensor_points_in_bbox_with_file(id, kWorld)->empty());
    EXPECT_EQ(*store_.sensor_time_range(id), std::nullopt);
    // The answer keeps one slot for each requested quantile even without data, so a caller can
    // match answers to requests by position.
    EXPECT_EQ(*store_.sensor_column_quantiles(id, {0.05, 0.95}, ColorAttribute::Value),
              (std::vector<std::optional<double>>{std::nullopt, std::nullopt}));
  }
}

// --- time range and quantiles -------------------------------------------------

TEST_F(SensorPointsTest, TimeRange) {
  // Rows without a time are ignored, and a layer holding nothing else has no range at all, which
  // is a successful empty answer.
  const LayerId untimed = layer("untimed");
  empty_file(untimed);
  for (int i = 0; i < 3; ++i) insert_raw(untimed, {.idx = i, .lat = 1.0, .lon = 1.0});
  EXPECT_EQ(*store_.sensor_time_range(untimed), std::nullopt);

  const LayerId one = layer("one timed");
  empty_file(one);
  insert_raw(one, {.idx = 0, .lat = 1.0, .lon = 1.0});
  insert_raw(one, {.idx = 1, .lat = 1.0, .lon = 1.0, .ts_ms = 1700000000123});
  insert_raw(one, {.idx = 2, .lat = 1.0, .lon = 1.0});
  EXPECT_EQ(*store_.sensor_time_range(one), (SensorTimeRange{1700000000123, 1700000000123}));

  const LayerId spread = layer("spread");
  empty_file(spread);
  insert_raw(spread, {.idx = 0, .lat = 1.0, .lon = 1.0, .ts_ms = 30});
  // The later row has the earlier, negative time. A range taken from the first and last row would
  // come out as 30 to -10.
  insert_raw(spread, {.idx = 1, .lat = 1.0, .lon = 1.0, .ts_ms = -10});
  EXPECT_EQ(*store_.sensor_time_range(spread), (SensorTimeRange{-10, 30}));
}

TEST_F(SensorPointsTest, QuantilesTakeTheNearestRank) {
  const LayerId id = layer("values");
  empty_file(id);
  // Altitudes run the other way, so a wrong column shows.
  const double values[] = {3.0, 1.0, 4.0, 2.0};
  for (int i = 0; i < 4; ++i) {
    insert_raw(id, {.idx = i, .lat = 1.0, .lon = 1.0, .value = values[i],
                    .altitude = 100.0 - values[i]});
  }
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<double> qs = {0.0, 0.05, 0.5, 0.95, 1.0, -3.0, 7.0, nan};
  auto answers = store_.sensor_column_quantiles(id, qs, ColorAttribute::Value);
  ASSERT_TRUE(answers) << answers.error().display();
  // The sorted values are 1, 2, 3, 4, and the expected answers agree with rounding q * 3 to a
  // position: 0.5 gives 1.5, position 2, value 3, and 0.95 gives 2.85, position 3, value 4. Below
  // 0 counts as 0, above 1 as 1, and NaN gives the smallest value.
  EXPECT_EQ(*answers, (std::vector<std::optional<double>>{1, 1, 3, 4, 4, 1, 4, 1}));

  // The altitudes are 97, 99, 96 and 98, so the ends are 96 and 99 and cannot be mistaken for
  // values.
  auto altitudes = store_.sensor_column_quantiles(id, {0.0, 1.0}, ColorAttribute::Altitude);
  ASSERT_TRUE(altitudes);
  EXPECT_EQ(*altitudes, (std::vector<std::optional<double>>{96, 99}));
}

// One finite value, one infinity and one absent value leave a single number to rank. All quantiles
// are then 5, even the highest, where a kept infinity would appear.
TEST_F(SensorPointsTest, QuantilesDropInfinities) {
  const LayerId id = layer("infinite");
  empty_file(id);
  insert_raw(id, {.idx = 0, .lat = 1.0, .lon = 1.0, .value = 5.0});
  insert_raw(id, {.idx = 1, .lat = 1.0, .lon = 1.0,
                  .value = std::numeric_limits<double>::infinity()});
  insert_raw(id, {.idx = 2, .lat = 1.0, .lon = 1.0});
  auto answers = store_.sensor_column_quantiles(id, {0.0, 0.5, 1.0}, ColorAttribute::Value);
  ASSERT_TRUE(answers);
  EXPECT_EQ(*answers, (std::vector<std::optional<double>>{5, 5, 5}));
}

// --- single-point edits -------------------------------------------------------

class SensorPointEditTest : public PointLayerTest {
 protected:
  // Renders the state that an edit can touch as one text: points, R*Tree entries, row counts and
  // layer times. The sorting makes equal states give equal text, and the separators keep the
  // sections apart.
  std::string snapshot() {
    return rows("SELECT * FROM sensor_point ORDER BY layer_id, idx") + "--\n" +
           rows("SELECT * FROM sensor_rtree ORDER BY id") + "--\n" +
           rows("SELECT layer_id, file_idx, row_count FROM source_file ORDER BY 1, 2") + "--\n" +
           rows("SELECT id, updated_at_ms FROM layer ORDER BY id");
  }
};

// A new point takes the largest idx still present plus one, or 0 in an empty layer. Deleting idx 1
// of two points therefore makes 1 available again, while deleting idx 0 leaves a gap and the next
// is 2.
TEST_F(SensorPointEditTest, AddTakesTheNextIdx) {
  struct Case {
    const char* name;
    int initial;
    std::vector<std::uint32_t> deletes;
    std::uint32_t expected;
  };
  const Case cases[] = {
      {"empty layer", 0, {}, 0},
      {"after one", 1, {}, 1},
      {"largest deleted is reused", 2, {1}, 1},
      {"a hole below the largest is not", 2, {0}, 2},
  };
  for (const Case& c : cases) {
    const LayerId id = layer(c.name);
    const std::uint32_t file = write_points(id, c.initial).file_idx;
    for (std::uint32_t idx : c.deletes) ASSERT_TRUE(store_.delete_sensor_point(id, idx)) << c.name;
    auto added = store_.add_sensor_point(id, file, sensor_point(1.0, 2.0));
    ASSERT_TRUE(added) << c.name << ": " << added.error().display();
    EXPECT_EQ(*added, c.expected) << c.name;
    // The layer has a single file, so the query gives one number. With two points, one deletion
    // and one addition it must be 2 - 1 + 1 = 2.
    EXPECT_EQ(count("SELECT row_count FROM source_file WHERE layer_id = " +
                    std::to_string(id.value)),
              c.initial - static_cast<int>(c.deletes.size()) + 1)
        << c.name;
  }
}

TEST_F(SensorPointEditTest, AddedPointHasAPointEntryAndNaNAltitudeIsAbsent) {
  const LayerId id = layer("leaks", LayerKind::Leaks);
  auto file = store_.drawn_features_file(id);
  ASSERT_TRUE(file);
  const std::string before = rows("SELECT id, updated_at_ms FROM layer");
  SensorPointRecord p = sensor_point(51.125, 7.25);  // float-exact, so the entry keeps min = max
  p.value = 2.5;
  // SQLite stores NaN as NULL, so the altitude has to come back as absent and not as a number.
  p.altitude = std::numeric_limits<double>::quiet_NaN();
  auto idx = store_.add_sensor_point(id, *file, p);
  ASSERT_TRUE(idx) << idx.error().display();
  // The R*Tree keeps 32-bit floats and rounds a minimum down and a maximum up. A latitude that a
  // float cannot hold exactly would therefore get two different bounds and fail this check.
  EXPECT_EQ(rows("SELECT min_lat = max_lat, min_lon = max_lon, id FROM sensor_rtree"),
            "1|1|" + std::to_string(rtree_entry_id(id, *idx)) + "\n");
  auto points = store_.read_sensor_points(id);
  ASSERT_TRUE(points);
  ASSERT_EQ(points->size(), 1u);
  EXPECT_EQ((*points)[0].second.altitude, std::nullopt);
  EXPECT_EQ((*points)[0].second.value, 2.5);
  ASSERT_TRUE(store_.delete_sensor_point(id, *idx));
  EXPECT_EQ(rows("SELECT id, updated_at_ms FROM layer"), before) << "updated_at_ms never moves";
}

TEST_F(SensorPointEditTest, FailedEditsChangeNothing) {
  const LayerId id = layer("a");
  const std::uint32_t file = write_points(id, 2).file_idx;
  // Unlike the altitude, lat is a NOT NULL column, so a NaN cannot be stored as an absent value
  // and the add must fail.
  SensorPointRecord bad_lat = sensor_point(std::numeric_limits<double>::quiet_NaN(), 1.0);
  // Taken after the setup; the one comparison at the end covers all four failed edits.
  const std::string before = snapshot();

  auto nan_lat = store_.add_sensor_point(id, file, bad_lat);
  ASSERT_FALSE(nan_lat);
  EXPECT_TRUE(nan_lat.error().is<CoreError::Storage>());

  auto missing_file = store_.add_sensor_point(id, 77, sensor_point(1.0, 1.0));
  ASSERT_FALSE(missing_file);
  EXPECT_TRUE(missing_file.error().is<CoreError::Storage>());

  // The trigger makes the row_count update fail inside an add and a delete. Whatever the edit
  // wrote to the other tables by then must be rolled back with it.
  exec("CREATE TEMP TRIGGER stop_count BEFORE UPDATE ON source_file BEGIN "
       "SELECT RAISE(ABORT, 'injected'); END");
  EXPECT_FALSE(store_.add_sensor_point(id, file, sensor_point(1.0, 1.0)));
  EXPECT_FALSE(store_.delete_sensor_point(id, 0));
  exec("DROP TRIGGER stop_count");
  EXPECT_EQ(snapshot(), before);
}

// Adding a drawn point may also have to create the layer's file for drawn features. Both writes
// must stand or fall together, or a failed add would leave an empty file entry behind.
TEST_F(SensorPointEditTest, DrawnPointAndItsFileAreOneTransaction) {
  const LayerId detected = layer("detected", LayerKind::Leaks);
  write_points(detected, 2, LayerKind::Leaks);
  const LayerId empty = layer("empty", LayerKind::Leaks);
  const std::string files_sql = "SELECT layer_id, file_idx, source_path, row_count FROM source_file "
                                "ORDER BY 1, 2";
  const std::string d = std::to_string(detected.value);
  const std::string e = std::to_string(empty.value);

  // The insert fails after the file would have been made: neither stays.
  exec("CREATE TEMP TRIGGER stop_point BEFORE INSERT ON sensor_point BEGIN "
       "SELECT RAISE(ABORT, 'injected'); END");
  const std::string before = snapshot();
  for (LayerId target : {detected, empty}) {
    auto refused = store_.add_drawn_sensor_point(target, sensor_point(1.0, 2.0));
    ASSERT_FALSE(refused);
    // The injected text proves that the trigger stopped the call, and not some earlier check that
    // would leave the rollback untested.
    EXPECT_EQ(refused.error().display(), "storage error: injected");
  }
  EXPECT_EQ(snapshot(), before);
  exec("DROP TRIGGER stop_point");

  struct Case {
    LayerId layer;
    std::uint32_t idx;
  };
  // Numbering runs on within a layer: the first already has idx 0 and 1, the second starts at 0.
  // The second add to each layer must reuse the file made by the first.
  const Case adds[] = {{detected, 2}, {detected, 3}, {empty, 0}, {empty, 1}};
  for (const Case& c : adds) {
    auto added = store_.add_drawn_sensor_point(c.layer, sensor_point(1.0, 2.0));
    ASSERT_TRUE(added) << added.error().display();
    EXPECT_EQ(*added, c.idx);
  }
  // The layer with a.csv gets its drawn file as number 2, the empty one as number 1. Each has
  // counted both additions, and the count of a.csv is unchanged.
  EXPECT_EQ(rows(files_sql), d + "|1|a.csv|2\n" + d + "|2|(drawn)|2\n" + e + "|1|(drawn)|2\n");
  // The filter hides the two points that came with a.csv: they are in file 1 of a layer other than
  // the empty one.
  EXPECT_EQ(rows("SELECT layer_id, idx, file_idx FROM sensor_point WHERE file_idx > 1 OR layer_id = " + e +
                 " ORDER BY 1, 2"),
            d + "|2|2\n" + d + "|3|2\n" + e + "|0|1\n" + e + "|1|1\n");

  const std::string settled = snapshot();
  EXPECT_FALSE(store_.add_drawn_sensor_point(LayerId{77}, sensor_point(1.0, 2.0)));
  EXPECT_EQ(snapshot(), settled) << "an unknown layer gets no file";
}

TEST_F(SensorPointEditTest, DeleteOfAMissingPointNamesIt) {
  const LayerId id = layer("seven");
  // Pins the id that the layer got, so that the 7 used below is certain to be an unknown layer.
  ASSERT_EQ(id.value, 1);
  write_points(id, 1);
  const std::string before = snapshot();
  // An unknown layer and a known layer without idx 99 are reported alike, as invalid input naming
  // the pair, not as a storage error.
  for (LayerId target : {LayerId{7}, id}) {
    auto deleted = store_.delete_sensor_point(target, 99);
    ASSERT_FALSE(deleted);
    ASSERT_TRUE(deleted.error().is<CoreError::InvalidInput>());
    EXPECT_EQ(deleted.error().display(), "invalid input: sensor point (" +
                                             std::to_string(target.value) + ", 99) not found");
  }
  EXPECT_EQ(snapshot(), before);
}

TEST_F(SensorPointEditTest, RowCountNeverDropsBelowZero) {
  const LayerId id = layer("zero");
  const std::uint32_t file = write_points(id, 2).file_idx;
  // Puts the counter out of step with the two points present. The delete must then still remove
  // the point and its R*Tree entry, with the counter staying at 0 and not going to -1.
  exec("UPDATE source_file SET row_count = 0");
  ASSERT_TRUE(store_.delete_sensor_point(id, 0));
  EXPECT_EQ(count("SELECT row_count FROM source_file WHERE file_idx = " + std::to_string(file)), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sensor_rtree"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sensor_point"), 1);
}

}  // namespace
}  // namespace korv
