/*
 * Drives the activity log both directly and through the bus command. Each recording has two
 * results, an INFO line on stdout and an entry in the ring that a snapshot copies out oldest
 * first, and the tests compare one or both. Stdout is captured around the recordings, and each
 * capture must be ended before the next begins, since GoogleTest allows one capturer per stream.
 * Where a time stamp matters, a ScopedStoreClock has to be alive while the entry is recorded. The
 * last test poisons the ring's lock by throwing while it is held.
 */
#include "app/activity.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/tests/bus_fixture.hpp"
#include "app/tests/log_testing.hpp"
#include "core/json.hpp"
#include "storage/store_clock.hpp"

namespace korv::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::system_clock;

std::vector<std::string> actions_of(const std::vector<ActivityEntry>& entries) {
  std::vector<std::string> actions;
  for (const ActivityEntry& entry : entries) actions.push_back(entry.action);
  return actions;
}

// Both ends are included, and a first above last gives an empty list: the case of 0 records asks
// for 1 to 0 and so expects nothing.
std::vector<std::string> numbered(int first, int last) {
  std::vector<std::string> names;
  for (int n = first; n <= last; ++n) names.push_back("a" + std::to_string(n));
  return names;
}

TEST(ActivityLog, KeepsTheNewest500OldestFirst) {
  struct Case {
    int records;
    int first_kept;
  };
  // The cases sit on both sides of the limit. Past 500 records the first one kept is records - 500
  // + 1, so 501 gives 2 and 1234 gives 735.
  for (const Case c : {Case{0, 1}, Case{1, 1}, Case{500, 1}, Case{501, 2}, Case{1000, 501}, Case{1234, 735}}) {
    SCOPED_TRACE(c.records);
    ActivityLog log;
    ::testing::internal::CaptureStdout();
    for (int n = 1; n <= c.records; ++n) record_activity(log, "a" + std::to_string(n), std::nullopt);
    ::testing::internal::GetCapturedStdout();
    const auto first = log.snapshot();
    EXPECT_EQ(actions_of(first), numbered(c.first_kept, c.records));
    // A snapshot leaves the log as it was.
    EXPECT_EQ(log.snapshot(), first);
  }
  EXPECT_EQ(json::to_text(activity_entry_serialize({})), "[]");
}

system_clock::time_point at_ms(std::int64_t ms) { return system_clock::time_point(milliseconds(ms)); }

// Through the command, as the front end sends them: the log line and the
// entry activity.json gets.
TEST(ActivityLog, DetailsKeepTheirValueWithKeysOrdered) {
  struct Case {
    std::string args;
    // A clock before 1970 is stored as 0: the last case is set one day before the epoch and
    // expects tsMs 0.
    std::int64_t clock_ms;
    std::string message;  // of the INFO line
    std::string entry;    // serialised
  };
  const std::vector<Case> cases = {
      {R"({"action":"x","detail":{"b":1,"a":{"d":2,"c":3}}})", 1767225600000, R"(x {"a":{"c":3,"d":2},"b":1})",
       R"({"action":"x","detail":{"a":{"c":3,"d":2},"b":1},"tsMs":1767225600000})"},
      {R"({"action":"x"})", 1767225600000, "x null", R"({"action":"x","detail":null,"tsMs":1767225600000})"},
      {R"({"action":"x","detail":null})", 1767225600000, "x null",
       R"({"action":"x","detail":null,"tsMs":1767225600000})"},
      {R"({"action":"n","detail":5})", 1767225600999, "n 5", R"({"action":"n","detail":5,"tsMs":1767225600999})"},
      {R"({"action":"s","detail":"s"})", 1, R"(s "s")", R"({"action":"s","detail":"s","tsMs":1})"},
      {R"({"action":"a","detail":[1,{"z":0,"y":1}]})", 2, R"(a [1,{"y":1,"z":0}])",
       R"({"action":"a","detail":[1,{"y":1,"z":0}],"tsMs":2})"},
      {R"({"action":"","detail":true})", 3, " true", R"({"action":"","detail":true,"tsMs":3})"},
      {R"({"action":"old","detail":{}})", -86'400'000, "old {}", R"({"action":"old","detail":{},"tsMs":0})"},
  };
  InProcessBus bus;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    // The replacement lasts for one pass of the loop, so each case records under its own time.
    ScopedStoreClock clock([ms = c.clock_ms] { return at_ms(ms); });
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(bus.invoke("record_activity", c.args), R"({"ok":true,"value":null})");
    const std::string output = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(log_lines(output, "activity"), std::vector<std::string>{"INFO " + c.message}) << output;
    // The bus outlives the loop, so entries pile up from case to case and the newest one belongs
    // to this case. The size check after the loop then shows that each command added exactly one.
    const auto entries = bus.activity->snapshot();
    // Taking last(1) of an empty span is undefined, so the test has to stop here if nothing was
    // recorded.
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(json::to_text(activity_entry_serialize(std::span(entries).last(1))[0]), c.entry);
  }
  EXPECT_EQ(bus.activity->snapshot().size(), cases.size());
}

// A fraction of a millisecond is dropped, not rounded.
TEST(ActivityLog, TimeStampsAreWholeMilliseconds) {
  ActivityLog log;
  // Rounding to the nearest millisecond would give a stamp ending in 001 instead of 000.
  ScopedStoreClock clock([] { return at_ms(1767225600000) + std::chrono::microseconds(999); });
  ::testing::internal::CaptureStdout();
  record_activity(log, "x", std::nullopt);
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(log.snapshot().at(0).ts_ms, 1767225600000);
}

TEST(ActivityLog, APoisonedLockKeepsNothingAndSaysNothingMore) {
  ActivityLog log;
  ::testing::internal::CaptureStdout();
  record_activity(log, "before", std::nullopt);
  try {
    // The guard is destroyed while the exception unwinds the block, and that is what poisons the
    // lock. It has to be a named variable, as a temporary would be released before the throw.
    auto ring = log.lock_for_testing().lock();
    throw std::runtime_error("failed while holding the activity lock");
  } catch (const std::runtime_error&) {
  }
  ::testing::internal::GetCapturedStdout();

  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  record_activity(log, "after", json::Value(1));
  const auto snapshot = log.snapshot();
  const std::string output = ::testing::internal::GetCapturedStdout() + ::testing::internal::GetCapturedStderr();
  // The log line still comes out although the entry cannot be stored, and the snapshot below is
  // empty even of "before", which was recorded while the lock was good.
  EXPECT_EQ(log_lines(output, "activity"), std::vector<std::string>{"INFO after 1"});
  // Newlines are counted over stdout and stderr together, so a complaint about the lock on either
  // stream, under whatever log target, would fail here.
  EXPECT_EQ(std::count(output.begin(), output.end(), '\n'), 1) << output;
  EXPECT_TRUE(snapshot.empty());
}

}  // namespace
}  // namespace korv::testing
