// A project is one file to its user: after every write job the database file
// alone, copied while the store is still open, holds what was committed, and
// the write-ahead log beside it stays small.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "storage/tests/integrity_check.hpp"
#include "storage/tests/layer_testing.hpp"
#include "storage/wind_samples.hpp"

namespace korv {
namespace {

using testing::sensor_point;
using testing::StoreTest;

class WalFoldTest : public StoreTest {
 protected:
  testing::ProjectContents store_contents() {
    auto locked = store_.lock_connection();
    return testing::read_project_contents(locked->connection());
  }

  testing::LoneCopy lone_copy() { return testing::read_lone_copy(dir_.path(), copies_ / std::to_string(++copy_count_)); }

  void expect_copy_alone_is_whole(const std::string& after) {
    const testing::LoneCopy copy = lone_copy();
    EXPECT_TRUE(copy.problems.empty()) << after << ": " << ::testing::PrintToString(copy.problems);
    const testing::ProjectContents expected = store_contents();
    EXPECT_EQ(copy.contents, expected) << after << "\ncopy:\n"
                                       << testing::describe(copy.contents) << "store:\n"
                                       << testing::describe(expected);
  }

  // A new file of `rows` points in `layer`, not yet committed; none when a
  // step failed.
  std::optional<SourceFileWrite> written_points(LayerId layer, std::uint32_t rows) {
    auto write = SourceFileWrite::begin(store_, file_of(layer, "large.csv"), LayerKind::Sensor);
    if (!write) {
      ADD_FAILURE() << write.error().display();
      return std::nullopt;
    }
    for (std::uint32_t row = 0; row < rows; ++row) {
      if (auto pushed = write->sink().push_row(sensor_point(50.0 + row * 1e-6, 8.0 + row * 1e-6)); !pushed) {
        ADD_FAILURE() << pushed.error().display();
        return std::nullopt;
      }
    }
    return std::move(*write);
  }

  testing::TempDir copies_;
  int copy_count_ = 0;
};

TEST_F(WalFoldTest, EveryWriteJobLeavesTheDatabaseFileWhole) {
  const LayerId first = layer("first");
  const LayerId second = layer("second");
  write_points(first, 5);
  write_points(first, 4);
  struct Job {
    std::string name;
    std::function<void()> run;
  };
  const std::vector<Job> jobs = {
      {"a file's rows", [&] { write_points(second, 3); }},
      {"a wind sample file", [&] {
         const LayerId wind = layer("wind", LayerKind::Wind);
         ASSERT_TRUE(store_.insert_single_row_file(file_of(wind, "w.csv"), WindSampleRecord{}));
       }},
      {"a move of files", [&] { ASSERT_TRUE(store_.move_files(first, second, {2})); }},
      {"a deletion of files", [&] { ASSERT_TRUE(store_.delete_files(first, {1})); }},
      {"a deletion of a layer", [&] { ASSERT_TRUE(store_.delete_layer(first)); }},
  };
  for (const Job& job : jobs) {
    job.run();
    expect_copy_alone_is_whole(job.name);
  }
}

// An ingest is one transaction, so its log grows with it; once committed it
// must not stay the size of the database, nor after a small job behind it.
TEST_F(WalFoldTest, ALargeIngestLeavesASmallLogAndAWholeFile) {
  constexpr std::uint32_t kRows = 2'000'000;
  const LayerId large = layer("large");
  {
    std::optional<SourceFileWrite> write = written_points(large, kRows);
    ASSERT_TRUE(write);
    auto committed = std::move(*write).commit();
    ASSERT_TRUE(committed) << committed.error().display();
    ASSERT_EQ(committed->row_count, kRows);
  }
  const auto limit = static_cast<std::uintmax_t>(kWalSizeLimitBytes);
  EXPECT_LE(testing::wal_file_bytes(dir_.path()), limit) << "after the ingest";
  ASSERT_GT(std::filesystem::file_size(dir_.path() / "project.db"), limit) << "the ingest must outgrow the limit";

  write_points(layer("small"), 3);
  EXPECT_LE(testing::wal_file_bytes(dir_.path()), limit) << "after the small job";
  const testing::LoneCopy copy = lone_copy();
  EXPECT_TRUE(copy.problems.empty()) << ::testing::PrintToString(copy.problems);
  ASSERT_EQ(copy.contents.size(), 2u) << testing::describe(copy.contents);
  EXPECT_EQ(copy.contents.at(large.value).files.at(0).rows_present, kRows);
  EXPECT_EQ(copy.contents, store_contents()) << testing::describe(copy.contents);
}

// A write that fails after spilling into the log leaves no larger a log
// than one that commits.
TEST_F(WalFoldTest, ALargeIngestRolledBackLeavesASmallLog) {
  constexpr std::uint32_t kRows = 1'000'000;
  const auto limit = static_cast<std::uintmax_t>(kWalSizeLimitBytes);
  const LayerId large = layer("large");
  {
    std::optional<SourceFileWrite> write = written_points(large, kRows);
    ASSERT_TRUE(write);
    ASSERT_TRUE(write->sink().flush_entries());
    ASSERT_GT(testing::wal_file_bytes(dir_.path()), limit) << "the write must spill past the limit";
  }
  EXPECT_LE(testing::wal_file_bytes(dir_.path()), limit) << "after the rollback";
  const testing::LoneCopy copy = lone_copy();
  EXPECT_TRUE(copy.problems.empty()) << ::testing::PrintToString(copy.problems);
  EXPECT_EQ(copy.contents, store_contents()) << testing::describe(copy.contents);
}

}  // namespace
}  // namespace korv
