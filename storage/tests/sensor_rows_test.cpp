/*
 * Checks that the different ways of reading sensor points from the store agree, both in the values
 * they return and in the text with which they refuse a damaged row. Rows are inserted through the
 * fixture and then altered with plain SQL, which can put a value of another type into a column.
 * The first test compares the column read with the record read. The later two drive the row
 * cursor, and the first of them also the store's own readers, against tables of expected texts.
 * Results are folded to "ok" or the error text, so one table can serve readers with different
 * return types.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "storage/layer_columns.hpp"
#include "storage/sensor_rows.hpp"
#include "storage/tests/point_layer_testing.hpp"
#include "storage/testing/record_reads.hpp"

namespace korv {
namespace {

using testing::PointLayerTest;

class LayerScanTest : public PointLayerTest {};
class SensorRowsTest : public PointLayerTest {};

// Every column of the record read, field by field, with NaN for absent.
void expect_same_rows(const SensorLayerColumns& columns, const std::vector<PointWithFile>& records) {
  // The pairs are split into two parallel vectors, which from_records takes side by side; position
  // i of both has to stem from the same record.
  const SensorLayerColumns expected = [&] {
    std::vector<SensorPointRecord> rows;
    std::vector<std::uint32_t> files;
    for (const auto& [row, file] : records) {
      rows.push_back(row);
      files.push_back(file);
    }
    return SensorLayerColumns::from_records(rows, files);
  }();
  // Doubles are compared by bit pattern because == would fail on NaN, which stands for absent
  // here, and would let -0.0 pass for 0.0.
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
  // The two files come first because the rows below refer to them by index 1 and 2.
  ASSERT_EQ(empty_file(id), 1u);
  ASSERT_EQ(empty_file(id), 2u);
  // The rows go in as idx 1, 0, 2 and belong to files 2, 1, 1, so insertion order, file order and
  // idx order all differ. The check of lat[1] further down then holds only if idx 1 comes second,
  // as it does in idx order.
  insert_raw(id, {.idx = 1, .file_idx = 2, .lat = 50.5, .lon = 8.25, .value = 3.5, .alt_ttf = 7.5, .ts_ms = -1});
  insert_raw(id, {.idx = 0, .file_idx = 1, .lat = 50.0, .lon = 8.0, .altitude = 120.0});
  insert_raw(id, {.idx = 2, .file_idx = 1, .lat = 51.0, .lon = 9.0, .value = -0.0,
                  .ts_ms = std::numeric_limits<std::int64_t>::min()});
  // 9e999 is beyond the range of a double, so SQLite reads the literal as infinity. The clause
  // needs no layer_id because this test makes a single layer.
  exec("UPDATE sensor_point SET lat = 9e999, lon = -9e999, pitch = 1.25, roll = -2, heading = 359.5, "
       "ground_speed = 4 WHERE idx = 1");
  // Only the R*Tree entry goes, the point row stays; both reads must still return three rows, so
  // neither may depend on the R*Tree.
  exec("DELETE FROM sensor_rtree WHERE id = " + std::to_string(rtree_entry_id(id, 2)));
  exec("UPDATE sensor_point SET extras_json = x'00010203' WHERE idx = 0");

  // Skip is needed here: the extras of idx 0 cannot be decoded, and a read that decodes them would
  // refuse the row instead of giving a reference to compare with.
  auto records = read_sensor_layer_with_file(store_, id, SensorExtras::Skip);
  ASSERT_TRUE(records) << records.error().display();
  ASSERT_EQ(records->size(), 3u);
  auto every = read_sensor_layer_columns(store_, id, kEverySensorColumn);
  ASSERT_TRUE(every) << every.error().display();
  expect_same_rows(*every, *records);
  EXPECT_TRUE(std::isinf(every->lat[1]) && every->lat[1] > 0);
  EXPECT_EQ(every->roll[1], -2.0) << "an INTEGER widened";

  // Flags left out of the selection stay off, yet size() must still give the number of rows,
  // although lat and lon were not asked for.
  auto some = read_sensor_layer_columns(store_, id, {.ts_ms = true, .value = true});
  ASSERT_TRUE(some) << some.error().display();
  EXPECT_EQ(some->size(), 3u);
  EXPECT_EQ(some->ts_ms, every->ts_ms);
  EXPECT_TRUE(some->altitude.empty() && some->pitch.empty() && some->file_idx.empty())
      << "a column not asked for is not held";

  // A layer that does not exist is a successful read of nothing, not an error.
  auto none = read_sensor_layer_columns(store_, LayerId{4242}, kEverySensorColumn);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// Every row of a cursor read, or its refusal's text.
std::string read_all(const ProjectStore& store, LayerId layer, const SensorRowRead& read) {
  auto cursor = SensorRowCursor::open(store, layer, read);
  if (!cursor) return cursor.error().display();
  for (;;) {
    // next() has three outcomes: an error, true with a row to look at, and false once the rows are
    // used up.
    auto stepped = cursor->next();
    if (!stepped) return stepped.error().display();
    if (!*stepped) return "ok";
  }
}

// Reduces the result of a whole read to the same strings as read_all, so both can be held against
// one expected text.
template <class T>
std::string outcome(const std::expected<T, CoreError>& read) {
  return read ? "ok" : read.error().display();
}

// A stored value of another type refuses the row with the text that names
// its index and column in the selection, in every order and with the
// extras read or not; every reader of one selection refuses it alike, also
// in a column it does not keep.
TEST_F(SensorRowsTest, AValueOfAnotherTypeIsRefusedWithItsIndexAndName) {
  const LayerId id = layer("damaged");
  ASSERT_EQ(empty_file(id), 1u);
  insert_raw(id, {.idx = 0, .lat = 50.0, .lon = 8.0, .value = 1.0});
  // file_idx of another type cannot meet its source file.
  exec("PRAGMA foreign_keys = OFF");
  // The point at 50.0, 8.0 lies well inside this box, so the box reads reach the damaged row. They
  // must find it even while its stored lat or lon is of another type, since those cases expect a
  // refusal and not an empty result.
  const LayerBbox box{49.0, 51.0, 7.0, 9.0};
  struct Case {
    // Both strings are the SET part of an UPDATE; mend undoes damage so that the next case starts
    // from an intact row.
    const char* damage;
    const char* mend;
    // The refusal as each selection has it; "ok" where it does not select
    // the column.
    const char* point_row;
    // Here file_idx takes index 10 and moves alt_ttf from 10 to 11, while columns before it, such
    // as pitch at 4, keep their index.
    const char* point_row_with_file;
    // This selection has lat at 1 rather than 0 and alt_ttf at 5, ahead of pitch at 6. It does not
    // select file_idx, so damage there goes unnoticed.
    const char* indexed_row;
    // This selection has file_idx at 2, right after lat and lon, and ts_ms at 6, after alt_ttf.
    const char* map_row;
  };
  // The damaging values are picked to survive SQLite's column affinity: a text that looks like a
  // number would be converted on storing, and so would a real without a fraction in an INTEGER
  // column. Words, blobs and 1.5 keep their type.
  const Case cases[] = {
      {"pitch = 'level'", "pitch = NULL", "storage error: invalid column type Text at index: 4, name: pitch",
       "storage error: invalid column type Text at index: 4, name: pitch",
       "storage error: invalid column type Text at index: 6, name: pitch",
       "storage error: invalid column type Text at index: 7, name: pitch"},
      {"alt_ttf = x'01'", "alt_ttf = NULL", "storage error: invalid column type Blob at index: 10, name: alt_ttf",
       "storage error: invalid column type Blob at index: 11, name: alt_ttf",
       "storage error: invalid column type Blob at index: 5, name: alt_ttf",
       "storage error: invalid column type Blob at index: 5, name: alt_ttf"},
      {"ts_ms = 1.5", "ts_ms = NULL", "storage error: invalid column type Real at index: 2, name: ts_ms",
       "storage error: invalid column type Real at index: 2, name: ts_ms",
       "storage error: invalid column type Real at index: 3, name: ts_ms",
       "storage error: invalid column type Real at index: 6, name: ts_ms"},
      {"ts_ms = 'noon'", "ts_ms = NULL", "storage error: invalid column type Text at index: 2, name: ts_ms",
       "storage error: invalid column type Text at index: 2, name: ts_ms",
       "storage error: invalid column type Text at index: 3, name: ts_ms",
       "storage error: invalid column type Text at index: 6, name: ts_ms"},
      {"lat = x'02'", "lat = 50.0", "storage error: invalid column type Blob at index: 0, name: lat",
       "storage error: invalid column type Blob at index: 0, name: lat",
       "storage error: invalid column type Blob at index: 1, name: lat",
       "storage error: invalid column type Blob at index: 0, name: lat"},
      {"lon = 'east'", "lon = 8.0", "storage error: invalid column type Text at index: 1, name: lon",
       "storage error: invalid column type Text at index: 1, name: lon",
       "storage error: invalid column type Text at index: 2, name: lon",
       "storage error: invalid column type Text at index: 1, name: lon"},
      {"file_idx = 'first'", "file_idx = 1", "ok",
       "storage error: invalid column type Text at index: 10, name: file_idx", "ok",
       "storage error: invalid column type Text at index: 2, name: file_idx"},
      // Two refused columns: the first checked decides, which in the point
      // row is alt_ttf, selected after pitch.
      {"alt_ttf = 'high', pitch = 'level'", "alt_ttf = NULL, pitch = NULL",
       "storage error: invalid column type Text at index: 10, name: alt_ttf",
       "storage error: invalid column type Text at index: 11, name: alt_ttf",
       "storage error: invalid column type Text at index: 5, name: alt_ttf",
       "storage error: invalid column type Text at index: 5, name: alt_ttf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.damage);
    exec("UPDATE sensor_point SET " + std::string(c.damage) + " WHERE idx = 0");
    for (const SensorRowOrder order : {SensorRowOrder::ByIdx, SensorRowOrder::ByFile, SensorRowOrder::InBox}) {
      for (const SensorExtrasRead extras :
           {SensorExtrasRead::None, SensorExtrasRead::Stored, SensorExtrasRead::Text}) {
        // Packs both enumerators into one number for the failure message, the order in the tens
        // and the extras mode in the units.
        SCOPED_TRACE(static_cast<int>(order) * 10 + static_cast<int>(extras));
        EXPECT_EQ(read_all(store_, id, {.columns = kPointRow, .order = order, .extras = extras, .box = box}),
                  c.point_row);
        EXPECT_EQ(read_all(store_, id, {.columns = kPointRowWithFile, .order = order, .extras = extras, .box = box}),
                  c.point_row_with_file);
        EXPECT_EQ(read_all(store_, id, {.columns = kIndexedRow, .order = order, .extras = extras, .box = box}),
                  c.indexed_row);
        // The column read is given no box, so it is tried in the other two orders only.
        if (order == SensorRowOrder::InBox) continue;
        for (const bool with_file : {false, true}) {
          // Only value, and at times file_idx, is asked for, yet damage in pitch or lat must still
          // refuse the read. Asking for file_idx changes the expected text as well: a damaged
          // alt_ttf is then reported at index 11 instead of 10.
          EXPECT_EQ(outcome(read_sensor_layer_columns(store_, id, {.value = true, .file_idx = with_file}, order, extras)),
                    with_file ? c.point_row_with_file : c.point_row);
        }
      }
    }
    // The record and map readers must give the cursor's texts too. Each is held against the
    // selection it reads, so a reader moved to another selection would report another index here.
    EXPECT_EQ(outcome(read_sensor_layer(store_, id, SensorExtras::Read)), c.point_row);
    EXPECT_EQ(outcome(read_sensor_layer_with_file(store_, id, SensorExtras::Skip)), c.point_row_with_file);
    EXPECT_EQ(outcome(store_.read_sensor_points_in_bbox(id, box)), c.point_row);
    EXPECT_EQ(outcome(store_.read_sensor_points_in_bbox(id, box, 1)), c.point_row);
    EXPECT_EQ(outcome(store_.read_sensor_points_in_bbox_with_file(id, box)), c.point_row_with_file);
    EXPECT_EQ(outcome(store_.read_sensor_points_by_file(id)), c.point_row_with_file);
    EXPECT_EQ(outcome(store_.read_sensor_points(id)), c.indexed_row);
    EXPECT_EQ(outcome(store_.read_sensor_columns(id)), c.map_row);
    exec("UPDATE sensor_point SET " + std::string(c.mend) + " WHERE idx = 0");
  }
  // After the last mend the row reads without error again, even with no column asked for.
  EXPECT_TRUE(read_sensor_layer_columns(store_, id, {}).has_value());
}

// Extras the record reads refuse: the decoded read refuses them at their
// index; the stored read hands their bytes over and refuses them only with
// a column checked after them, which a full read of the row meets later;
// extras not read never refuse a row.
TEST_F(SensorRowsTest, ExtrasAreRefusedAsTheRecordReadsRefuseThem) {
  const LayerId id = layer("extras");
  ASSERT_EQ(empty_file(id), 1u);
  insert_raw(id, {.idx = 0, .lat = 50.0, .lon = 8.0, .value = 1.0});
  exec("PRAGMA foreign_keys = OFF");
  const std::string undecodable =
      "storage error: conversion error from type Blob at index: 9, Unknown frame descriptor";
  const std::string of_another_type = "storage error: invalid column type Text at index: 9, name: extras_json";
  const std::string file_of_another_type = "storage error: invalid column type Text at index: 10, name: file_idx";
  // The three texts are the results expected for the same damage when extras are not read, handed
  // over as stored, or decoded.
  struct Case {
    const char* damage;
    std::string none, stored, text;
  };
  // The second case shows the order of checks. Without extras the fault at index 10 is reported.
  // With stored extras that same fault leads to a full read of the row, which meets the
  // undecodable blob at index 9 first. In the first case nothing after the extras is wrong, so the
  // stored read passes. Extras of type Text are no blob to hand over, so the stored read refuses
  // them itself.
  const Case cases[] = {
      {"extras_json = x'00010203'", "ok", "ok", undecodable},
      {"extras_json = x'00010203', file_idx = 'first'", file_of_another_type, undecodable, undecodable},
      {"extras_json = 'text'", "ok", of_another_type, of_another_type},
      {"extras_json = NULL, file_idx = 'first'", file_of_another_type, file_of_another_type, file_of_another_type},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.damage);
    exec("UPDATE sensor_point SET " + std::string(c.damage) + " WHERE idx = 0");
    for (const SensorRowOrder order : {SensorRowOrder::ByIdx, SensorRowOrder::ByFile, SensorRowOrder::InBox}) {
      // Only the extras mode varies between the three reads; kWorld keeps the row within reach of
      // the box order.
      const auto read = [&](SensorExtrasRead extras) {
        return read_all(store_, id, {.columns = kPointRowWithFile, .order = order, .extras = extras, .box = kWorld});
      };
      EXPECT_EQ(read(SensorExtrasRead::None), c.none);
      EXPECT_EQ(read(SensorExtrasRead::Stored), c.stored);
      EXPECT_EQ(read(SensorExtrasRead::Text), c.text);
    }
    // Both columns are reset whatever the case changed, since some cases damage two.
    exec("UPDATE sensor_point SET extras_json = NULL, file_idx = 1 WHERE idx = 0");
  }

  exec("UPDATE sensor_point SET extras_json = x'00010203' WHERE idx = 0");
  auto cursor = SensorRowCursor::open(store_, id, {.columns = kPointRow, .extras = SensorExtrasRead::Stored});
  ASSERT_TRUE(cursor);
  // Comparing the result with true also fails on an error, so no separate check is needed before
  // row() is used.
  ASSERT_EQ(cursor->next(), true);
  const auto stored = cursor->row().stored_extras;
  ASSERT_TRUE(stored);
  // The bytes are compared while the cursor still stands on their row; it is stepped on only
  // afterwards.
  EXPECT_EQ(std::vector<std::byte>(stored->begin(), stored->end()),
            (std::vector<std::byte>{std::byte{0}, std::byte{1}, std::byte{2}, std::byte{3}}))
      << "the bytes as stored";
  EXPECT_EQ(cursor->next(), false);
}

}  // namespace
}  // namespace korv
