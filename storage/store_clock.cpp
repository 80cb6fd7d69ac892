/*
 * Gives time in whole milliseconds since the epoch from one process-wide clock, which a guard
 * swaps out and later puts back under a mutex.
 */
#include "storage/store_clock.hpp"

#include <mutex>

#include "storage/layers.hpp"

namespace korv {
namespace {

std::mutex& clock_mutex() {
  static std::mutex mutex;
  return mutex;
}

StoreClock& current_clock() {
  static StoreClock clock;  // empty: the system clock
  return clock;
}

}  // namespace

ScopedStoreClock::ScopedStoreClock(StoreClock clock) {
  std::lock_guard guard(clock_mutex());
  previous_ = std::exchange(current_clock(), std::move(clock));
}

ScopedStoreClock::~ScopedStoreClock() {
  std::lock_guard guard(clock_mutex());
  // Nested guards must end in reverse order, as each restores the clock it found.
  current_clock() = std::move(previous_);
}

std::int64_t now_ms() {
  std::chrono::system_clock::time_point now;
  {
    std::lock_guard guard(clock_mutex());
    // Runs under the mutex, so a replacement clock must not call now_ms.
    now = current_clock() ? current_clock()() : std::chrono::system_clock::now();
  }
  const auto since_epoch =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  // Times before the epoch give 0.
  return since_epoch < 0 ? 0 : static_cast<std::int64_t>(since_epoch);
}

}  // namespace korv
