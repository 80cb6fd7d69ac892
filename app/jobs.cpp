/*
 * Turns long work into jobs with progress events and runs queued work on two kinds of thread pool.
 * A job starts by registering a cancel flag and emitting started; the guard that comes back then
 * carries the id, the flag and the last reported value until an ending function consumes it. Its
 * destructor unregisters the job and supplies a failed done event if no ending was given. Both
 * pools share a queue between threads under one mutex and run what is queued before their
 * destructors return.
 */
#include "app/jobs.hpp"

#include <algorithm>
#include <atomic>
#include <utility>

#include "core/json_write.hpp"
#include "core/log.hpp"

namespace korv {

namespace {

std::atomic<std::uint64_t> job_counter{1};

void write_optional_u64(json::Writer& writer, const std::optional<std::uint64_t>& value) {
  if (value) {
    writer.u64(*value);
  } else {
    writer.null();
  }
}

// The overloads write only members; progress_event_json opens and closes the object around them.
// An unknown total is written as null, so the key is present either way.
void write_event(json::Writer& writer, const ProgressStarted& event) {
  writer.key("kind").string("started").key("jobId").string(event.job_id);
  writer.key("label").string(event.label).key("total");
  write_optional_u64(writer, event.total);
}

void write_event(json::Writer& writer, const ProgressStep& event) {
  writer.key("kind").string("progress").key("jobId").string(event.job_id);
  writer.key("current").u64(event.current).key("total");
  write_optional_u64(writer, event.total);
}

void write_event(json::Writer& writer, const ProgressDone& event) {
  writer.key("kind").string("done").key("jobId").string(event.job_id);
  writer.key("success").boolean(event.success).key("message");
  if (event.message) {
    writer.string(*event.message);
  } else {
    writer.null();
  }
}

}  // namespace

std::string progress_event_json(const ProgressEvent& event) {
  std::string out;
  json::Writer writer(out);
  writer.begin_object();
  // The visitor picks the overload by the alternative's type, so a new event form without its own
  // write_event fails to compile.
  std::visit([&writer](const auto& form) { write_event(writer, form); }, event);
  writer.end_object();
  return out;
}

void emit_progress(Shell& emitter, const ProgressEvent& event) {
  emitter.emit_event(kProgressEventName, progress_event_json(event));
}

std::string next_job_id() {
  // fetch_add returns the value before the increment, so the first id is job-1. Relaxed order is
  // enough because only the uniqueness of the number matters.
  return "job-" + std::to_string(job_counter.fetch_add(1, std::memory_order_relaxed));
}

// ---- guard

ProgressGuard::ProgressGuard(std::shared_ptr<Shell> emitter, std::shared_ptr<JobRegistry> registry,
                             std::string job_id, CancelFlag flag, std::optional<std::uint64_t> total)
    : total_(total),
      emitter_(std::move(emitter)),
      job_id_(std::move(job_id)),
      cancel_flag_(std::move(flag)),
      registry_(std::move(registry)) {}

// Exactly one guard may end the job. The source is marked as moved from, so its destructor returns
// before touching the pointers that were moved out of it.
ProgressGuard::ProgressGuard(ProgressGuard&& other) noexcept
    : total_(other.total_),
      emitter_(std::move(other.emitter_)),
      job_id_(std::move(other.job_id_)),
      cancel_flag_(std::move(other.cancel_flag_)),
      last_reported_(other.last_reported_),
      registry_(std::move(other.registry_)),
      finished_(other.finished_),
      moved_from_(std::exchange(other.moved_from_, true)) {}

ProgressGuard::~ProgressGuard() {
  if (moved_from_) return;
  registry_->unregister_job(job_id_, cancel_flag_);
  // Reached without an ending when an exception or early return drops the guard.
  if (!finished_) emit_progress(*emitter_, ProgressDone{job_id_, false, "operation aborted"});
}

void ProgressGuard::report(std::uint64_t current) {
  emit_progress(*emitter_, ProgressStep{job_id_, current, total_});
  // should_report measures the next advance from this value, so reporting 0 leaves the job looking
  // as if nothing had been reported.
  last_reported_ = current;
}

void ProgressGuard::finish(bool success, std::optional<std::string> message) {
  // Set before the emit, so that the destructor adds no second done event even if the emit throws.
  finished_ = true;
  emit_progress(*emitter_, ProgressDone{job_id_, success, std::move(message)});
}

// Marking the guard finished suppresses the done event; the job is still unregistered when the
// guard is destroyed.
void release_progress_job_silently(ProgressGuard guard) { guard.finished_ = true; }

ProgressGuard start_progress_job_with_id(std::shared_ptr<Shell> emitter,
                                         std::shared_ptr<JobRegistry> registry, std::string job_id,
                                         std::string label, std::optional<std::uint64_t> total) {
  // Registered before started goes out, so whoever learns the id from the event finds the job
  // already registered.
  CancelFlag flag = registry->register_job(job_id);
  emit_progress(*emitter, ProgressStarted{job_id, std::move(label), total});
  return ProgressGuard(std::move(emitter), std::move(registry), std::move(job_id), std::move(flag),
                       total);
}

ProgressGuard start_progress_job(std::shared_ptr<Shell> emitter, std::shared_ptr<JobRegistry> registry,
                                 std::string label, std::optional<std::uint64_t> total) {
  return start_progress_job_with_id(std::move(emitter), std::move(registry), next_job_id(),
                                    std::move(label), total);
}

// The endings take the guard by value: done is emitted first, and the job is unregistered when the
// parameter is destroyed.
void finish_progress_job_ok(ProgressGuard guard) { guard.finish(true, std::nullopt); }

void finish_progress_job(ProgressGuard guard, std::string message) {
  guard.finish(false, std::move(message));
}

void finish_progress_job_cancelled(ProgressGuard guard) { guard.finish(false, "cancelled"); }

// ---- reporting rules

namespace {

// A counter below the last reported one (a per-file counter that restarted)
// is no advance.
std::uint64_t advance_over(std::uint64_t last_reported, std::uint64_t current) {
  // The subtraction is unsigned: after a restart, 5 - 2048 would wrap to a huge advance and report
  // at once.
  return current > last_reported ? current - last_reported : 0;
}

}  // namespace

bool should_report(ReportRule rule, std::uint64_t current, std::uint64_t last_reported) {
  switch (rule) {
    case ReportRule::IngestRows:
      // With 1024 reported last, 2047 is an advance of 1023 and stays silent, while 2048 is
      // reported.
      return last_reported == 0 || advance_over(last_reported, current) >= 1024;
    case ReportRule::TrackSegmentation:
      return last_reported == 0 || advance_over(last_reported, current) >= 2000;
    case ReportRule::WindIngest:
      // Any value above 0 that is reported silences the rest of the job.
      return last_reported == 0;
    case ReportRule::WarmupTiles:
      return true;
  }
  return false;
}

void report_progress(ProgressGuard& guard, ReportRule rule, std::uint64_t current) {
  if (should_report(rule, current, guard.last_reported())) guard.report(current);
}

std::string failure_cause(std::exception_ptr failure) {
  try {
    // Rethrowing is the way to get at the exception's type; the pointer must not be null.
    std::rethrow_exception(std::move(failure));
  } catch (const std::exception& error) {
    return error.what();
  } catch (...) {
    return "unknown exception";
  }
}

// ---- worker pool

WorkerPool::WorkerPool(std::size_t thread_count) {
  // hardware_concurrency may return 0, and a pool without threads would never run its queue.
  thread_count = std::max<std::size_t>(thread_count, 1);
  threads_.reserve(thread_count);
  for (std::size_t index = 0; index < thread_count; ++index) threads_.emplace_back([this] { run(); });
}

WorkerPool::~WorkerPool() {
  {
    // The flag changes under the mutex so that a worker between testing its condition and going to
    // sleep cannot miss the wake-up.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& thread : threads_) thread.join();
}

void WorkerPool::spawn(std::move_only_function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(task));
  }
  wake_.notify_one();
}

void WorkerPool::run() {
  for (;;) {
    std::move_only_function<void()> task;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      // The queue is tested rather than the flag, so shutdown drains the remaining tasks first.
      if (queue_.empty()) return;  // stopping, and everything queued has run
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    // The task runs outside the lock, so other workers can take tasks meanwhile and the task
    // itself may call spawn.
    if (auto outcome = detail::run_caught(task); !outcome) {
      log::error(log::target::jobs, "worker task failed: {}", outcome.error());
    }
  }
}

// ---- blocking pool

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::milliseconds idle_timeout)
    : max_threads_(std::max<std::size_t>(max_threads, 1)), idle_timeout_(idle_timeout) {}

BlockingPool::~BlockingPool() {
  std::vector<std::thread> threads;
  {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    wake_.notify_all();
    // Waits for the threads to drain the queue and leave their loops. The wait releases the mutex,
    // which they need in order to do so.
    all_gone_.wait(lock, [this] { return live_ == 0; });
    threads = std::move(threads_);
  }
  for (std::thread& thread : threads) thread.join();
}

std::size_t BlockingPool::live_threads() {
  std::lock_guard lock(mutex_);
  return live_;
}

void BlockingPool::submit(std::move_only_function<void()> task) {
  std::lock_guard lock(mutex_);
  join_retired();
  queue_.push_back(std::move(task));
  // A woken thread counts as idle until it regains the mutex, so idle threads are compared with
  // the queue length, not with zero. With one idle thread and two queued tasks a new thread is
  // started, unless the cap is reached; then the task waits for a thread to come free.
  if (idle_ >= queue_.size() || live_ >= max_threads_) {
    wake_.notify_one();
    return;
  }
  // Counted here under the lock, not by the new thread, so the next submit and the destructor
  // already see it.
  ++live_;
  threads_.emplace_back([this] { run(); });
}

// Called with the lock held: retired threads have left run() or are about to.
void BlockingPool::join_retired() {
  for (std::thread::id id : retired_) {
    auto found = std::find_if(threads_.begin(), threads_.end(),
                              [id](const std::thread& thread) { return thread.get_id() == id; });
    if (found == threads_.end()) continue;
    // Joining under the lock cannot deadlock: an id is added by a thread holding the mutex, so by
    // the time it is seen here that thread has released it for good.
    found->join();
    threads_.erase(found);
  }
  retired_.clear();
}

void BlockingPool::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    // The result is the predicate's value at the end, so a task that arrives just as the timeout
    // expires is still taken.
    const bool woke = wake_.wait_for(lock, idle_timeout_, [this] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (queue_.empty()) {
      if (!woke || stopping_) break;
      continue;
    }
    auto task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    task();  // wrapped by spawn(): never throws
    lock.lock();
  }
  --live_;
  // During shutdown the destructor joins every remaining thread itself, so no id is recorded.
  if (!stopping_) retired_.push_back(std::this_thread::get_id());
  all_gone_.notify_all();
}

}  // namespace korv
