/*
 * Checks how background jobs report themselves: the exact JSON of their events, the registry that
 * knows a job while it runs, cancellation, the thinning of progress counts, and the thread pools
 * underneath. Most tests pair a shell that records payloads with a fresh registry, start a job
 * through a guard, and compare the recorded events in order. The command tests go through the bus
 * fixture instead, so they also see the reply that follows the events. Hooks set on the shell run
 * in the middle of an emit, which lets a test inspect or cancel a job at that very moment.
 */
#include <atomic>
#include <functional>
#include <future>
#include <latch>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/jobs.hpp"
#include "app/tests/bus_fixture.hpp"
#include "core/json.hpp"

namespace korv::testing {
namespace {

// Records every payload and lets a test act inside the emit.
class HookShell final : public Shell {
 public:
  // Empty by default, and events are then only recorded. A hook runs on the emitting thread before
  // emit_event returns, so whatever it captures by reference must outlive the job.
  std::function<void(const json::Value&)> on_event;
  std::vector<std::string> payloads;

  // The payload is stored before the hook runs, so a hook that reads payloads already finds the
  // current event there. With a hook set, each payload has to be valid JSON, because the parse
  // result is dereferenced directly.
  void emit_event(std::string_view name, std::string_view payload) override {
    EXPECT_EQ(name, kProgressEventName);
    payloads.emplace_back(payload);
    if (on_event) on_event(*json::parse(payload));
  }
};

TEST(ProgressEvent, JsonFormsAreExact) {
  struct Row {
    ProgressEvent event;
    const char* json;
  };
  // The rows cover each event kind with its optional value absent and present. An absent total or
  // message is written as null rather than left out, and quotes in a label are escaped. Comparing
  // the text also fixes the key order.
  const std::vector<Row> rows = {
      {ProgressStarted{"job-1", "L", std::nullopt}, R"({"kind":"started","jobId":"job-1","label":"L","total":null})"},
      {ProgressStarted{"job-2", "Q \"x\"", 6}, R"({"kind":"started","jobId":"job-2","label":"Q \"x\"","total":6})"},
      {ProgressStep{"job-1", 1, std::nullopt}, R"({"kind":"progress","jobId":"job-1","current":1,"total":null})"},
      {ProgressStep{"job-1", 2, 3}, R"({"kind":"progress","jobId":"job-1","current":2,"total":3})"},
      {ProgressDone{"job-1", true, std::nullopt}, R"({"kind":"done","jobId":"job-1","success":true,"message":null})"},
      {ProgressDone{"job-1", false, "cancelled"}, R"({"kind":"done","jobId":"job-1","success":false,"message":"cancelled"})"},
  };
  for (const Row& row : rows) EXPECT_EQ(progress_event_json(row.event), row.json);
}

// ctest runs each case in a process of its own, so this is the first job.
TEST(ProgressGuardTest, JobIdsCountFromOneAndEveryJobEndsOnce) {
  auto shell = std::make_shared<HookShell>();
  auto registry = new_job_registry();
  {
    // Both jobs are open at once, and B ends before A although A started first, so the events show
    // that each ending carries its own job's id.
    ProgressGuard first = start_progress_job(shell, registry, "A", std::nullopt);
    ProgressGuard second = start_progress_job(shell, registry, "B", 3);
    EXPECT_EQ(first.job_id(), "job-1");
    EXPECT_EQ(second.job_id(), "job-2");
    EXPECT_TRUE(registry->is_registered("job-1"));
    second.report(2);
    // Finishing takes the guard by move. The scope then ends without a second done event, as the
    // expected list with one done per job shows.
    finish_progress_job(std::move(second), "no project is currently open");
    finish_progress_job_ok(std::move(first));
  }
  EXPECT_FALSE(registry->is_registered("job-1"));
  EXPECT_FALSE(registry->is_registered("job-2"));
  const std::vector<std::string> expected = {
      R"({"kind":"started","jobId":"job-1","label":"A","total":null})",
      R"({"kind":"started","jobId":"job-2","label":"B","total":3})",
      R"({"kind":"progress","jobId":"job-2","current":2,"total":3})",
      R"({"kind":"done","jobId":"job-2","success":false,"message":"no project is currently open"})",
      R"({"kind":"done","jobId":"job-1","success":true,"message":null})",
  };
  EXPECT_EQ(shell->payloads, expected);
}

TEST(ProgressGuardTest, GuardReleasedByAnExceptionLeavesTheRegistryBeforeItsDoneEvent) {
  auto shell = std::make_shared<HookShell>();
  auto registry = new_job_registry();
  std::vector<bool> registered_at_done;
  // The hook asks the registry while the done event is still being emitted. A false answer
  // therefore means the job was removed before the event went out, so a listener that reacts to
  // done finds it gone.
  shell->on_event = [&](const json::Value& event) {
    if (event["kind"] == "done") registered_at_done.push_back(registry->is_registered(event["jobId"].get<std::string>()));
  };
  BlockingPool pool;
  // Unwinding destroys the guard inside the task, which emits the done event, and only then does
  // the pool turn the exception into an error. By the time get() returns, both events are
  // recorded.
  auto joined = pool.spawn([&] {
    ProgressGuard guard = start_progress_job(shell, registry, "L", std::nullopt);
    throw std::runtime_error("boom");
  }).get();
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error(), "boom");
  ASSERT_EQ(shell->payloads.size(), 2u);
  EXPECT_NE(shell->payloads[1].find(R"("success":false,"message":"operation aborted")"), std::string::npos);
  EXPECT_EQ(registered_at_done, std::vector<bool>{false});
}

TEST(ProgressGuardTest, JobCancelledBeforeItsWorkDoesNone) {
  auto shell = std::make_shared<HookShell>();
  auto registry = new_job_registry();
  // Cancelling from within the started event means the job is already cancelled when
  // start_progress_job returns its guard, so run_cancellable_job must answer without calling the
  // work.
  shell->on_event = [&](const json::Value& event) {
    if (event["kind"] == "started") registry->progress_cancel(event["jobId"].get<std::string>());
  };
  bool worked = false;
  auto outcome = run_cancellable_job(start_progress_job(shell, registry, "L", std::nullopt),
                                     [&](ProgressGuard&) -> std::expected<int, AppError> {
                                       worked = true;
                                       return 1;
                                     });
  EXPECT_FALSE(worked);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().serialize(), R"({"kind":"Cancelled","message":"cancelled"})");
  EXPECT_NE(shell->payloads.back().find(R"("success":false,"message":"cancelled")"), std::string::npos);
}

using JobCommandTest = BusFixture;

TEST_F(JobCommandTest, ThrowingJobAnswersBackgroundTaskFailed) {
  EXPECT_EQ(invoke("test_job", R"({"label":"L","mode":"throw"})"),
            R"({"ok":false,"error":{"kind":"Internal","message":"internal: background task failed: boom"}})");
  auto events = shell->events();
  ASSERT_EQ(events.size(), 2u);
  // The literal job-1 relies on the same one-process-per-case run as the id test above.
  EXPECT_EQ(events[1].json, R"({"kind":"done","jobId":"job-1","success":false,"message":"operation aborted"})");
}

TEST_F(JobCommandTest, CancelDuringASuccessfulRunEndsCancelledBeforeTheReply) {
  dispatch_request(*bus, shell->request("test_job", R"({"label":"L","mode":"cancel_self","steps":1})"));
  // The reply is the last entry, so once it has arrived all the events before it can be read.
  ASSERT_TRUE(shell->wait_for_replies(1));
  auto entries = shell->entries();
  // The progress entry proves that the work ran, and the cancellation still decides both the done
  // event and the reply.
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].json, R"({"kind":"started","jobId":"job-1","label":"L","total":null})");
  EXPECT_EQ(entries[1].json, R"({"kind":"progress","jobId":"job-1","current":1,"total":null})");
  EXPECT_EQ(entries[2].json, R"({"kind":"done","jobId":"job-1","success":false,"message":"cancelled"})");
  EXPECT_EQ(entries[3].json, R"({"ok":false,"error":{"kind":"Cancelled","message":"cancelled"}})");
}

// Each row: the values a job passes, and those its reporter emits.
TEST(Reporters, EmitByTheirRules) {
  struct Row {
    const char* what;
    ReportRule rule;
    std::vector<std::uint64_t> calls;
    std::vector<std::uint64_t> emitted;
  };
  auto rows_up_to = [](std::uint64_t n) {
    std::vector<std::uint64_t> rows(n);
    for (std::uint64_t row = 0; row < n; ++row) rows[row] = row + 1;
    return rows;
  };
  // Ingest emits its first count and then waits for an advance of 1024: after 1, the value 1024 is
  // only 1023 further and is held back, while 1025 passes. Segmentation needs 2000 after 5, so
  // 2004 is dropped and 2005 passes, then 4005. The wind rule lets a repeated 1 through once, and
  // the warm-up rule passes each value.
  const std::vector<Row> rows = {
      {"ingest 1", ReportRule::IngestRows, rows_up_to(1), {1}},
      {"ingest 1024", ReportRule::IngestRows, rows_up_to(1024), {1}},
      {"ingest 1025", ReportRule::IngestRows, rows_up_to(1025), {1, 1025}},
      {"ingest 2049", ReportRule::IngestRows, rows_up_to(2049), {1, 1025, 2049}},
      // A per-file counter that restarts below the last count is no advance.
      {"ingest restart", ReportRule::IngestRows, {1, 1025, 3, 1000, 2049}, {1, 1025, 2049}},
      {"segmentation", ReportRule::TrackSegmentation, {0, 0, 5, 1999, 2004, 2005, 100, 4004, 4005},
       {0, 0, 5, 2005, 4005}},
      {"wind", ReportRule::WindIngest, {1, 1, 1}, {1}},
      {"warm-up", ReportRule::WarmupTiles, {1, 2, 3}, {1, 2, 3}},
  };
  for (const Row& row : rows) {
    auto shell = std::make_shared<HookShell>();
    std::vector<std::uint64_t> emitted;
    shell->on_event = [&](const json::Value& event) {
      if (event["kind"] == "progress") emitted.push_back(event["current"].get<std::uint64_t>());
    };
    // A new guard for each row keeps the last emitted count from carrying over. It is declared
    // after the shell and the vector, so they still exist when its destruction emits the done
    // event.
    ProgressGuard guard = start_progress_job(shell, new_job_registry(), "L", std::nullopt);
    for (std::uint64_t current : row.calls) report_progress(guard, row.rule, current);
    EXPECT_EQ(emitted, row.emitted) << row.what;
  }
}

// A task's exception never leaves the pool as an exception: get() and block_on() return it as an
// error text. That text is what() for standard exceptions and a fixed phrase for anything else,
// such as the thrown 42.
TEST(Pools, CatchEveryFailureAtTheTaskBoundary) {
  BlockingPool pool;
  EXPECT_EQ(pool.spawn([] { return 7; }).get(), 7);
  EXPECT_EQ(pool.spawn([]() -> int { throw std::runtime_error("boom"); }).get().error(), "boom");
  EXPECT_EQ(pool.spawn([] { throw 42; }).get().error(), "unknown exception");
  WorkerPool workers(2);
  EXPECT_EQ(workers.block_on([] { return std::string("done"); }), "done");
  EXPECT_EQ(workers.block_on([] { throw std::logic_error("bad"); }).error(), "bad");
}

TEST(Pools, BlockingPoolGrowsOnDemandAndIdleThreadsRetire) {
  BlockingPool pool(8, std::chrono::milliseconds(20));
  constexpr int kJobs = 4;
  // Each job waits until all four have arrived. A pool that ran fewer at once would hang here
  // instead of failing an expectation.
  std::latch all_running(kJobs);  // only passes when the jobs run at once
  std::vector<std::future<TaskResult<void>>> jobs;
  for (int index = 0; index < kJobs; ++index) {
    jobs.push_back(pool.spawn([&all_running] { all_running.arrive_and_wait(); }));
  }
  for (auto& job : jobs) EXPECT_TRUE(job.get());
  EXPECT_GE(pool.live_threads(), 1u);
  // Polls for up to 200 times 10 ms, about two seconds, so a slow machine has time to retire its
  // threads while a fast one leaves early.
  for (int waited = 0; waited < 200 && pool.live_threads() > 0; ++waited) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(pool.live_threads(), 0u);
  EXPECT_EQ(pool.spawn([] { return 1; }).get(), 1);  // and grows again
}

}  // namespace
}  // namespace korv::testing
