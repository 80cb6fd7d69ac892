#pragma once

// Helpers of the window tests: they drive the default main context by hand.

#include <glib.h>

#include <chrono>
#include <thread>

namespace korv::testing {

// Spins the default main context until `done` or the timeout.
template <class Predicate>
bool spin_until(Predicate done, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

inline void spin_for(std::chrono::milliseconds time) {
  spin_until([] { return false; }, time);
}

}  // namespace korv::testing
