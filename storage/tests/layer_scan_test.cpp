/*
 * Compares the column read of a sensor layer with the record read, which serves as the reference
 * for values and for error texts. Rows are inserted raw and then altered by SQL, to reach states
 * such as infinities, missing index entries and wrongly typed values. Where the record read
 * succeeds, its rows are turned into columns and compared bit for bit; where it fails, the column
 * read must fail with the same text.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "storage/layer_scan.hpp"
#include "storage/tests/point_layer_testing.hpp"

namespace korv {
namespace {

using testing::PointLayerTest;

class LayerScanTest : public PointLayerTest {};

// Every column of the record read, field by field, with NaN for absent.
void expect_same_rows(const SensorLayerColumns& columns, const std::vector<PointWithFile>& records) {
  // The records go through from_records, so an absent field takes the same form on both sides
  // before the columns are compared.
  const SensorLayerColumns expected = [&] {
    std::vector<SensorPointRecord> rows;
    std::vector<std::uint32_t> files;
    for (const auto& [row, file] : records) {
      rows.push_back(row);
      files.push_back(file);
    }
    return SensorLayerColumns::from_records(rows, files);
  }();
  // Doubles are compared as bit patterns because NaN, which marks an absent value, is unequal to
  // itself, while 0.0 and -0.0 count as equal.
  const auto bits = [](const std::vector<double>& values) {
    std::vector<std::uint64_t> out;
    for (const double value : values) out.push_back(std::bit_cast<std::uint64_t>(value));
    return out;
  };
  EXPECT_EQ(bits(columns.lat), bits(expected.lat));
  EXPECT_EQ(bits(columns.lon), bits(expected.lon));
  EXPECT_EQ(columns.ts_ms, expected.ts_ms);
  EXPECT_EQ(bits(columns.altitude), bits(expected.altitude));
  EXPECT_EQ(bits(columns.alt_ttf), bits(expected.alt_ttf));
  EXPECT_EQ(bits(columns.pitch), bits(expected.pitch));
  EXPECT_EQ(bits(columns.roll), bits(expected.roll));
  EXPECT_EQ(bits(columns.heading), bits(expected.heading));
  EXPECT_EQ(bits(columns.ground_speed), bits(expected.ground_speed));
  EXPECT_EQ(bits(columns.value), bits(expected.value));
  EXPECT_EQ(columns.file_idx, expected.file_idx);
}

// The column read holds what the record read holds, bit for bit, over the
// values a file can carry: ±Inf written by SQL, NULLs, an INTEGER in a REAL
// column, a row without its R*Tree entry and undecodable extras (never read).
TEST_F(LayerScanTest, TheColumnReadHoldsWhatTheRecordReadHolds) {
  const LayerId id = layer("columns");
  ASSERT_EQ(empty_file(id), 1u);
  ASSERT_EQ(empty_file(id), 2u);
  // The rows go in as idx 1, 0, 2, but the checks on element 1 below expect them back in idx
  // order.
  insert_raw(id, {.idx = 1, .file_idx = 2, .lat = 50.5, .lon = 8.25, .value = 3.5, .alt_ttf = 7.5, .ts_ms = -1});
  insert_raw(id, {.idx = 0, .file_idx = 1, .lat = 50.0, .lon = 8.0, .altitude = 120.0});
  insert_raw(id, {.idx = 2, .file_idx = 1, .lat = 51.0, .lon = 9.0, .value = -0.0,
                  .ts_ms = std::numeric_limits<std::int64_t>::min()});
  // The literal 9e999 is too large for a double, so SQLite turns it into infinity. The test makes
  // one layer, so idx alone picks the row.
  exec("UPDATE sensor_point SET lat = 9e999, lon = -9e999, pitch = 1.25, roll = -2, heading = 359.5, "
       "ground_speed = 4 WHERE idx = 1");
  // Both reads must still return three rows, so neither may depend on the R*Tree to find them.
  exec("DELETE FROM sensor_rtree WHERE id = " + std::to_string(rtree_entry_id(id, 2)));
  exec("UPDATE sensor_point SET extras_json = x'00010203' WHERE idx = 0");

  // Skip is needed here: row 0 now has extras that do not decode, and reading them would fail the
  // reference.
  auto records = read_sensor_layer_with_file(store_, id, SensorExtras::Skip);
  ASSERT_TRUE(records) << records.error().display();
  ASSERT_EQ(records->size(), 3u);
  auto every = read_sensor_layer_columns(store_, id, kEverySensorColumn);
  ASSERT_TRUE(every) << every.error().display();
  expect_same_rows(*every, *records);
  EXPECT_TRUE(std::isinf(every->lat[1]) && every->lat[1] > 0);
  EXPECT_EQ(every->roll[1], -2.0) << "an INTEGER widened";

  auto some = read_sensor_layer_columns(store_, id, {.ts_ms = true, .value = true});
  ASSERT_TRUE(some) << some.error().display();
  EXPECT_EQ(some->size(), 3u);
  EXPECT_EQ(some->ts_ms, every->ts_ms);
  EXPECT_TRUE(some->altitude.empty() && some->pitch.empty() && some->file_idx.empty())
      << "a column not asked for is not held";

  auto none = read_sensor_layer_columns(store_, LayerId{4242}, kEverySensorColumn);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// A stored value the record read refuses fails the column read with the same
// text, also in a column the read does not keep.
TEST_F(LayerScanTest, AValueTheRecordReadRefusesFailsTheColumnReadAlike) {
  const LayerId id = layer("damaged");
  ASSERT_EQ(empty_file(id), 1u);
  insert_raw(id, {.idx = 0, .lat = 50.0, .lon = 8.0, .value = 1.0});
  struct Case {
    const char* damage;
    const char* mend;
    bool with_file;
  };
  // None of the damaged columns is among those requested below, so an unrequested column must
  // still be checked. The value 1.5 stays a REAL in ts_ms because SQLite converts a number to
  // INTEGER only when nothing is lost.
  for (const Case& c : {Case{"pitch = 'level'", "pitch = NULL", false},
                        Case{"alt_ttf = x'01'", "alt_ttf = NULL", false},
                        Case{"alt_ttf = x'01'", "alt_ttf = NULL", true},
                        Case{"ts_ms = 1.5", "ts_ms = NULL", false},
                        Case{"ts_ms = 'noon'", "ts_ms = NULL", true},
                        Case{"lat = x'02'", "lat = 50.0", false},
                        Case{"lon = 'east'", "lon = 8.0", true}}) {
    exec("UPDATE sensor_point SET " + std::string(c.damage) + " WHERE idx = 0");
    // The reference is the record read that matches the request, with the file number or without
    // it.
    const auto records = c.with_file ? read_sensor_layer_with_file(store_, id, SensorExtras::Skip).error()
                                     : read_sensor_layer(store_, id, SensorExtras::Skip).error();
    auto columns = read_sensor_layer_columns(store_, id, {.value = true, .file_idx = c.with_file});
    ASSERT_FALSE(columns) << c.damage;
    EXPECT_EQ(columns.error().display(), records.display()) << c.damage;
    // Mending before the next round leaves one damaged column at a time, so the error text can
    // come from that column alone.
    exec("UPDATE sensor_point SET " + std::string(c.mend) + " WHERE idx = 0");
  }
  // A request for no columns is valid, and its success also shows that the last mend left the row
  // readable.
  EXPECT_TRUE(read_sensor_layer_columns(store_, id, {}).has_value());
}

}  // namespace
}  // namespace korv
