#pragma once

// A point where tests step into back-end work (pause a job, fail a reload).
// Costs one atomic load when nothing is installed, which is always the case
// outside tests.

#include <atomic>
#include <functional>
#include <mutex>
#include <utility>

namespace korv {

template <class Signature>
class TestingHook;

template <class R, class... Args>
class TestingHook<R(Args...)> {
 public:
  // An empty function removes the hook.
  void install(std::function<R(Args...)> hook) {
    std::lock_guard lock(mutex_);
    hook_ = std::move(hook);
    set_ = static_cast<bool>(hook_);
  }

  // The hook's answer; R{} when none is installed. The hook runs outside
  // the lock, so it may block until a test releases it.
  R run(Args... args) {
    if (!set_.load()) return R();
    std::function<R(Args...)> hook;
    {
      std::lock_guard lock(mutex_);
      hook = hook_;
    }
    if (!hook) return R();
    return hook(args...);
  }

 private:
  std::atomic<bool> set_{false};
  std::mutex mutex_;
  std::function<R(Args...)> hook_;
};

}  // namespace korv
