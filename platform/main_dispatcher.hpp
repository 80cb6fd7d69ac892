#pragma once

// The one way work reaches the GTK main thread: a FIFO of tasks drained by a
// GSource on the default main context. Replies, events, scheme answers and
// dialog results all pass through it, so they reach the page in the order
// they were posted.

#include <deque>
#include <functional>
#include <mutex>

typedef struct _GSource GSource;

namespace korv::platform {

class MainDispatcher {
 public:
  MainDispatcher();
  ~MainDispatcher();
  MainDispatcher(const MainDispatcher&) = delete;
  MainDispatcher& operator=(const MainDispatcher&) = delete;

  // Any thread. Tasks run on the main thread in posting order.
  void post(std::move_only_function<void()> task);

  // Runs what is queued now; the GSource calls it.
  void drain();

 private:
  std::mutex mutex_;
  std::deque<std::move_only_function<void()>> queue_;
  GSource* source_ = nullptr;
};

// The process's one dispatcher, made on first use and never destroyed: work
// that other threads post (tile answers, command replies, events) may come
// after the window it was for has gone, and must still find a queue.
MainDispatcher& process_dispatcher();

}  // namespace korv::platform
