#pragma once

// The activity log: the front end's recent actions, kept in memory for the
// support archive and never written to disk. A ring of 500 slots made once;
// the oldest entry gives way to the newest.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/poison_mutex.hpp"
#include "core/json.hpp"

namespace korv {

struct ActivityEntry {
  std::int64_t ts_ms = 0;  // milliseconds since 1970, 0 before it
  std::string action;
  json::Value detail;  // null when none was sent

  friend bool operator==(const ActivityEntry&, const ActivityEntry&) = default;
};

class ActivityLog {
 public:
  static constexpr std::size_t kCapacity = 500;

  ActivityLog();

  // Drops the oldest entry when full. A poisoned lock drops the new one.
  void append(ActivityEntry entry);
  // Copies of every entry, oldest first; empty when the lock is poisoned.
  std::vector<ActivityEntry> snapshot();

  struct Ring {
    std::vector<ActivityEntry> slots;  // kCapacity of them, never resized
    std::size_t oldest = 0;
    std::size_t count = 0;
  };
  PoisonMutex<Ring>& lock_for_testing() { return ring_; }

 private:
  PoisonMutex<Ring> ring_;
};

std::shared_ptr<ActivityLog> new_activity_log();

// Stamps the entry with the store clock, writes the info line
// "{action} {detail}" under the target `activity`, then appends. Never fails.
void record_activity(ActivityLog& log, std::string_view action, std::optional<json::Value> detail);

// activity.json: [{"action":…,"detail":…,"tsMs":…}, …] in list order.
json::Value activity_entry_serialize(std::span<const ActivityEntry> entries);

}  // namespace korv
