// Hostile survey files fail with their own message within bounded memory and
// work: a KMZ member that inflates past the cap, and a CSV whose one data
// line is a gigabyte long.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "ingest/ingest_app_error.hpp"
#include "ingest/kml_features.hpp"
#include "ingest/template_csv_reader.hpp"
#include "ingest/template_listing.hpp"
#include "testsupport/bounded_run.hpp"
#include "testsupport/testsupport.hpp"
#include "zip_builder.hpp"

namespace korv {
namespace {

using testing::kMiB;
using testing::run_bounded;
using testing::TempDir;

constexpr double kSecondsCap = 2.0;
constexpr std::uint64_t kOverCapRss = 64 * kMiB;

std::string import_error(const std::filesystem::path& path, std::uint64_t cap) {
  auto read = read_kml_features(path, cap);
  return read ? std::string("imported") : app_error_from_ingest(read.error()).display();
}

// A small cap keeps the test quick; the reader treats every cap alike.
TEST(BoundedInput, KmzMemberInflatingPastTheCapStopsThere) {
  constexpr std::uint64_t kCap = 32 * kMiB;
  struct Case {
    const char* label;
    std::optional<std::uint32_t> declared_size;
    bool inflates;  // memory up to the cap is then expected, and measured
  };
  // Declared honestly (refused before inflating), and declared as exactly
  // the cap while inflating past it (stopped while inflating).
  const Case cases[] = {{"declared", std::nullopt, false},
                        {"lying", static_cast<std::uint32_t>(kCap), true}};
  TempDir dir;
  const std::string zeros(kCap + kMiB, '\0');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    testing::ZipMember member{"doc.kml", zeros, testing::kDeflate};
    member.declared_size = c.declared_size;
    const auto path = dir / (std::string(c.label) + ".kmz");
    testing::write_file(path, testing::build_zip({member}));
    const auto run = run_bounded([&] { return import_error(path, kCap); });
    ASSERT_TRUE(run.exited);
    EXPECT_NE(run.result.find("KMZ member 'doc.kml' inflates to more than 33554432 bytes"),
              std::string::npos)
        << run.result;
    EXPECT_LT(run.rss_growth_bytes, kCap + kOverCapRss);
    if (c.inflates) {
      EXPECT_GT(run.rss_growth_bytes, kCap / 2);
    }
    EXPECT_LT(run.cpu_seconds, kSecondsCap);
  }
}

// The file is sparse: a header, then one data line of a gigabyte without a
// line break, nearly all of it a hole.
void write_long_line_csv(const std::filesystem::path& path, std::uint64_t total_bytes) {
  testing::write_file(path,
                      "Date,Time,Pitch,Roll,Heading,Latitude,Longitude,Altitude,Velocity,"
                      "ALT:Altitude,GAS:Methane\n2024/03/05,12:00:01.250,");
  const int fd = ::open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(total_bytes)), 0);
  ::close(fd);
}

std::string first_row_outcome(const std::filesystem::path& path) {
  auto templates = builtin_templates();
  if (!templates) return "no templates";
  const Template* plus = nullptr;
  for (const Template& t : *templates) {
    if (t.name == "Pergam Falcon Plus (position CSV)") plus = &t;
  }
  if (plus == nullptr) return "no such template";
  auto reader = open_template_csv(path, *plus);
  if (!reader) return reader.error().display();
  auto row = next_template_row(*reader);
  if (!row) return row.error().display();
  return *row ? "a row" : "the end";
}

TEST(BoundedInput, GigabyteSingleLineCsvFailsAtTheRecordLimit) {
  TempDir dir;
  const auto path = dir / "long_line.csv";
  write_long_line_csv(path, std::uint64_t{1} << 30);
  const auto run = run_bounded([&] { return first_row_outcome(path); });
  ASSERT_TRUE(run.exited);
  EXPECT_NE(run.result.find("CSV record longer than 16777216 bytes"), std::string::npos)
      << run.result;
  EXPECT_LT(run.rss_growth_bytes, 256 * kMiB);
  EXPECT_LT(run.cpu_seconds, kSecondsCap);
  // The reader reads past the record limit to know it, and stops near it,
  // not at the end of the gigabyte.
  EXPECT_GT(run.bytes_read, 16 * kMiB);
  EXPECT_LT(run.bytes_read, 64 * kMiB);
}

}  // namespace
}  // namespace korv
