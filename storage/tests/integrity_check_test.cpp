#include "storage/tests/integrity_check.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "storage/tests/layer_testing.hpp"

namespace korv::testing {
namespace {

constexpr int kFirstFileRows = 6;
constexpr int kSecondFileRows = 8;

bool mentions(const std::vector<std::string>& problems, std::string_view text) {
  for (const auto& problem : problems) {
    if (problem.find(text) != std::string::npos) return true;
  }
  return false;
}

// A sensor layer with one committed file, the state every case starts from.
// StoreTest's helpers, without being a test itself, so a case can hold
// several projects.
class SurveyProject : public StoreTest {
 public:
  SurveyProject() {
    layer_id = layer("survey");
    write_points(layer_id, kFirstFileRows);
    before = contents();
  }
  void TestBody() override {}

  using StoreTest::exec;

  ProjectContents contents() {
    auto locked = store_.lock_connection();
    return read_project_contents(locked->connection());
  }
  std::vector<std::string> problems() {
    auto locked = store_.lock_connection();
    return all_or_nothing_problems(locked->connection(), before, after);
  }
  std::vector<std::string> database_problems() {
    auto locked = store_.lock_connection();
    return integrity_problems(locked->connection());
  }

  // The second file as the real writer puts it: one transaction.
  void write_second_file_whole() {
    std::vector<SensorPointRecord> points;
    for (int i = 0; i < kSecondFileRows; ++i) points.push_back(sensor_point(51.0 + i * 0.25, 9.0));
    write_file(layer_id, LayerKind::Sensor, points);
  }

  // A writer that commits the source_file row on its own first, then dies
  // having committed `rows_committed` of the file's rows in a later one.
  void write_second_file_split(int rows_committed) {
    const std::string layer_text = std::to_string(layer_id.value);
    const std::string file_idx = std::to_string(count("SELECT max(file_idx) + 1 FROM source_file"));
    const std::int64_t first_idx = count("SELECT max(idx) + 1 FROM sensor_point");
    exec("INSERT INTO source_file (layer_id, file_idx, source_path, display_name, row_count, "
         "ingest_ts_ms) VALUES (" + layer_text + ", " + file_idx + ", 'a.csv', 'a.csv', " +
         std::to_string(kSecondFileRows) + ", 0)");
    for (int i = 0; i < rows_committed; ++i) {
      const std::string idx = std::to_string(first_idx + i);
      exec("INSERT INTO sensor_point (layer_id, idx, file_idx, lat, lon) VALUES (" + layer_text +
           ", " + idx + ", " + file_idx + ", 51, 9)");
      exec("INSERT INTO sensor_rtree VALUES ((" + layer_text + " << 32) | " + idx + ", 51, 51, 9, 9)");
    }
  }

  LayerId layer_id{0};
  ProjectContents before;
  ProjectContents after;
};

ProjectContents contents_after_whole_second_file() {
  SurveyProject reference;
  reference.write_second_file_whole();
  return reference.contents();
}

TEST(IntegrityCheck, AcceptsTheStateBeforeAndAfterAWholeWrite) {
  SurveyProject project;
  project.after = contents_after_whole_second_file();
  ASSERT_NE(project.before, project.after);
  EXPECT_EQ(project.problems(), std::vector<std::string>{});
  project.write_second_file_whole();
  EXPECT_EQ(project.problems(), std::vector<std::string>{});
}

// The fault the crash test exists for: a source_file row committed apart
// from its rows leaves a layer that is neither before nor after, although
// SQLite's own checks pass.
TEST(IntegrityCheck, CatchesASourceFileRowCommittedInItsOwnTransaction) {
  const ProjectContents after = contents_after_whole_second_file();
  for (int rows_committed : {0, kSecondFileRows / 2, kSecondFileRows - 1}) {
    SurveyProject broken;
    broken.after = after;
    broken.write_second_file_split(rows_committed);
    const auto found = broken.problems();
    EXPECT_TRUE(mentions(found, "neither before nor after"))
        << rows_committed << " rows committed:\n" << ::testing::PrintToString(found);
    EXPECT_EQ(broken.database_problems(), std::vector<std::string>{}) << rows_committed << " rows committed";
  }
}

TEST(IntegrityCheck, CatchesBrokenIndexesAndReferences) {
  struct Case {
    const char* name;
    std::string damage_sql;
    std::string expected;
  };
  // Every project here numbers its one layer 1.
  const std::vector<Case> cases = {
      {"row without entry", "DELETE FROM sensor_rtree WHERE id = (1 << 32) | 2",
       "sensor_point rows without an sensor_rtree entry (layer|count): 1|1"},
      {"entry without row", "INSERT INTO sensor_rtree VALUES ((1 << 32) | 99, 1, 1, 2, 2)",
       "sensor_rtree entries without a sensor_point row (layer|count): 1|1"},
      {"row of a missing file",
       "PRAGMA foreign_keys = OFF;"
       "INSERT INTO sensor_point (layer_id, idx, file_idx, lat, lon) VALUES (1, 50, 7, 1, 1);"
       "INSERT INTO sensor_rtree VALUES ((1 << 32) | 50, 1, 1, 1, 1)",
       "foreign_key_check: sensor_point|"},
  };
  for (const auto& test_case : cases) {
    SurveyProject damaged;
    ASSERT_EQ(damaged.layer_id.value, 1);
    damaged.exec(test_case.damage_sql);
    const auto found = damaged.database_problems();
    EXPECT_TRUE(mentions(found, test_case.expected))
        << test_case.name << ":\n" << ::testing::PrintToString(found);
  }
}

}  // namespace
}  // namespace korv::testing
