#pragma once

// Work spread over a few threads. The process keeps one set of helper
// threads, its thread budget less one, and every fan-out hands its tasks to
// them. A caller that waits for a task runs it itself when no helper has
// taken it, so a fan-out inside another one, or two side by side, never
// waits for a thread it cannot get; with a budget of one every task runs on
// its caller. How work is cut into tasks is the caller's, fixed by its data,
// so no result depends on how many threads there are.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace korv::parallel {

// Threads, each caller's included, that work on tasks at once: the
// machine's hardware threads unless set.
std::size_t thread_budget();

// Sets the budget; 0 gives the machine's hardware threads again. Tasks
// under way finish on the helpers they run on.
void set_thread_budget(std::size_t threads);

namespace detail {
struct GroupState;
}

// Tasks run on free helpers, or by their caller when it comes to wait for
// them. A task's exception is thrown again from the wait for it.
class TaskGroup {
 public:
  TaskGroup();
  // Tasks no helper has taken are dropped; those under way are waited for.
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Queues a task; answers its number in the group, counted from 0.
  std::size_t run(std::move_only_function<void()> task);

  // Task `task` done: run here if no helper has taken it, else waited for.
  void finish(std::size_t task);

  // The same, waiting at most `patience` for a task a helper has taken;
  // whether it is done.
  bool finish_within(std::size_t task, std::chrono::milliseconds patience);

  // Runs here the oldest task no helper has taken; false when none is left.
  // A failure waits for the next wait or finish.
  bool run_one();

  // Every task done: those no helper has taken run here.
  void wait();

 private:
  std::shared_ptr<detail::GroupState> state_;
};

// body(block) for every block in [0, blocks), on the caller and the free
// helpers; returns once every block is done. Blocks are handed out in
// order.
void for_each_block(std::size_t blocks, const std::function<void(std::size_t block)>& body);

// Objects that tasks take turns with, such as decoders with a context of
// their own: lend() hands one, made anew when none is free, to one task at
// a time.
template <class T>
class Spares {
 public:
  explicit Spares(std::function<std::unique_ptr<T>()> make) : make_(std::move(make)) {}

  template <class Use>
  decltype(auto) lend(Use&& use) {
    std::unique_ptr<T> spare;
    {
      const std::lock_guard lock(mutex_);
      if (!free_.empty()) {
        spare = std::move(free_.back());
        free_.pop_back();
      }
    }
    if (!spare) spare = make_();
    struct GiveBack {
      Spares& spares;
      std::unique_ptr<T>& spare;
      ~GiveBack() {
        const std::lock_guard lock(spares.mutex_);
        spares.free_.push_back(std::move(spare));
      }
    } give_back{*this, spare};
    return use(*spare);
  }

 private:
  const std::function<std::unique_ptr<T>()> make_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<T>> free_;
};

// Blocks made side by side and then consumed one at a time in the order
// they were added, on whichever thread made the block that was next. A
// block, once consumed, is kept for spare(), so its buffers serve again.
// At most `most_pending` blocks are added and not yet consumed: add()
// makes blocks itself, or waits, until there is room.
template <class Block>
class OrderedPipeline {
 public:
  using Make = std::function<void(Block&)>;
  using Consume = std::function<void(Block&)>;

  OrderedPipeline(std::size_t most_pending, Make make, Consume consume)
      : most_pending_(std::max<std::size_t>(most_pending, 1)), make_(std::move(make)), consume_(std::move(consume)) {}
  ~OrderedPipeline() { finish(); }
  OrderedPipeline(const OrderedPipeline&) = delete;
  OrderedPipeline& operator=(const OrderedPipeline&) = delete;

  // A block consumed before, or a new one.
  Block spare() {
    const std::lock_guard lock(mutex_);
    if (spares_.empty()) return Block{};
    Block block = std::move(spares_.back());
    spares_.pop_back();
    return block;
  }

  void add(Block block) {
    std::size_t sequence = 0;
    {
      const std::lock_guard lock(mutex_);
      sequence = added_++;
    }
    tasks_.run([this, sequence, block = std::move(block)]() mutable {
      make_(block);
      deliver(sequence, std::move(block));
    });
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        if (added_ - consumed_ < most_pending_) return;
      }
      if (tasks_.run_one()) continue;
      std::unique_lock lock(mutex_);
      advanced_.wait(lock, [&] { return added_ - consumed_ < most_pending_; });
      return;
    }
  }

  // Every block added is made and consumed.
  void finish() { tasks_.wait(); }

 private:
  void deliver(std::size_t sequence, Block block) {
    std::unique_lock lock(mutex_);
    made_.emplace(sequence, std::move(block));
    if (consuming_) return;
    consuming_ = true;
    for (auto next = made_.find(consumed_); next != made_.end(); next = made_.find(consumed_)) {
      Block ready = std::move(next->second);
      made_.erase(next);
      lock.unlock();
      try {
        consume_(ready);
      } catch (...) {
        lock.lock();
        consuming_ = false;
        throw;
      }
      lock.lock();
      spares_.push_back(std::move(ready));
      ++consumed_;
      advanced_.notify_all();
    }
    consuming_ = false;
  }

  const std::size_t most_pending_;
  const Make make_;
  const Consume consume_;
  std::mutex mutex_;
  std::condition_variable advanced_;
  std::map<std::size_t, Block> made_;
  std::vector<Block> spares_;
  std::size_t added_ = 0;
  std::size_t consumed_ = 0;
  bool consuming_ = false;
  // Last, so its wait in the destructor comes before the rest goes.
  TaskGroup tasks_;
};

}  // namespace korv::parallel
