/*
 * Tests how rows pushed into an ingest sink become table rows, rtree entries and numbered source
 * files. Most tests open a SourceFileWrite, push rows through its sink and then commit it or let
 * it drop, which rolls everything back; the write_file and write_points helpers cover the plain
 * case. An open write holds the connection lock, so results are read back once it has ended.
 * Several tests also pin down which error wins and that a refused row leaves the numbering
 * untouched.
 */
#include <gtest/gtest.h>

#include <string>

#include "storage/tests/layer_testing.hpp"

namespace korv {
namespace {

using testing::sensor_point;
using testing::StoreTest;

class IngestSinkTest : public StoreTest {
 protected:
  // Lists a layer's rtree entries by row idx, with 1 where the box is a single point and 0 where
  // it has an extent. Subtracting the start of the layer's id range leaves the idx: in layer 1, id
  // 4294967298 prints as "2|1". The range is half open, so the next layer's first entry is left
  // out.
  std::string entries(RowTable table, LayerId id) {
    const auto range = *layer_entry_id_range(id);
    return rows("SELECT id - " + std::to_string(range.begin) +
                ", min_lat = max_lat AND min_lon = max_lon FROM " + std::string(rtree_name(table)) +
                " WHERE id >= " + std::to_string(range.begin) + " AND id < " +
                std::to_string(range.end) + " ORDER BY id");
  }
  std::string file_rows(LayerId id) {
    return rows("SELECT file_idx, row_count FROM source_file WHERE layer_id = " +
                std::to_string(id.value) + " ORDER BY file_idx");
  }
  std::string sensor_idx(LayerId id) {
    return rows("SELECT idx, file_idx FROM sensor_point WHERE layer_id = " +
                std::to_string(id.value) + " ORDER BY idx");
  }
};

TEST_F(IngestSinkTest, NumbersFilesAndRowsAcrossWrites) {
  const LayerId id = layer("L");
  const InsertedFile first = write_points(id, 3);
  EXPECT_EQ(first.file_idx, 1u);
  EXPECT_EQ(first.first_idx, 0u);
  EXPECT_EQ(first.row_count, 3u);
  // The columns are an in-memory copy of the written sensor rows, handed back by the commit.
  ASSERT_TRUE(first.columns);
  EXPECT_EQ(first.columns->size(), 3u);
  EXPECT_EQ(first.columns->file_idx, (std::vector<std::uint32_t>{1, 1, 1}));
  EXPECT_EQ(sensor_idx(id), "0|1\n1|1\n2|1\n");
  EXPECT_EQ(entries(RowTable::SensorPoint, id), "0|1\n1|1\n2|1\n");
  EXPECT_EQ(file_rows(id), "1|3\n");

  // Files count from 1 and rows from 0, and both continue across writes: after rows 0 to 2 the
  // second file starts at 3.
  const InsertedFile second = write_points(id, 2);
  EXPECT_EQ(second.file_idx, 2u);
  EXPECT_EQ(second.first_idx, 3u);

  // Numbering is kept per layer: this one starts over despite the rows in the first, and 4 + 6
  // rows put its third file at idx 10.
  const LayerId ten = layer("ten");
  write_points(ten, 4);
  write_points(ten, 6);
  const InsertedFile third = write_points(ten, 1);
  EXPECT_EQ(third.file_idx, 3u);
  EXPECT_EQ(third.first_idx, 10u);
}

TEST_F(IngestSinkTest, AFailedRowLeavesNothingOfTheFile) {
  const LayerId id = layer("L");
  // Row numbers start at 0, so idx 2 is the third push. The RAISE text reappears as the message of
  // the storage error.
  exec("CREATE TEMP TRIGGER third_fails BEFORE INSERT ON main.sensor_point "
       "WHEN NEW.idx = 2 BEGIN SELECT RAISE(ABORT, 'disk on fire'); END");
  {
    auto write = SourceFileWrite::begin(store_, file_of(id), LayerKind::Sensor);
    ASSERT_TRUE(write);
    ASSERT_TRUE(write->sink().push_row(sensor_point(1, 1)));
    ASSERT_TRUE(write->sink().push_row(sensor_point(2, 2)));
    auto third = write->sink().push_row(sensor_point(3, 3));
    ASSERT_FALSE(third);
    EXPECT_EQ(third.error().display(), "storage error: disk on fire");
    // Counts the two stored rows only; the failed push adds nothing.
    EXPECT_EQ(write->sink().rows_written(), 2u);
  }  // dropped: rolled back
  // The two rows that had succeeded are gone too, along with the file's own record and the
  // entries.
  EXPECT_EQ(file_rows(id), "");
  EXPECT_EQ(sensor_idx(id), "");
  EXPECT_EQ(entries(RowTable::SensorPoint, id), "");
  EXPECT_TRUE(store_.lock_connection());  // the lock was released
}

// Extras encoded ahead are stored as the sink's own encoding stores them;
// an encoding failure fails the row, and a mismatched kind still comes first.
TEST_F(IngestSinkTest, EncodedExtrasStoreAsTheSinksOwn) {
  const LayerId id = layer("L");
  SensorPointRecord with_extras = sensor_point(1, 1);
  with_extras.extras = R"({"Gain":2.0,"Note":"run 7"})";
  ExtrasCompressor compressor;
  const std::vector<std::byte> blob = *encode_extras(*with_extras.extras);
  {
    auto write = SourceFileWrite::begin(store_, file_of(id), LayerKind::Sensor);
    ASSERT_TRUE(write);
    ASSERT_TRUE(write->sink().push_row(with_extras));
    // The same record goes in twice, once encoded by the sink and once by the reusable compressor;
    // the hex comparison below requires identical bytes.
    ASSERT_TRUE(write->sink().push_encoded_row(with_extras, compressor.encode(*with_extras.extras)));
    // Encoded extras without a value store NULL, which hex() prints as an empty line.
    ASSERT_TRUE(write->sink().push_encoded_row(sensor_point(2, 2), EncodedExtras{}));
    auto failed = write->sink().push_encoded_row(
        with_extras, std::unexpected(CoreError::invalid_input("extras exceed 16777216 bytes")));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().display(), "invalid input: extras exceed 16777216 bytes");
    // Both the row kind and the encoding are wrong here. The message about the kind must win, so
    // "unused" never appears.
    auto mismatched = write->sink().push_encoded_row(
        LayerRow(WindSampleRecord{}), std::unexpected(CoreError::invalid_input("unused")));
    ASSERT_FALSE(mismatched);
    EXPECT_EQ(mismatched.error().display(), "invalid input: row variant does not match layer kind Sensor");
    // Refused rows do not spoil the write: the three accepted ones are still committed.
    ASSERT_TRUE(std::move(*write).commit());
  }
  const std::string hex = rows("SELECT hex(extras_json) FROM sensor_point WHERE layer_id = " +
                               std::to_string(id.value) + " ORDER BY idx");
  std::string expected;
  for (const std::byte b : blob) {
    constexpr char kDigits[] = "0123456789ABCDEF";
    // Builds the uppercase form that SQLite's hex() returns, high half first: 0xB5 gives B, then
    // 5.
    expected += kDigits[std::to_integer<int>(b) >> 4];
    expected += kDigits[std::to_integer<int>(b) & 15];
  }
  EXPECT_EQ(hex, expected + "\n" + expected + "\n\n");
}

TEST_F(IngestSinkTest, EachKindWritesItsTablesAndMirror) {
  struct Case {
    LayerKind kind;
    LayerRow row;
    RowTable table;
    // Whether the commit returns columns; in the cases below the two kinds stored as sensor points
    // do, the others do not.
    bool mirror;
  };
  const Case cases[] = {
      {LayerKind::Sensor, sensor_point(1, 2), RowTable::SensorPoint, true},
      {LayerKind::Leaks, sensor_point(1, 2), RowTable::SensorPoint, true},
      {LayerKind::Wind, WindSampleRecord{.lat = 1, .lon = 2}, RowTable::WindSample, false},
      {LayerKind::Boundaries, BoundaryFeature{{std::byte{1}}, "b", 1, 2, 3, 4},
       RowTable::BoundaryFeature, false},
      {LayerKind::Plumes, PlumeRow{"p", {std::byte{1}}, 1, 2, 3, 4, 5.0, 6.0, 7.0, 8.0, 9.0},
       RowTable::Plume, false},
  };
  for (const Case& c : cases) {
    // A new layer for each case keeps every row at idx 0, which the length check on the entries
    // relies on.
    const LayerId id = layer(std::string(as_str(c.kind)), c.kind);
    const InsertedFile inserted = write_file(id, c.kind, std::vector<LayerRow>{c.row});
    EXPECT_EQ(inserted.row_count, 1u) << as_str(c.kind);
    EXPECT_EQ(inserted.columns.has_value(), c.mirror) << as_str(c.kind);
    EXPECT_EQ(count("SELECT COUNT(*) FROM " + std::string(table_name(c.table)) +
                    " WHERE layer_id = " + std::to_string(id.value)),
              1)
        << as_str(c.kind);
    EXPECT_EQ(*store_.count_sensor_points(id), c.table == RowTable::SensorPoint ? 1 : 0);
    // Four characters mean exactly one entry. Its flag is left open because points and boxes
    // differ there.
    EXPECT_EQ(entries(c.table, id).size(), 4u) << as_str(c.kind);  // "0|x\n"
  }
  // The plume above was pushed with rates 5.0 to 9.0, yet the row holds NULL in all five columns:
  // the sink does not store rates.
  EXPECT_EQ(rows("SELECT flow_rate_kg_per_hour, flow_rate_mean_kg_per_hour, "
                 "flow_rate_min_kg_per_hour, flow_rate_max_kg_per_hour, flow_rate_spread_pct, "
                 "name FROM plume"),
            "NULL|NULL|NULL|NULL|NULL|p\n");
  // Four different bounds, 1 to 4, would reveal swapped coordinates.
  EXPECT_EQ(rows("SELECT min_lat, max_lat, min_lon, max_lon FROM boundary_rtree"), "1.0|2.0|3.0|4.0\n");
}

TEST_F(IngestSinkTest, UnusedSensorSinkFinishesEmpty) {
  const LayerId id = layer("L");
  auto locked = store_.lock_connection();
  // The sink is created directly on the locked connection, with no write around it, so there is no
  // file to commit.
  auto sink = IngestSink::create(locked->connection(), id, LayerKind::Sensor, 1, 0);
  ASSERT_TRUE(sink);
  IngestSink::Finished finished = std::move(*sink).finish();
  EXPECT_EQ(finished.rows_written, 0u);
  // A sensor sink hands back a mirror even without rows: present and empty, not absent.
  ASSERT_TRUE(finished.mirror);
  EXPECT_EQ(finished.mirror->size(), 0u);
}

TEST_F(IngestSinkTest, MismatchedRowsWriteNothingAndKeepTheNumbers) {
  const LayerId plumes = layer("P", LayerKind::Plumes);
  auto write = SourceFileWrite::begin(store_, file_of(plumes), LayerKind::Plumes);
  ASSERT_TRUE(write);
  IngestSink& sink = write->sink();
  auto wrong = sink.push_row(BoundaryFeature{{std::byte{1}}, "b", 1, 2, 3, 4});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().display(), "invalid input: row variant does not match layer kind Plumes");
  // The refused row took no number, so the plume pushed next is stored as idx 0.
  EXPECT_EQ(sink.next_idx(), 0u);
  ASSERT_TRUE(sink.push_row(PlumeRow{"p", {std::byte{1}}, 1, 2, 3, 4}));
  auto inserted = std::move(*write).commit();
  ASSERT_TRUE(inserted);
  EXPECT_EQ(rows("SELECT idx FROM plume"), "0\n");

  const LayerId sensor = layer("S");
  {
    auto sensor_write = SourceFileWrite::begin(store_, file_of(sensor), LayerKind::Sensor);
    ASSERT_TRUE(sensor_write);
    WindSampleRecord wind{.lat = 1, .lon = 2};
    // A filled-in rose makes this a complete wind row, so the refusal can only come from the kind
    // of the sink.
    wind.rose = WindRose{.sectors = 1, .counts = {{1}}, .sector_pct = {100}, .total = 1};
    auto not_wind = sensor_write->sink().write_wind_row(wind);
    ASSERT_FALSE(not_wind);
    EXPECT_EQ(not_wind.error().display(), "invalid input: sink not initialized for wind");
    EXPECT_EQ(sensor_write->sink().rows_written(), 0u);
    // Committing a file without any rows succeeds.
    ASSERT_TRUE(std::move(*sensor_write).commit());
  }  // the write holds the connection lock until here
  EXPECT_EQ(count("SELECT COUNT(*) FROM wind_sample"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sensor_point"), 0);
}

TEST_F(IngestSinkTest, SingleRowFileOnAWindLayer) {
  const LayerId wind = layer("W", LayerKind::Wind);
  // Puts a file in place first, so the single-row file has to continue as file 2 with idx 1.
  write_file(wind, LayerKind::Wind, std::vector<LayerRow>{WindSampleRecord{.lat = 1, .lon = 1}});
  WindSampleRecord row{.lat = 5, .lon = 6, .ts_ms = 7, .speed_ms = 3.5, .direction_deg = 270};
  auto inserted = store_.insert_single_row_file(file_of(wind, "avg.csv"), row);
  ASSERT_TRUE(inserted) << inserted.error().display();
  EXPECT_EQ(inserted->row_count, 1u);
  EXPECT_EQ(inserted->file_idx, 2u);
  EXPECT_EQ(inserted->first_idx, 1u);
  EXPECT_FALSE(inserted->columns);
  EXPECT_EQ(file_rows(wind), "1|1\n2|1\n");
  EXPECT_EQ(rows("SELECT idx, file_idx, speed_ms FROM wind_sample WHERE idx = 1"), "1|2|3.5\n");
  EXPECT_EQ(entries(RowTable::WindSample, wind), "0|1\n1|1\n");
}

TEST_F(IngestSinkTest, SingleRowFileRefusals) {
  const LayerId sensor = layer("S");
  auto refused = store_.insert_single_row_file(file_of(sensor), WindSampleRecord{});
  ASSERT_FALSE(refused);
  // The text shows the nesting: a storage error around an ingest error around the core error. The
  // checks below unwrap the same chain by type, so a caller can reach the inner InvalidInput.
  EXPECT_EQ(refused.error().display(),
            "storage error: core: invalid input: row variant does not match layer kind Sensor");
  const auto* storage = refused.error().get<CoreError::Storage>();
  ASSERT_NE(storage, nullptr);
  const IngestError* ingest = storage->inner.find<IngestError>();
  ASSERT_NE(ingest, nullptr);
  ASSERT_TRUE(ingest->is<IngestError::Core>());
  EXPECT_TRUE(ingest->get<IngestError::Core>()->error.is<CoreError::InvalidInput>());
  EXPECT_EQ(file_rows(sensor), "");
  EXPECT_EQ(count("SELECT COUNT(*) FROM wind_sample"), 0);

  // A missing layer is reported directly as LayerNotFound, without the storage wrapping seen
  // above.
  auto missing = store_.insert_single_row_file(file_of(LayerId{99}), WindSampleRecord{});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is<CoreError::LayerNotFound>());
}

}  // namespace
}  // namespace korv
