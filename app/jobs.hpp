#pragma once

// Long back-end work as jobs: the progress events they send, the guard that
// gives every job exactly one started and one done event, the reporting
// rules, and the two thread pools the work runs on.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

#include "app/shell.hpp"
#include "app/state.hpp"

namespace korv {

inline constexpr std::string_view kProgressEventName = "korv://progress";

struct ProgressStarted {
  std::string job_id;
  std::string label;
  std::optional<std::uint64_t> total;
};
struct ProgressStep {
  std::string job_id;
  std::uint64_t current = 0;
  std::optional<std::uint64_t> total;
};
struct ProgressDone {
  std::string job_id;
  bool success = false;
  std::optional<std::string> message;
};
using ProgressEvent = std::variant<ProgressStarted, ProgressStep, ProgressDone>;

// {"kind":"started","jobId":…,"label":…,"total":…} and the other two forms.
std::string progress_event_json(const ProgressEvent& event);
void emit_progress(Shell& emitter, const ProgressEvent& event);

// "job-1", "job-2", … across the whole process.
std::string next_job_id();

class ProgressGuard {
 public:
  ProgressGuard(ProgressGuard&& other) noexcept;
  ProgressGuard& operator=(ProgressGuard&&) = delete;
  // Unregisters first; without an ending, then says "operation aborted".
  ~ProgressGuard();

  const std::string& job_id() const { return job_id_; }
  std::optional<std::uint64_t> total() const { return total_; }
  std::uint64_t last_reported() const { return last_reported_; }
  bool cancelled() const { return cancel_flag_->load(); }

  // Emits progress {current, total} and remembers current.
  void report(std::uint64_t current);

 private:
  friend ProgressGuard start_progress_job_with_id(std::shared_ptr<Shell>, std::shared_ptr<JobRegistry>,
                                                  std::string, std::string,
                                                  std::optional<std::uint64_t>);
  friend void finish_progress_job_ok(ProgressGuard guard);
  friend void finish_progress_job(ProgressGuard guard, std::string message);
  friend void finish_progress_job_cancelled(ProgressGuard guard);
// Ends the job without a done event: another job of the same id has taken
// over its events (a warm-up whose project was replaced).
void release_progress_job_silently(ProgressGuard guard);
  friend void release_progress_job_silently(ProgressGuard guard);

  ProgressGuard(std::shared_ptr<Shell> emitter, std::shared_ptr<JobRegistry> registry,
                std::string job_id, CancelFlag flag, std::optional<std::uint64_t> total);
  void finish(bool success, std::optional<std::string> message);

  std::optional<std::uint64_t> total_;
  std::shared_ptr<Shell> emitter_;
  std::string job_id_;
  CancelFlag cancel_flag_;
  std::uint64_t last_reported_ = 0;
  std::shared_ptr<JobRegistry> registry_;
  bool finished_ = false;
  bool moved_from_ = false;
};

// Takes the next job id, registers it and emits started.
ProgressGuard start_progress_job(std::shared_ptr<Shell> emitter, std::shared_ptr<JobRegistry> registry,
                                 std::string label, std::optional<std::uint64_t> total);
// The same under a fixed id (the project-open warm-up).
ProgressGuard start_progress_job_with_id(std::shared_ptr<Shell> emitter,
                                         std::shared_ptr<JobRegistry> registry, std::string job_id,
                                         std::string label, std::optional<std::uint64_t> total);
void finish_progress_job_ok(ProgressGuard guard);
// The failure ending, with the error's display text.
void finish_progress_job(ProgressGuard guard, std::string message);
void finish_progress_job_cancelled(ProgressGuard guard);
// Ends the job without a done event: another job of the same id has taken
// over its events (a warm-up whose project was replaced).
void release_progress_job_silently(ProgressGuard guard);

// How often each kind of job reports its current value.
enum class ReportRule : std::uint8_t {
  IngestRows,         // first row, then every 1024 rows
  TrackSegmentation,  // nothing yet, or 2000 past the last
  WindIngest,         // once
  WarmupTiles,        // every tile
};
bool should_report(ReportRule rule, std::uint64_t current, std::uint64_t last_reported);
// Reports through the guard when the rule says so.
void report_progress(ProgressGuard& guard, ReportRule rule, std::uint64_t current);

// The job protocol of the analyses: a job cancelled before its work does
// none; a cancel seen when the work returns discards its result; the guard
// ends with the outcome. `work` takes the guard and returns expected<T, AppError>.
template <class F>
auto run_cancellable_job(ProgressGuard guard, F work) -> std::invoke_result_t<F&, ProgressGuard&> {
  using Outcome = std::invoke_result_t<F&, ProgressGuard&>;
  Outcome outcome = guard.cancelled() ? Outcome(std::unexpected(AppError{AppError::Cancelled{}}))
                                      : work(guard);
  if (outcome && guard.cancelled()) outcome = std::unexpected(AppError{AppError::Cancelled{}});
  if (outcome) {
    finish_progress_job_ok(std::move(guard));
  } else if (outcome.error().template is<AppError::Cancelled>()) {
    finish_progress_job_cancelled(std::move(guard));
  } else {
    finish_progress_job(std::move(guard), outcome.error().display());
  }
  return outcome;
}

// The cause of a task that ended by an exception.
std::string failure_cause(std::exception_ptr failure);

template <class R>
using TaskResult = std::expected<R, std::string>;

namespace detail {
template <class F>
auto run_caught(F& task) -> TaskResult<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  try {
    if constexpr (std::is_void_v<R>) {
      task();
      return {};
    } else {
      return task();
    }
  } catch (...) {
    return std::unexpected(failure_cause(std::current_exception()));
  }
}
}  // namespace detail

// Runs asynchronous command bodies: one thread per hardware thread.
class WorkerPool {
 public:
  explicit WorkerPool(std::size_t thread_count = std::thread::hardware_concurrency());
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Exceptions are caught and logged; a body is expected to answer itself.
  void spawn(std::move_only_function<void()> task);

  // From a thread that is not a worker: runs the task on the pool and waits.
  template <class F>
  auto block_on(F task) -> TaskResult<std::invoke_result_t<F&>> {
    using Result = TaskResult<std::invoke_result_t<F&>>;
    auto promise = std::make_shared<std::promise<Result>>();
    auto future = promise->get_future();
    spawn([promise, task = std::move(task)]() mutable { promise->set_value(detail::run_caught(task)); });
    return future.get();
  }

  std::size_t thread_count() const { return threads_.size(); }

 private:
  void run();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::move_only_function<void()>> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// Runs jobs: grows on demand up to a cap; threads idle too long retire.
class BlockingPool {
 public:
  explicit BlockingPool(std::size_t max_threads = 512,
                        std::chrono::milliseconds idle_timeout = std::chrono::seconds(10));
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // The job's result, or the cause of its failure when it threw.
  template <class F>
  auto spawn(F task) -> std::future<TaskResult<std::invoke_result_t<F&>>> {
    using Result = TaskResult<std::invoke_result_t<F&>>;
    auto promise = std::make_shared<std::promise<Result>>();
    auto future = promise->get_future();
    submit([promise, task = std::move(task)]() mutable { promise->set_value(detail::run_caught(task)); });
    return future;
  }

  std::size_t live_threads();

 private:
  void submit(std::move_only_function<void()> task);
  void run();
  void join_retired();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable all_gone_;
  std::deque<std::move_only_function<void()>> queue_;
  std::size_t max_threads_;
  std::chrono::milliseconds idle_timeout_;
  std::size_t live_ = 0;
  std::size_t idle_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
  std::vector<std::thread::id> retired_;
};

// Both pools, shared by the bus and the jobs it starts.
struct Runtime {
  WorkerPool workers;
  BlockingPool blocking;
};

}  // namespace korv
