/*
 * Checks that the row estimate for a CSV file lands between two bounds, for files written to a
 * temporary folder, and is zero where there are no complete data rows.
 */
#include <gtest/gtest.h>

#include <string>

#include "app/commands/ingest/ingest_steps.hpp"
#include "testsupport/testsupport.hpp"

namespace korv {
namespace {

std::string lines(int count, std::string_view line) {
  std::string text;
  for (int i = 0; i < count; ++i) (text += line) += '\n';
  return text;
}

TEST(EstimatedCsvRows, FromTheSizeAndTheFirstLines) {
  struct Case {
    const char* what;
    std::string text;
    std::size_t at_least, at_most;
  };
  // The header takes 25 bytes and each row 13 with its line end, so 1000 rows make 13025 bytes;
  // dividing by 13 gives about 1002, inside 1000 to 1040.
  const std::string header = "Latitude,Longitude,Value\n";
  const Case cases[] = {
      {"even rows", header + lines(1000, "50.1,8.2,1.5"), 1000, 1040},
      // Only the first 64 KiB are sampled: far more rows than that still count.
      {"rows past the sample", header + lines(200'000, "50.1,8.2,1.5"), 200'000, 205'000},
      {"no line end after the header", header + "50.1,8.2,1.5", 0, 0},
      {"header only", header, 0, 0},
      {"no line end at all", "Latitude,Longitude", 0, 0},
      {"empty", "", 0, 0},
  };
  korv::testing::TempDir dir;
  for (const Case& c : cases) {
    const auto path = dir.path() / "survey.csv";
    korv::testing::write_file(path, c.text);
    const std::size_t estimate = estimated_csv_rows(path.string());
    EXPECT_GE(estimate, c.at_least) << c.what;
    EXPECT_LE(estimate, c.at_most) << c.what;
  }
  // A file that cannot be opened counts as zero rows and is not reported as an error.
  EXPECT_EQ(estimated_csv_rows((dir.path() / "missing.csv").string()), 0u);
}

}  // namespace
}  // namespace korv
