#include "core/parallel.hpp"

#include <algorithm>
#include <atomic>
#include <deque>
#include <exception>
#include <optional>
#include <stop_token>
#include <thread>

namespace korv::parallel {
namespace detail {

// One group's tasks by number. A task is taken once, by a helper or by
// the caller, under the group's lock; its work runs outside it. The tasks
// done at the front are let go, so a long-lived group holds only those
// still to come.
struct GroupState {
  enum class Status { Queued, Running, Done };
  struct Task {
    std::move_only_function<void()> work;
    Status status = Status::Queued;
  };

  std::mutex mutex;
  std::condition_variable done;
  // Tasks from number `first` on.
  std::deque<Task> tasks;
  std::size_t first = 0;
  // No task before this one is still queued.
  std::size_t oldest_queued = 0;
  // Tasks queued or running.
  std::size_t unfinished = 0;
  std::exception_ptr failure;

  std::size_t end() const { return first + tasks.size(); }
  bool is_done(std::size_t task) const { return task < first || tasks[task - first].status == Status::Done; }

  void mark_done(std::size_t task) {
    tasks[task - first].status = Status::Done;
    tasks[task - first].work = nullptr;
    --unfinished;
    while (!tasks.empty() && tasks.front().status == Status::Done) {
      tasks.pop_front();
      ++first;
    }
    oldest_queued = std::max(oldest_queued, first);
  }

  // The task's work, if it was still queued; it is then running.
  std::move_only_function<void()> take(std::size_t task) {
    const std::lock_guard lock(mutex);
    if (task < first || task >= end() || tasks[task - first].status != Status::Queued) return {};
    tasks[task - first].status = Status::Running;
    return std::move(tasks[task - first].work);
  }

  void run_taken(std::size_t task, std::move_only_function<void()>& work) {
    std::exception_ptr thrown;
    try {
      work();
    } catch (...) {
      thrown = std::current_exception();
    }
    work = nullptr;
    {
      const std::lock_guard lock(mutex);
      mark_done(task);
      if (thrown && !failure) failure = thrown;
    }
    done.notify_all();
  }

  bool run_if_queued(std::size_t task) {
    auto work = take(task);
    if (!work) return false;
    run_taken(task, work);
    return true;
  }

  // The oldest task still queued, if any.
  std::optional<std::size_t> oldest() {
    const std::lock_guard lock(mutex);
    while (oldest_queued < end() && tasks[oldest_queued - first].status != Status::Queued) ++oldest_queued;
    if (oldest_queued == end()) return std::nullopt;
    return oldest_queued;
  }

  // The first failure, once: the wait that meets it throws it.
  void throw_failure() {
    std::exception_ptr thrown;
    {
      const std::lock_guard lock(mutex);
      thrown = std::exchange(failure, nullptr);
    }
    if (thrown) std::rethrow_exception(thrown);
  }
};

}  // namespace detail

namespace {

using detail::GroupState;

struct Ticket {
  std::shared_ptr<GroupState> group;
  std::size_t task = 0;
};

// The helper threads, started on the first task and after a change of
// budget. Each takes the oldest ticket; a ticket whose task its caller has
// already run costs a look.
class Helpers {
 public:
  // Never destroyed: a thread may still hand over work while the process
  // exits.
  static Helpers& shared() {
    static Helpers* const helpers = new Helpers;
    return *helpers;
  }

  std::size_t budget() {
    const std::lock_guard lock(mutex_);
    return budget_;
  }

  // The helpers of the old budget finish the tickets they find, and the
  // next task starts those of the new one.
  void set_budget(std::size_t threads) {
    {
      const std::lock_guard lock(mutex_);
      budget_ = threads == 0 ? machine_threads() : threads;
    }
    stop();
  }

  // False when there is no helper to give it to.
  bool post(Ticket ticket) {
    {
      const std::lock_guard lock(mutex_);
      if (budget_ <= 1) return false;
      if (threads_.empty()) {
        for (std::size_t helper = 1; helper < budget_; ++helper) {
          threads_.emplace_back([this](std::stop_token stop) { work(stop); });
        }
      }
      tickets_.push_back(std::move(ticket));
    }
    ready_.notify_one();
    return true;
  }

 private:
  static std::size_t machine_threads() { return std::max<std::size_t>(std::thread::hardware_concurrency(), 1); }

  void work(std::stop_token stop) {
    for (;;) {
      Ticket ticket;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, stop, [this] { return !tickets_.empty(); });
        if (tickets_.empty()) return;
        ticket = std::move(tickets_.front());
        tickets_.pop_front();
      }
      ticket.group->run_if_queued(ticket.task);
    }
  }

  // A stopped helper takes the tickets left before it ends; the callers
  // run the tasks meanwhile.
  void stop() {
    std::vector<std::jthread> stopping;
    {
      const std::lock_guard lock(mutex_);
      stopping.swap(threads_);
    }
    for (std::jthread& thread : stopping) thread.request_stop();
    ready_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable_any ready_;
  std::deque<Ticket> tickets_;
  std::size_t budget_ = machine_threads();
  std::vector<std::jthread> threads_;
};

}  // namespace

std::size_t thread_budget() { return Helpers::shared().budget(); }

void set_thread_budget(std::size_t threads) { Helpers::shared().set_budget(threads); }

TaskGroup::TaskGroup() : state_(std::make_shared<GroupState>()) {}

TaskGroup::~TaskGroup() {
  std::unique_lock lock(state_->mutex);
  for (std::size_t task = state_->oldest_queued; task < state_->end(); ++task) {
    if (task >= state_->first && state_->tasks[task - state_->first].status == GroupState::Status::Queued) {
      state_->mark_done(task);
    }
  }
  state_->done.wait(lock, [this] { return state_->unfinished == 0; });
}

std::size_t TaskGroup::run(std::move_only_function<void()> task) {
  std::size_t number = 0;
  {
    const std::lock_guard lock(state_->mutex);
    number = state_->end();
    state_->tasks.push_back({std::move(task), GroupState::Status::Queued});
    ++state_->unfinished;
  }
  Helpers::shared().post({state_, number});
  return number;
}

bool TaskGroup::finish_within(std::size_t task, std::chrono::milliseconds patience) {
  if (!state_->run_if_queued(task)) {
    std::unique_lock lock(state_->mutex);
    if (!state_->done.wait_for(lock, patience, [&] { return state_->is_done(task); })) return false;
  }
  state_->throw_failure();
  return true;
}

void TaskGroup::finish(std::size_t task) {
  if (!state_->run_if_queued(task)) {
    std::unique_lock lock(state_->mutex);
    state_->done.wait(lock, [&] { return state_->is_done(task); });
  }
  state_->throw_failure();
}

bool TaskGroup::run_one() {
  // A helper may take the oldest first; then the next one is looked at.
  while (const std::optional<std::size_t> task = state_->oldest()) {
    if (state_->run_if_queued(*task)) return true;
  }
  return false;
}

void TaskGroup::wait() {
  while (run_one()) {
  }
  {
    std::unique_lock lock(state_->mutex);
    state_->done.wait(lock, [this] { return state_->unfinished == 0; });
  }
  state_->throw_failure();
}

void for_each_block(std::size_t blocks, const std::function<void(std::size_t block)>& body) {
  if (blocks == 1) {
    body(0);
    return;
  }
  TaskGroup group;
  for (std::size_t block = 0; block < blocks; ++block) group.run([&body, block] { body(block); });
  group.wait();
}

}  // namespace korv::parallel
