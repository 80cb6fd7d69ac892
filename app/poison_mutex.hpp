#pragma once

// A mutex around a value that remembers when a task failed while holding it.
// The guard marks the lock poisoned on release when an exception started
// unwinding during its life; the mark stays until the process ends. A
// poisoned lock can still be taken: each caller decides what that means.

#include <atomic>
#include <chrono>
#include <exception>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

namespace korv {

inline constexpr std::string_view kPoisonedLockText = "poisoned lock: another task failed inside";

// Says once per lock, at ERROR, that the application must be restarted.
void report_poisoned_lock(std::string_view lock_name);

template <class T>
class PoisonMutex {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)),
          lock_(std::move(other.lock_)),
          unwinding_at_entry_(other.unwinding_at_entry_),
          was_poisoned_(other.was_poisoned_) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (owner_ != nullptr && std::uncaught_exceptions() > unwinding_at_entry_) {
        owner_->poison();
      }
    }

    // The lock was already poisoned when this guard took it.
    bool poisoned() const { return was_poisoned_; }
    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

   private:
    friend class PoisonMutex;
    Guard(PoisonMutex& owner, std::unique_lock<std::timed_mutex> held)
        : owner_(&owner),
          lock_(std::move(held)),
          unwinding_at_entry_(std::uncaught_exceptions()),
          was_poisoned_(owner.poisoned_.load(std::memory_order_acquire)) {}

    PoisonMutex* owner_;
    std::unique_lock<std::timed_mutex> lock_;
    int unwinding_at_entry_;
    bool was_poisoned_;
  };

  template <class... Args>
  explicit PoisonMutex(std::string_view name, Args&&... args)
      : name_(name), value_(std::forward<Args>(args)...) {}

  Guard lock() { return Guard(*this, std::unique_lock(mutex_)); }
  // None when the lock did not come free within `limit`.
  std::optional<Guard> try_lock_for(std::chrono::milliseconds limit) {
    std::unique_lock held(mutex_, limit);
    if (!held.owns_lock()) return std::nullopt;
    return Guard(*this, std::move(held));
  }
  bool poisoned() const { return poisoned_.load(std::memory_order_acquire); }

 private:
  void poison() {
    if (!poisoned_.exchange(true, std::memory_order_acq_rel)) report_poisoned_lock(name_);
  }

  std::string_view name_;
  std::timed_mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_;
};

}  // namespace korv
