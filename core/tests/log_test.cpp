/*
 * Checks the logger's line format, its level filter, its file rotation and its behaviour when the
 * log file cannot be used. Most tests build a LogFixture, optionally call open with the
 * application-data folder, write records and then compare the captured streams and the files in
 * logs/. Time comes from the fixture's own clock, so the stamps in lines and in file names are
 * predictable. Trouble with the file is reported on the error stream, while standard output goes
 * on receiving lines.
 */
#include "core/log.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/testsupport.hpp"

namespace korv::log {
namespace {

namespace fs = std::filesystem;
using korv::testing::read_file;
using korv::testing::TempDir;
using korv::testing::write_file;

// 2026-01-31 14:05:09 UTC
constexpr std::chrono::sys_seconds fixed_time =
    std::chrono::sys_days{std::chrono::year{2026} / 1 / 31} + std::chrono::hours{14} +
    std::chrono::minutes{5} + std::chrono::seconds{9};

// A logger over a temporary application-data folder, capturing both streams,
// with a clock the test moves by hand.
struct LogFixture {
  // Members are destroyed in reverse order, so the folder, the streams and the clock value all
  // outlive the logger declared last.
  TempDir app_data;
  std::ostringstream out;
  std::ostringstream err;
  std::chrono::system_clock::time_point now = fixed_time;
  // The clock captures the fixture's address, so a fixture must stay where it was built; a copy
  // would go on reading the time of the original.
  Logger logger{out, err, [this] { return now; }};

  fs::path logs_dir() const { return app_data.path() / "logs"; }
  fs::path log_file() const { return logs_dir() / "Korvel.log"; }

  // A map sorts by file name, which matters because directory iteration has no specified order.
  std::map<std::string, std::uintmax_t> file_sizes() const {
    std::map<std::string, std::uintmax_t> sizes;
    for (const auto& entry : fs::directory_iterator(logs_dir())) {
      sizes[entry.path().filename().string()] = entry.file_size();
    }
    return sizes;
  }
};

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  // getline drops the line ending, and a text that ends in a newline yields no extra empty line,
  // so the size of the result is the number of lines written.
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

TEST(Log, InfoLineGoesOnceToStandardOutputAndOnceToTheFile) {
  LogFixture fixture;
  fixture.logger.open(fixture.app_data.path());
  fixture.logger.write(Level::info, "tiles", "first tile request");

  // The same string is expected in both places, byte for byte, including the single newline at the
  // end.
  const std::string expected = "[2026-01-31][14:05:09][tiles][INFO] first tile request\n";
  EXPECT_EQ(fixture.out.str(), expected);
  EXPECT_EQ(read_file(fixture.log_file()), expected);
  EXPECT_EQ(fixture.err.str(), "");
}

TEST(Log, LevelsAreSpelledInCapitals) {
  struct Case {
    Level level;
    std::string_view expected;
  };
  const Case cases[] = {
      {Level::error, "[2026-01-31][14:05:09][update][ERROR] attempt 2 of 3\n"},
      {Level::warn, "[2026-01-31][14:05:09][update][WARN] attempt 2 of 3\n"},
      {Level::info, "[2026-01-31][14:05:09][update][INFO] attempt 2 of 3\n"},
  };
  for (const Case& c : cases) {
    // A new fixture for each case keeps the stream down to one line. The logger is not opened
    // here, which shows that standard output works without a log file.
    LogFixture fixture;
    fixture.logger.write(c.level, "update", "attempt {} of {}", 2, 3);
    EXPECT_EQ(fixture.out.str(), c.expected);
  }
}

TEST(Log, TimeIsUtcWithLeadingZeros) {
  LogFixture fixture;
  // The 999 milliseconds are there to catch rounding: the line must show second 03, not 04.
  fixture.now = std::chrono::sys_days{std::chrono::year{2027} / 3 / 4} + std::chrono::hours{1} +
                std::chrono::minutes{2} + std::chrono::seconds{3} + std::chrono::milliseconds{999};
  fixture.logger.write(Level::info, "korv_app::commands", "x");
  EXPECT_EQ(fixture.out.str(), "[2027-03-04][01:02:03][korv_app::commands][INFO] x\n");
}

// Counts how often it is formatted.
struct Counted {
  // A pointer, because the formatter receives a const object and must still count, and because
  // copies of the argument then share one counter.
  std::atomic<int>* formatted;
};

}  // namespace
}  // namespace korv::log

// A specialization of fmt::formatter cannot be declared inside korv::log, so the namespaces are
// closed above and opened again below. It has to come before the first write that formats a
// Counted.
template <>
struct fmt::formatter<korv::log::Counted> : fmt::formatter<std::string_view> {
  // Parsing of the format specification is inherited from the string_view formatter; only the
  // counting is added here.
  auto format(const korv::log::Counted& counted, fmt::format_context& context) const {
    ++*counted.formatted;
    return fmt::formatter<std::string_view>::format("counted", context);
  }
};

namespace korv::log {
namespace {

TEST(Log, RecordBelowTheMinimumIsNotFormatted) {
  LogFixture fixture;
  std::atomic<int> formatted = 0;
  // The counter must stay at 0: the level is checked before the arguments are formatted, so a
  // dropped record costs no formatting.
  fixture.logger.write(Level::debug, "tiles", "{}", Counted{&formatted});
  EXPECT_EQ(formatted, 0);
  EXPECT_EQ(fixture.out.str(), "");

  fixture.logger.write(Level::info, "tiles", "{}", Counted{&formatted});
  EXPECT_EQ(formatted, 1);
  EXPECT_EQ(fixture.out.str(), "[2026-01-31][14:05:09][tiles][INFO] counted\n");
}

// "[2026-01-31][14:05:09][tiles][INFO] " before the message, "\n" after.
constexpr std::size_t line_overhead = 36 + 1;

// Gives the message that makes the whole line, newline included, line_bytes long: for 100 it is 63
// characters. This holds only for level info and the target "tiles". line_bytes must be at least
// 37, or the unsigned subtraction wraps around.
std::string message_for_line_of(std::size_t line_bytes) {
  return std::string(line_bytes - line_overhead, 'm');
}

TEST(Log, FilesAreMovedAsideAndKept) {
  struct Case {
    std::string_view name;
    std::map<std::string, std::string> existing;  // file in logs/ -> contents
    std::vector<std::size_t> lines;               // bytes per line; clock +1 s after each
    std::map<std::string, std::uintmax_t> expected;
  };
  const std::string full(max_file_bytes, 'x');
  const std::string stamped09 = "Korvel_2026-01-31_14-05-09.log";
  // A file may reach max_file_bytes but not pass it. With 99 bytes free, a line of 100 would end
  // one byte over, so the file is moved aside first; with 100 free the line still fits. When the
  // stamped name is taken, the older file is the one renamed to .bak, as its 6 bytes show. In the
  // last case open moves the full file at second 09, and the second and third lines move the next
  // ones at seconds 10 and 11.
  const Case cases[] = {
      {"full file is moved aside at open",
       {{"Korvel.log", full}},
       {},
       {{stamped09, max_file_bytes}, {"Korvel.log", 0}}},
      {"file one byte short of full is kept at open",
       {{"Korvel.log", std::string(max_file_bytes - 1, 'x')}},
       {},
       {{"Korvel.log", max_file_bytes - 1}}},
      {"line ending past the limit moves the file aside first",
       {{"Korvel.log", std::string(max_file_bytes - 99, 'x')}},
       {100},
       {{stamped09, max_file_bytes - 99}, {"Korvel.log", 100}}},
      {"line ending exactly at the limit stays",
       {{"Korvel.log", std::string(max_file_bytes - 100, 'x')}},
       {100},
       {{"Korvel.log", max_file_bytes}}},
      {"taken stamped name gets .bak appended",
       {{"Korvel.log", full}, {stamped09, "older\n"}},
       {100},
       {{stamped09 + ".bak", 6}, {stamped09, max_file_bytes}, {"Korvel.log", 100}}},
      {"three rotations keep every file",
       {{"Korvel.log", full}},
       {max_file_bytes, max_file_bytes, 100},
       {{stamped09, max_file_bytes},
        {"Korvel_2026-01-31_14-05-10.log", max_file_bytes},
        {"Korvel_2026-01-31_14-05-11.log", max_file_bytes},
        {"Korvel.log", 100}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogFixture fixture;
    // The folder is made by hand because the existing files must be in place before open looks at
    // them.
    fs::create_directories(fixture.logs_dir());
    for (const auto& [name, contents] : c.existing) write_file(fixture.logs_dir() / name, contents);

    fixture.logger.open(fixture.app_data.path());
    for (std::size_t line_bytes : c.lines) {
      fixture.logger.write(Level::info, "tiles", "{}", message_for_line_of(line_bytes));
      // The clock moves only after the write, so a rotation caused by the first line carries the
      // same second as open.
      fixture.now += std::chrono::seconds{1};
    }
    // The complete listing is compared, so a leftover or lost file fails the case as well as a
    // wrong size.
    EXPECT_EQ(fixture.file_sizes(), c.expected);
    EXPECT_EQ(fixture.err.str(), "");
  }
}

TEST(Log, LinesFromManyThreadsStayWhole) {
  constexpr int thread_count = 8;
  constexpr int lines_per_thread = 10'000;
  LogFixture fixture;
  fixture.logger.open(fixture.app_data.path());

  // Long enough that the file is moved aside while the threads write.
  const std::string padding(40, 'p');
  std::vector<std::jthread> threads;
  for (int thread_idx = 0; thread_idx < thread_count; ++thread_idx) {
    // thread_idx is captured by value because the loop goes on changing it while the thread runs;
    // the other captures are shared by reference.
    threads.emplace_back([&, thread_idx] {
      for (int line_idx = 0; line_idx < lines_per_thread; ++line_idx) {
        fixture.logger.write(Level::info, "tiles", "thread {} line {} {}", thread_idx, line_idx,
                             padding);
      }
    });
  }
  // Destroying a jthread joins it. The stream and the files may be read only after this, when no
  // thread is writing any more.
  threads.clear();

  const std::regex whole_line(
      R"(\[2026-01-31\]\[14:05:09\]\[tiles\]\[INFO\] thread (\d) line (\d+) p{40})");
  auto check_whole = [&](const std::vector<std::string>& lines) {
    // Holds the next line number expected from each thread. Threads may interleave freely, but the
    // lines of one thread must appear in the order it wrote them.
    std::vector<int> next_line(thread_count, 0);
    for (const std::string& line : lines) {
      std::smatch match;
      // A fatal assertion leaves only this lambda, not the test, and is allowed here because the
      // lambda returns void.
      ASSERT_TRUE(std::regex_match(line, match, whole_line)) << line;
      const int thread_idx = std::stoi(match[1]);
      EXPECT_EQ(std::stoi(match[2]), next_line[thread_idx]++);
    }
    // Each thread must have reached its full count, so a line lost at the end is noticed too.
    EXPECT_EQ(next_line, std::vector<int>(thread_count, lines_per_thread));
  };
  check_whole(lines_of(fixture.out.str()));

  // The moved-aside file comes first, then the current one.
  const auto sizes = fixture.file_sizes();
  // The threads write 7,671,120 bytes in all, and exactly one rotation is expected from that. The
  // clock stands still, so a second rotation would meet a stamped name already taken and leave a
  // third file. A change to max_file_bytes or to the line count can upset this.
  ASSERT_EQ(sizes.size(), 2u);
  // The order of this concatenation matters, since check_whole expects the line numbers to
  // continue from one file into the next.
  std::string from_files = read_file(fixture.logs_dir() / "Korvel_2026-01-31_14-05-09.log") +
                           read_file(fixture.log_file());
  check_whole(lines_of(from_files));
  EXPECT_LE(sizes.at("Korvel_2026-01-31_14-05-09.log"), max_file_bytes);
}

TEST(Log, UnusableLogFolderKeepsStandardOutputAndSaysWhyOnce) {
  LogFixture fixture;
  // A plain file where the application-data folder should be: no folder can
  // be made below it, whatever the user's rights.
  const fs::path blocked = fixture.app_data / "blocked";
  write_file(blocked, "");
  fixture.logger.open(blocked);
  fixture.logger.write(Level::info, "tiles", "one");
  fixture.logger.write(Level::warn, "tiles", "two");

  EXPECT_EQ(lines_of(fixture.out.str()).size(), 2u);
  const std::vector<std::string> complaints = lines_of(fixture.err.str());
  // Open and two writes together may leave only one complaint, so a broken folder does not flood
  // the error stream.
  ASSERT_EQ(complaints.size(), 1u);
  EXPECT_NE(complaints[0].find("cannot create log folder"), std::string::npos) << complaints[0];
  // On Linux, error 20 is ENOTDIR: a component of the path is not a directory.
  EXPECT_NE(complaints[0].find("(os error 20)"), std::string::npos) << complaints[0];
}

TEST(Log, FullDiskKeepsStandardOutputAndSaysWhyOnce) {
  // Linux offers /dev/full as a device that opens normally but fails writes with "No space left on
  // device". Where it does not exist the test is skipped.
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  LogFixture fixture;
  fs::create_directories(fixture.logs_dir());
  // The link puts the device where the logger expects its file, so opening succeeds and the
  // failure appears only on writing.
  fs::create_symlink("/dev/full", fixture.log_file());
  fixture.logger.open(fixture.app_data.path());
  fixture.logger.write(Level::info, "tiles", "one");
  fixture.logger.write(Level::info, "tiles", "two");

  EXPECT_EQ(lines_of(fixture.out.str()).size(), 2u);
  const std::vector<std::string> complaints = lines_of(fixture.err.str());
  // Both writes reach standard output, yet the failure is reported once, not once per record.
  ASSERT_EQ(complaints.size(), 1u);
  EXPECT_NE(complaints[0].find("No space left on device"), std::string::npos) << complaints[0];
}

}  // namespace
}  // namespace korv::log
