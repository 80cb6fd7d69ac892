/*
 * Queues tasks from any thread and runs them on the main context. post() adds a task under the
 * lock and sets the source's ready time to 0; the context then calls dispatch_queue(), which parks
 * the source and lets drain() run the batch.
 */
#include "platform/main_dispatcher.hpp"

#include <glib.h>

#include "platform/main_thread.hpp"

namespace korv::platform {

namespace {

struct DispatchSource {
  GSource base;
  MainDispatcher* owner;
};

// Ready time 0 means "dispatch now"; -1 parks the source until the next post.
gboolean dispatch_queue(GSource* source, GSourceFunc, gpointer) {
  // Parked before draining: a task that posts sets the time back to 0, and parking afterwards
  // would wipe that out and strand the new task.
  g_source_set_ready_time(source, -1);
  reinterpret_cast<DispatchSource*>(source)->owner->drain();
  return G_SOURCE_CONTINUE;
}

GSourceFuncs dispatch_funcs = {nullptr, nullptr, dispatch_queue, nullptr, nullptr, nullptr};

}  // namespace

MainDispatcher::MainDispatcher() {
  source_ = g_source_new(&dispatch_funcs, sizeof(DispatchSource));
  reinterpret_cast<DispatchSource*>(source_)->owner = this;
  g_source_set_ready_time(source_, -1);
  g_source_set_name(source_, "korv main dispatcher");
  g_source_attach(source_, nullptr);
}

MainDispatcher::~MainDispatcher() {
  g_source_destroy(source_);
  g_source_unref(source_);
}

std::uint64_t MainDispatcher::post(std::move_only_function<void()> task) {
  std::uint64_t number = 0;
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(task));
    number = ++posts_;
  }
  // Thread-safe: wakes the main context when called from elsewhere.
  g_source_set_ready_time(source_, 0);
  return number;
}

std::uint64_t MainDispatcher::posts_made() {
  std::lock_guard lock(mutex_);
  return posts_;
}

MainDispatcher& process_dispatcher() {
  static MainDispatcher* const dispatcher = new MainDispatcher();
  return *dispatcher;
}

void MainDispatcher::drain() {
  KORV_ASSERT_MAIN_THREAD();
  std::deque<std::move_only_function<void()>> batch;
  {
    std::lock_guard lock(mutex_);
    batch.swap(queue_);
  }
  // Runs without the lock, so a task may call post(); what it adds waits for the next drain.
  for (auto& task : batch) task();
}

}  // namespace korv::platform
