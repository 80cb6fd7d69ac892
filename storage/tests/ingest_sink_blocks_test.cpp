#include <gtest/gtest.h>

#include <string>

#include "storage/tests/layer_testing.hpp"

namespace korv {
namespace {

using testing::sensor_point;
using testing::StoreTest;

class EntryBlocksTest : public StoreTest {
 protected:
  std::int64_t entries_of(LayerId id) {
    const auto range = *layer_entry_id_range(id);
    return count("SELECT COUNT(*) FROM sensor_rtree WHERE id >= " + std::to_string(range.begin) +
                 " AND id < " + std::to_string(range.end));
  }
  // Rows whose entry is missing or sits elsewhere than the row's position.
  std::int64_t misplaced_rows(LayerId id) {
    return count(
        "SELECT COUNT(*) FROM sensor_point AS p LEFT JOIN sensor_rtree AS r ON r.id = (p.layer_id "
        "<< 32) | p.idx WHERE p.layer_id = " +
        std::to_string(id.value) +
        " AND (r.id IS NULL OR r.min_lat <> p.lat OR r.max_lat <> p.lat OR r.min_lon <> p.lon OR "
        "r.max_lon <> p.lon)");
  }
};

// Float-exact positions, so each entry equals its row's position.
SensorPointRecord point_at(int i) { return sensor_point(50.0 + i * 0.125, 8.0 + i * 0.125); }

TEST_F(EntryBlocksTest, EntriesFollowTheirRowsBlockByBlockAndTheRestOnFlush) {
  const LayerId id = layer("L");
  {  // the connection lock is held until the commit
    auto locked = store_.lock_connection();
    sqlite::Connection& connection = locked->connection();
    auto transaction = sqlite::Transaction::begin(connection);
    ASSERT_TRUE(transaction);
    ASSERT_TRUE(connection.execute(
        "INSERT INTO source_file (layer_id, file_idx, source_path, display_name, ingest_ts_ms) "
        "VALUES (" + std::to_string(id.value) + ", 1, 'a', 'a', 0)"));
    auto entries_now = [&] {
      return connection.query_int64("SELECT COUNT(*) FROM sensor_rtree")->value_or(-1);
    };
    {
      auto sink = IngestSink::create(connection, id, LayerKind::Sensor, 1, 0);
      ASSERT_TRUE(sink);
      sink->defer_entries(4);
      struct Step {
        int rows_pushed;
        std::int64_t entries;
      };
      // A block is written when its last row is pushed; a partial one waits.
      const Step steps[] = {{3, 0}, {4, 4}, {7, 4}, {8, 8}, {10, 8}};
      int pushed = 0;
      for (const Step& step : steps) {
        for (; pushed < step.rows_pushed; ++pushed) ASSERT_TRUE(sink->push_row(point_at(pushed)));
        EXPECT_EQ(entries_now(), step.entries) << "after " << step.rows_pushed << " rows";
      }
      ASSERT_TRUE(sink->flush_entries());
      EXPECT_EQ(entries_now(), 10);
      ASSERT_TRUE(sink->flush_entries());  // nothing left: no second copy
      EXPECT_EQ(entries_now(), 10);
    }
    ASSERT_TRUE(transaction->commit());
  }
  EXPECT_EQ(misplaced_rows(id), 0);
}

TEST_F(EntryBlocksTest, ACommittedWriteHoldsOneEntryPerRowPastABlock) {
  // More rows than one block of the write protocol, and not a multiple of it.
  const LayerId id = layer("L");
  const int rows = 65536 + 37;
  std::vector<SensorPointRecord> points;
  for (int i = 0; i < rows; ++i) points.push_back(point_at(i % 1000));
  const InsertedFile inserted = write_file(id, LayerKind::Sensor, points);
  EXPECT_EQ(inserted.row_count, static_cast<std::uint32_t>(rows));
  EXPECT_EQ(entries_of(id), rows);
  EXPECT_EQ(misplaced_rows(id), 0);
}

TEST_F(EntryBlocksTest, AnEntryRefusedAtCommitRollsTheWholeFileBack) {
  const LayerId id = layer("L");
  write_points(id, 1);
  // An entry already holding the id of the next file's second row.
  exec("INSERT INTO sensor_rtree VALUES (" + std::to_string((id.value << 32) | 2) +
       ", 0, 0, 0, 0)");
  auto write = SourceFileWrite::begin(store_, file_of(id, "b.csv"), LayerKind::Sensor);
  ASSERT_TRUE(write);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(write->sink().push_row(point_at(i)));
  auto committed = std::move(*write).commit();
  ASSERT_FALSE(committed);
  EXPECT_NE(committed.error().display().find("constraint"), std::string::npos)
      << committed.error().display();
  EXPECT_EQ(count("SELECT COUNT(*) FROM sensor_point"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM source_file"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sensor_rtree"), 2);
}

TEST_F(EntryBlocksTest, AnEnlargedPageCacheLastsAsLongAsTheWrite) {
  const LayerId id = layer("L");
  const std::int64_t before = count("PRAGMA cache_size");
  for (const bool commit : {true, false}) {
    {
      auto write = SourceFileWrite::begin(store_, file_of(id), LayerKind::Sensor);
      ASSERT_TRUE(write);
      ASSERT_TRUE(write->enlarge_page_cache(8192));
      ASSERT_TRUE(write->enlarge_page_cache(16384));  // the first earlier size still comes back
      EXPECT_EQ(*write->connection().query_int64("PRAGMA cache_size"), -16384);
      ASSERT_TRUE(write->sink().push_row(point_at(0)));
      if (commit) {
        ASSERT_TRUE(std::move(*write).commit());
      }
    }  // an uncommitted write rolls back here
    EXPECT_EQ(count("PRAGMA cache_size"), before) << (commit ? "commit" : "rollback");
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM sensor_point"), 1);
}

}  // namespace
}  // namespace korv
