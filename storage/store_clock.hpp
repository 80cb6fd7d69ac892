#pragma once

// The clock behind now_ms, replaceable so tests can step time.

#include <chrono>
#include <functional>

namespace korv {

using StoreClock = std::function<std::chrono::system_clock::time_point()>;

// Puts `clock` behind now_ms until the guard ends, then the previous one.
class ScopedStoreClock {
 public:
  explicit ScopedStoreClock(StoreClock clock);
  ~ScopedStoreClock();
  ScopedStoreClock(const ScopedStoreClock&) = delete;
  ScopedStoreClock& operator=(const ScopedStoreClock&) = delete;

 private:
  StoreClock previous_;
};

}  // namespace korv
