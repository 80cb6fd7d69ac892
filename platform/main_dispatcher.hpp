#pragma once

// The one way work reaches the GTK main thread: a FIFO of tasks drained by a
// GSource on the default main context. Replies, events, scheme answers and
// dialog results all pass through it, so they reach the page in the order
// they were posted.

#include <cstdint>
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

  // Any thread. Tasks run on the main thread in posting order. The answer
  // numbers the post: posts_made() still gives it while nothing was posted
  // after it.
  std::uint64_t post(std::move_only_function<void()> task);
  std::uint64_t posts_made();

  // Runs what is queued now; the GSource calls it.
  void drain();

 private:
  std::mutex mutex_;
  std::deque<std::move_only_function<void()>> queue_;
  std::uint64_t posts_ = 0;
  GSource* source_ = nullptr;
};

// The process's one dispatcher, made on first use and never destroyed: work
// that other threads post (tile answers, command replies, events) may come
// after the window it was for has gone, and must still find a queue.
MainDispatcher& process_dispatcher();

}  // namespace korv::platform
