/*
 * Supplies bus commands for tests: they echo arguments of several types, return values that are
 * awkward in JSON, ask for shared state, throw, run pool jobs and poison the project lock. A
 * handler reads what it needs from the call in order and returns the first error as its reply.
 * Longer work gets copies of its inputs, runs as a job on the blocking pool and is awaited. The
 * warm-up gate is state shared by the whole process, so a test that holds it has to release it, or
 * warm-ups keep waiting.
 */
#include "app/tests/test_commands.hpp"

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "app/activity.hpp"
#include "app/bus_args.hpp"
#include "app/commands/layers/tiles.hpp"
#include "app/http.hpp"
#include "app/jobs.hpp"
#include "app/state.hpp"
#include "core/layer.hpp"

namespace korv::testing {

namespace {

struct TestPair {
  std::int64_t a = 0;
  std::string b;
};

// The function is found through the TestPair inside decode::Tag, by argument-dependent lookup, so
// it must stay in the namespace of the type.
auto describe(decode::Tag<TestPair>) {
  using R = TestPair;
  return decode::lenient_record("TestPair", decode::field("a", &R::a), decode::field("b", &R::b));
}

struct TestSummary {
  std::string name;
  std::uint32_t count = 0;
  std::optional<std::string> note;
  double ratio = 0.0;
};

auto describe(decode::Tag<TestSummary>) {
  using R = TestSummary;
  return decode::lenient_record("TestSummary", decode::field("name", &R::name),
                                decode::field("count", &R::count), decode::field("note", &R::note),
                                decode::field("ratio", &R::ratio));
}

// Never registered: the row that asks for it shows the missing-state answer
// under the parameter name "activity".
struct TestActivity {};

// One row per argument type: reads `value` and writes it back.
template <class T>
Reply echo(CommandCall& call) {
  // value holds either the argument or an error, which is moved out as the reply.
  auto value = read_arg<T>(call, "value");
  if (!value) return std::move(value.error());
  return result_reply(*value);
}

Reply echo_kind(CommandCall& call) {
  auto value = read_arg<LayerKind>(call, "value");
  if (!value) return std::move(value.error());
  return result_reply(std::string(as_str(*value)));
}

Reply echo_numbers(CommandCall& call) {
  auto values = read_arg<std::vector<double>>(call, "values");
  if (!values) return std::move(values.error());
  return result_reply(*values);
}

Reply echo_optional(CommandCall& call) {
  // There are two layers: the outer result fails when the argument can't be read, and the inner
  // optional is empty when it is not given. *value takes off only the outer one.
  auto value = read_optional_arg<std::string>(call, "value");
  if (!value) return std::move(value.error());
  return result_reply(*value);
}

Reply read_two(CommandCall& call) {
  // When both arguments are bad, the answer is about the first, since reading stops there.
  auto first = read_arg<std::int64_t>(call, "first");
  if (!first) return std::move(first.error());
  auto second = read_arg<std::string>(call, "second");
  if (!second) return std::move(second.error());
  return null_reply();
}

Reply unit_result(CommandCall&) { return null_reply(); }

Reply nonfinite_result(CommandCall&) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  // JSON has no notation for NaN or infinity; 0.5 is there as a normal number beside them.
  return result_reply(std::vector<double>{std::nan(""), inf, -inf, 0.5});
}

Reply record_result(CommandCall&) {
  // The values cover quotes that need escaping and an absent optional, and 0.25 is exact in
  // binary. They are given by position and so depend on the order of the members.
  return result_reply(TestSummary{"a \"b\"", 3, std::nullopt, 0.25});
}

Reply bytes_result(CommandCall&) { return result_reply(std::vector<std::uint8_t>{0, 7, 255}); }

Reply needs_state(CommandCall& call) {
  auto state = call.state<AppState>("state");
  if (!state) return std::move(state.error());
  return null_reply();
}

Reply needs_missing_state(CommandCall& call) {
  // AppState is asked for first, so the missing TestActivity is reached only when AppState is
  // managed.
  auto state = call.state<AppState>("state");
  if (!state) return std::move(state.error());
  auto activity = call.state<TestActivity>("activity");
  if (!activity) return std::move(activity.error());
  return null_reply();
}

Reply lock_project(CommandCall& call) {
  auto state = call.state<AppState>("state");
  if (!state) return std::move(state.error());
  // The guard lives until the return, so the lock is held for this call alone. On a poisoned lock
  // the error branch gives the answer.
  auto guard = lock_active_project(**state);
  if (!guard) return app_error_reply(guard.error());
  return null_reply();
}

Reply throw_in_body(CommandCall&) { throw std::runtime_error("kaboom"); }

// The newest entry of the activity log as activity.json writes it, without
// its time stamp, which differs from run to run; null when the log is empty.
Reply activity_last(CommandCall& call) {
  auto activity = call.state<ActivityLog>("activity");
  if (!activity) return std::move(activity.error());
  const auto entries = (*activity)->snapshot();
  if (entries.empty()) return null_reply();
  // The serializer returns an array, here of one entry, from which [0] takes the object.
  json::Value last = activity_entry_serialize(std::span(entries).last(1))[0];
  last.erase("tsMs");
  return Reply::success(json::to_text(last));
}

// A job on the blocking pool: `steps` progress events, then by `mode`:
// "ok", "throw" (an exception unwinds through the guard), "cancel_self"
// (its flag is set while it runs and it still succeeds), "fail".
std::expected<void, AppError> test_job_work(ProgressGuard& guard, JobRegistry& registry,
                                            const std::string& mode, std::uint32_t steps) {
  // Progress comes before the outcome, so a failing job also reports 1 up to steps; 0 reports
  // nothing. A mode not named below succeeds like "ok".
  for (std::uint32_t step = 1; step <= steps; ++step) guard.report(step);
  if (mode == "throw") throw std::runtime_error("boom");
  if (mode == "cancel_self") registry.progress_cancel(guard.job_id());
  if (mode == "fail") return std::unexpected(AppError{AppError::NoActiveProject{}});
  return {};
}

Reply run_test_job(CommandCall& call) {
  auto state = call.state<AppState>("state");
  if (!state) return std::move(state.error());
  auto label = read_arg<std::string>(call, "label");
  if (!label) return std::move(label.error());
  auto mode = read_optional_arg<std::string>(call, "mode");
  if (!mode) return std::move(mode.error());
  auto steps = read_optional_arg<std::uint32_t>(call, "steps");
  if (!steps) return std::move(steps.error());

  // Arguments are read before this point, so a bad one answers without starting a job. The lambda
  // owns what it uses because it runs on another thread; a missing mode becomes "ok" and missing
  // steps become 0.
  auto job = call.runtime().blocking.spawn(
      [app = call.app(), state = *state, label = std::move(*label), mode = mode->value_or("ok"),
       steps = steps->value_or(0)]() -> std::expected<void, AppError> {
        ProgressGuard guard = start_progress_job(app, state->jobs, label, std::nullopt);
        return run_cancellable_job(std::move(guard), [&](ProgressGuard& running) {
          return test_job_work(running, *state->jobs, mode, steps);
        });
      });
  return result_reply(await_job(std::move(job)));
}

// Poisons the active-project lock from a pool thread.
Reply poison_project_lock(CommandCall& call) {
  auto state = call.state<AppState>("state");
  if (!state) return std::move(state.error());
  auto job = call.runtime().blocking.spawn([state = *state]() -> std::expected<void, AppError> {
    // The exception has to leave while the guard is held, as unwinding through it poisons the
    // lock. If the lock can't be taken, the job ends normally without throwing.
    auto guard = lock_active_project(*state);
    if (guard) throw std::runtime_error("failed inside the project lock");
    return {};
  });
  return result_reply(await_job(std::move(job)));
}

struct WarmupGate {
  std::mutex mutex;
  std::condition_variable released;
  bool held = false;
};

WarmupGate& warmup_gate() {
  // The command and the installed hook share this one object, and the hook's reference to it stays
  // valid after hold_warmup has returned.
  static WarmupGate gate;
  return gate;
}

Reply warmup_pause(CommandCall& call) {
  auto hold = read_arg<bool>(call, "hold");
  if (!hold) return std::move(hold.error());
  hold_warmup(*hold);
  return null_reply();
}

// fetch_text on the blocking pool, as the update check fetches; no limit,
// so against a server that never answers it waits as long as the process.
Reply fetch_text_command(CommandCall& call) {
  auto outbound = call.state<OutboundSettings>("outbound");
  if (!outbound) return std::move(outbound.error());
  auto url = read_arg<std::string>(call, "url");
  if (!url) return std::move(url.error());
  auto job = call.runtime().blocking.spawn(
      [settings = **outbound, url = std::move(*url)] { return fetch_text(settings, url); });
  return result_reply(await_job(std::move(job)));
}

}  // namespace

void hold_warmup(bool hold) {
  WarmupGate& gate = warmup_gate();
  {
    // The flag changes under the mutex, before the hook is installed or waiters are woken. A
    // warm-up that enters the hook thus finds the new value, and a woken one sees that held is
    // false and goes on.
    std::lock_guard lock(gate.mutex);
    gate.held = hold;
  }
  if (!hold) {
    gate.released.notify_all();
    testing_hooks::set_warmup_pause({});
    return;
  }
  testing_hooks::set_warmup_pause([&gate](LayerId) {
    std::unique_lock lock(gate.mutex);
    // The layer id is ignored, so warm-ups of all layers wait. The predicate covers spurious
    // wake-ups and a release that comes before the wait begins.
    gate.released.wait(lock, [&gate] { return !gate.held; });
  });
}

// Rows that await a pool job are Async; the others do their work in the handler itself and are
// Queued.
std::vector<CommandRow> test_command_rows() {
  return {
      {"test_int64", CommandMode::Queued, &echo<std::int64_t>},
      {"test_uint8", CommandMode::Queued, &echo<std::uint8_t>},
      {"test_uint32", CommandMode::Queued, &echo<std::uint32_t>},
      {"test_number", CommandMode::Queued, &echo<double>},
      {"test_text", CommandMode::Queued, &echo<std::string>},
      {"test_record", CommandMode::Queued, &echo<TestPair>},
      {"test_kind", CommandMode::Queued, &echo_kind},
      {"test_numbers", CommandMode::Queued, &echo_numbers},
      {"test_optional", CommandMode::Queued, &echo_optional},
      {"test_two", CommandMode::Queued, &read_two},
      {"test_unit", CommandMode::Queued, &unit_result},
      {"test_nonfinite", CommandMode::Queued, &nonfinite_result},
      {"test_record_result", CommandMode::Queued, &record_result},
      {"test_bytes_result", CommandMode::Queued, &bytes_result},
      {"test_needs_state", CommandMode::Queued, &needs_state},
      {"test_needs_missing", CommandMode::Queued, &needs_missing_state},
      {"test_lock_project", CommandMode::Queued, &lock_project},
      {"test_throw", CommandMode::Queued, &throw_in_body},
      {"test_activity_last", CommandMode::Queued, &activity_last},
      {"test_job", CommandMode::Async, &run_test_job},
      {"test_poison_project", CommandMode::Async, &poison_project_lock},
      {"test_warmup_pause", CommandMode::Queued, &warmup_pause},
      {"test_fetch_text", CommandMode::Async, &fetch_text_command},
  };
}

}  // namespace korv::testing
