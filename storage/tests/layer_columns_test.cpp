/*
 * Checks that reading a sensor layer into columns gives the same rows, order and refusals as the
 * full-record reads, with extras held either as stored bytes or as text. Those full reads and
 * plain SQL are the reference: a test fills a layer, reads it both ways and compares row by row.
 * Damage goes straight into the table by SQL, past the writer, and both reads must then fail with
 * the same text.
 */
#include "storage/layer_columns.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "storage/tests/point_layer_testing.hpp"
#include "storage/testing/record_reads.hpp"

namespace korv {
namespace {

using testing::PointLayerTest;
using testing::sensor_point;

class CarriedRowsTest : public PointLayerTest {
 protected:
  // Two files, rows with extras and without, every optional column set on some.
  LayerId two_files() {
    const LayerId id = layer("carried");
    std::vector<SensorPointRecord> first, second;
    for (int i = 0; i < 6; ++i) {
      // The gaps fall on different rows: ts_ms on 0 and 3, roll on 1, alt_ttf on 4, value on 5,
      // extras on the odd ones. A column shifted by one row therefore shows up in the comparison.
      SensorPointRecord point = sensor_point(50.0 + i * 0.125, 8.0 - i * 0.25);
      if (i % 2 == 0) point.extras = R"({"raw":)" + std::to_string(i) + R"(,"note":"ä"})";
      if (i % 3 != 0) point.ts_ms = 1000 * i;
      point.altitude = 10.0 + i;
      if (i != 4) point.alt_ttf = 0.1 * i;
      point.pitch = -1.5 * i;
      if (i != 1) point.roll = 0.3;
      point.heading = 37.0 * i;
      point.value = i == 5 ? std::optional<double>{} : std::optional<double>{1e300};
      (i < 4 ? first : second).push_back(point);
    }
    // The order of these writes matters, because the UPDATE relies on the first file being number
    // 1. Its rows 0 to 3 move to idx 100 to 103, so the layer runs 4, 5, 100 to 103 by idx, but
    // 100 to 103, 4, 5 by file.
    write_file(id, LayerKind::Sensor, first);
    write_file(id, LayerKind::Sensor, second);
    // The second file's rows first by idx, so the two orders differ.
    exec("UPDATE sensor_point SET idx = idx + 100 WHERE layer_id = " + std::to_string(id.value) +
         " AND file_idx = 1");
    return id;
  }

  // Every column, held as the runs that write the rows out again read them.
  std::expected<SensorLayerColumns, CoreError> read_held(LayerId id, SensorRowOrder order,
                                                         SensorExtrasRead extras = SensorExtrasRead::Stored) {
    // The file number is requested only in file order, so a ByIdx read leaves file_idx empty.
    return read_sensor_layer_columns(store_, id, order == SensorRowOrder::ByFile ? kEverySensorColumn : kEveryColumnButFile,
                                     order, extras);
  }

  // Takes the bytes by SQL, past the readers under test. NULL is spelled out because SQLite's
  // hex() gives an empty string for a NULL and for an empty BLOB alike.
  std::string stored_hex(LayerId id, std::string_view order) {
    return rows("SELECT CASE WHEN extras_json IS NULL THEN 'NULL' ELSE hex(extras_json) END FROM sensor_point WHERE layer_id = " +
                std::to_string(id.value) + " ORDER BY " + std::string(order));
  }

  // Must match SQLite's hex(): upper case, high half of the byte first, so 0x2F gives "2F". An
  // empty span stands for a NULL column.
  static std::string hex(std::span<const std::byte> bytes) {
    if (bytes.empty()) return "NULL";
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    for (std::byte b : bytes) {
      out += kDigits[std::to_integer<int>(b) >> 4];
      out += kDigits[std::to_integer<int>(b) & 0xF];
    }
    return out;
  }
};

// The carried read gives every row and column the full-record reads give, in
// their orders, and each row's extras as the very bytes stored.
TEST_F(CarriedRowsTest, EveryColumnAsTheFullReadsAndTheExtrasAsStored) {
  const LayerId id = two_files();
  auto full_by_idx = read_sensor_layer(store_, id, SensorExtras::Read);
  auto full_by_file = store_.read_sensor_points_by_file(id);
  ASSERT_TRUE(full_by_idx && full_by_file);
  for (const SensorRowOrder order : {SensorRowOrder::ByIdx, SensorRowOrder::ByFile}) {
    auto carried = read_held(id, order);
    ASSERT_TRUE(carried) << carried.error().display();
    ASSERT_EQ(carried->size(), 6u);
    std::string hexes;
    for (std::size_t row = 0; row < carried->size(); ++row) {
      SensorPointRecord expected =
          order == SensorRowOrder::ByIdx ? (*full_by_idx)[row] : (*full_by_file)[row].first;
      // record() leaves the extras out, since the columns hold them apart; they are compared
      // through the hex lines instead.
      expected.extras.reset();
      EXPECT_EQ(carried->record(row), expected) << "row " << row;
      if (order == SensorRowOrder::ByFile) {
        EXPECT_EQ(carried->file_idx[row], (*full_by_file)[row].second);
      }
      hexes += hex(carried->extras.stored(row)) + "\n";
    }
    EXPECT_EQ(hexes, stored_hex(id, order == SensorRowOrder::ByIdx ? "idx" : "file_idx, idx"));
    EXPECT_EQ(carried->file_idx.empty(), order == SensorRowOrder::ByIdx);

    // Held as text, the extras read back as the full reads decode them.
    auto as_text = read_held(id, order, SensorExtrasRead::Text);
    ASSERT_TRUE(as_text) << as_text.error().display();
    HeldTextReader texts(as_text->extras);
    for (std::size_t row = 0; row < as_text->size(); ++row) {
      const auto& expected = order == SensorRowOrder::ByIdx ? (*full_by_idx)[row] : (*full_by_file)[row].first;
      EXPECT_EQ(as_text->record(row), carried->record(row)) << "row " << row;
      auto text = texts.text(row);
      ASSERT_TRUE(text);
      // The outer result tells whether the text could be read, the inner optional whether the row
      // has extras at all. The view is copied into a string to compare with the record's optional
      // string.
      EXPECT_EQ(text->transform([](std::string_view held) { return std::string(held); }), expected.extras)
          << "row " << row;
    }
  }
  // An unknown layer is an empty result, not an error.
  EXPECT_EQ(read_held(LayerId{4242}, SensorRowOrder::ByIdx)->size(), 0u);
}

// Extras the full read refuses are refused with the same text; the written
// copy of carried rows stores the same bytes again.
TEST_F(CarriedRowsTest, RefusesWhatTheFullReadRefusesAndWritesTheBytesUnchanged) {
  const LayerId id = two_files();
  auto carried = read_held(id, SensorRowOrder::ByIdx);
  ASSERT_TRUE(carried);
  const LayerId copy = layer("copy");
  {
    auto write = SourceFileWrite::begin(store_, file_of(copy), LayerKind::Sensor);
    ASSERT_TRUE(write);
    for (std::size_t row = 0; row < carried->size(); ++row) {
      ASSERT_TRUE(write->sink().write_stored_sensor_row(carried->record(row), carried->extras.stored(row)));
    }
    ASSERT_TRUE(std::move(*write).commit());
  }
  // The hex lines carry no idx, so the copy may number its rows differently as long as their order
  // holds.
  EXPECT_EQ(stored_hex(copy, "idx"), stored_hex(id, "idx"));

  // The empty BLOB is here because it must be refused, not taken for a row without extras.
  for (const std::string value : {"x'28b52ffd2040'", "x'00010203'", "x''", "'text'"}) {
    exec("UPDATE sensor_point SET extras_json = " + value + " WHERE layer_id = " + std::to_string(id.value) +
         " AND idx = 101");
    auto full = read_sensor_layer(store_, id, SensorExtras::Read);
    // This read goes by file and the full one by idx, yet both must report the same row, as idx
    // 101 is the only damaged one. Each round overwrites the value before it, so nothing needs
    // restoring.
    auto refused = read_held(id, SensorRowOrder::ByFile);
    ASSERT_FALSE(full);
    ASSERT_FALSE(refused) << value;
    EXPECT_EQ(refused.error().display(), full.error().display()) << value;
  }
}

// A layer of several of the runs the walk hands over while it reads: the
// refusal is still the first refused row's, whichever run holds it and
// whether an extras BLOB or a column refuses it.
TEST_F(CarriedRowsTest, ALargeLayersFirstRefusedRowDecidesAsInTheFullRead) {
  const LayerId id = layer("large");
  std::vector<SensorPointRecord> points;
  for (int i = 0; i < 50000; ++i) {
    SensorPointRecord point = sensor_point(50.0 + i * 1e-5, 8.0);
    point.extras = R"({"raw":)" + std::to_string(i) + "}";
    points.push_back(std::move(point));
  }
  write_file(id, LayerKind::Sensor, points);
  const std::string layer_rows = "FROM sensor_point WHERE layer_id = " + std::to_string(id.value);
  // Keeps the good lat and extras of this layer, so each case below can be undone without writing
  // 50000 rows again.
  exec("CREATE TEMP TABLE kept AS SELECT idx, lat, extras_json " + layer_rows);
  ASSERT_TRUE(read_held(id, SensorRowOrder::ByIdx));
  {
    // Held as text over several runs and blocks, every row's comes back, in
    // order of the blocks or not.
    auto as_text = read_held(id, SensorRowOrder::ByIdx, SensorExtrasRead::Text);
    ASSERT_TRUE(as_text);
    HeldTextReader texts(as_text->extras);
    // Asks for the last row, then the first, then 4096 before 4095, so the reader has to go
    // backwards as well as forwards.
    for (const std::size_t row : {std::size_t{49999}, std::size_t{0}, std::size_t{4096}, std::size_t{4095}}) {
      EXPECT_EQ(*texts.text(row), points[row].extras) << row;
    }
    for (std::size_t row = 0; row < points.size(); ++row) ASSERT_EQ(*texts.text(row), points[row].extras) << row;
    // The bound is exclusive: row 8192 itself must still be readable after the release.
    as_text->extras.release_texts_before(8192);
    EXPECT_EQ(*texts.text(8192), points[8192].extras);
  }

  struct Edit {
    int idx;
    std::string set;
  };
  struct Case {
    const char* name;
    std::vector<Edit> edits;
  };
  const std::string truncated = "extras_json = x'28b52ffd2040'";
  const std::string not_a_frame = "extras_json = x'00010203'";
  // The lowest damaged idx decides, whatever the order of the edits. In the first case both reads
  // must report row 20000, although 40000 is damaged first; the second swaps the values, so an
  // answer tied to one kind of damage would fail.
  const Case cases[] = {
      {"a later run refuses too", {{40000, not_a_frame}, {20000, truncated}}},
      {"the same, the texts swapped", {{40000, truncated}, {20000, not_a_frame}}},
      {"two refusals in one run", {{20010, truncated}, {20005, not_a_frame}}},
      {"in the last rows, past every full run", {{49999, not_a_frame}}},
      {"an extras refusal before a refused column", {{30000, truncated}, {45000, "lat = 'north'"}}},
      {"a refused column before an extras refusal", {{10000, "lat = 'north'"}, {30000, truncated}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string edited;
    for (const Edit& edit : c.edits) {
      exec("UPDATE sensor_point SET " + edit.set + " WHERE layer_id = " + std::to_string(id.value) +
           " AND idx = " + std::to_string(edit.idx));
      edited += (edited.empty() ? "" : ",") + std::to_string(edit.idx);
    }
    auto full = read_sensor_layer(store_, id, SensorExtras::Read);
    ASSERT_FALSE(full);
    for (const SensorExtrasRead held : {SensorExtrasRead::Stored, SensorExtrasRead::Text}) {
      auto refused = read_held(id, SensorRowOrder::ByIdx, held);
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().display(), full.error().display());
    }
    // Restores just the edited rows, for example idx IN (40000,20000). Left damaged, a low row
    // would decide the later cases too.
    exec("UPDATE sensor_point SET lat = (SELECT lat FROM kept WHERE kept.idx = sensor_point.idx), "
         "extras_json = (SELECT extras_json FROM kept WHERE kept.idx = sensor_point.idx) "
         "WHERE layer_id = " + std::to_string(id.value) + " AND idx IN (" + edited + ")");
  }
}

}  // namespace
}  // namespace korv
