/*
 * Keeps the latest actions in a ring under a lock and turns them into JSON. record_activity stamps
 * and logs an entry before append stores it; snapshot copies the ring out, and
 * activity_entry_serialize works on such copies without the lock. When the lock is poisoned both
 * ring methods return quietly, so callers see no error.
 */
#include "app/activity.hpp"

#include <utility>

#include "core/log.hpp"
#include "storage/layers.hpp"

namespace korv {

ActivityLog::ActivityLog() : ring_("activity log") { ring_.lock()->slots.resize(kCapacity); }

void ActivityLog::append(ActivityEntry entry) {
  auto ring = ring_.lock();
  if (ring.poisoned()) return;
  if (ring->count == kCapacity) {
    // The oldest slot takes the new entry and the next one becomes the oldest, wrapping from 499
    // to 0; count stays at 500.
    ring->slots[ring->oldest] = std::move(entry);
    ring->oldest = (ring->oldest + 1) % kCapacity;
    return;
  }
  ring->slots[(ring->oldest + ring->count) % kCapacity] = std::move(entry);
  ++ring->count;
}

std::vector<ActivityEntry> ActivityLog::snapshot() {
  auto ring = ring_.lock();
  if (ring.poisoned()) return {};
  std::vector<ActivityEntry> copies;
  copies.reserve(ring->count);
  for (std::size_t step = 0; step < ring->count; ++step) {
    copies.push_back(ring->slots[(ring->oldest + step) % kCapacity]);
  }
  return copies;
}

std::shared_ptr<ActivityLog> new_activity_log() { return std::make_shared<ActivityLog>(); }

void record_activity(ActivityLog& log, std::string_view action, std::optional<json::Value> detail) {
  ActivityEntry entry{now_ms(), std::string(action), detail ? std::move(*detail) : json::Value()};
  // Outside the lock, so the line exists even when the entry is dropped.
  if (log::enabled(log::Level::info)) log::info("activity", "{} {}", entry.action, json::to_text(entry.detail));
  log.append(std::move(entry));
}

json::Value activity_entry_serialize(std::span<const ActivityEntry> entries) {
  json::Value out = json::Value::array();
  for (const ActivityEntry& entry : entries) {
    out.push_back({{"action", entry.action}, {"detail", entry.detail}, {"tsMs", entry.ts_ms}});
  }
  return out;
}

}  // namespace korv
