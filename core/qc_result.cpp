/*
 * Converts the quality-control result to and from JSON and holds the orderings used on its data.
 * Checks sort by a fixed group rank and records by time, both through a key function that also
 * gives a place to values with no natural one.
 */
#include "core/qc_result.hpp"

#include <algorithm>
#include <limits>

#include "core/decode.hpp"

namespace korv {
namespace {

// Unknown groups all share 255, so they tie with each other and a stable sort leaves them last in
// their existing order.
int group_rank(std::string_view group) {
  if (group == "Positioning") return 0;
  if (group == "Readings") return 1;
  if (group == "Altitude") return 2;
  if (group == "Wind") return 3;
  return 255;
}

std::int64_t time_key(const SensorPointRecord& record) {
  return record.ts_ms.value_or(std::numeric_limits<std::int64_t>::min());
}

}  // namespace

std::expected<QcResult, json::Error> QcResult::deserialize(const json::Value& value) {
  return decode::from_value<QcResult>(value, decode::Duplicates::Refuse);
}

std::string qc_result_json(const QcResult& result) { return decode::to_json(result); }

bool qc_group_less(std::string_view a, std::string_view b) { return group_rank(a) < group_rank(b); }

void sort_checks_by_group(std::vector<QcCheck>& checks) {
  std::stable_sort(checks.begin(), checks.end(), [](const QcCheck& a, const QcCheck& b) {
    return qc_group_less(a.group, b.group);
  });
}

void sort_records_by_time(std::vector<SensorPointRecord>& records) {
  std::stable_sort(records.begin(), records.end(),
                   [](const SensorPointRecord& a, const SensorPointRecord& b) {
                     return time_key(a) < time_key(b);
                   });
}

// Needs readings without NaN, which would break the ordering that the sort relies on.
void sort_readings_ascending(std::vector<double>& readings) {
  std::stable_sort(readings.begin(), readings.end());
}

// Takes a copy, so the caller's order is kept. For 4, 1, 3, 2 the sorted copy is 1, 2, 3, 4 and
// index 2 gives 3, not the average 2.5.
std::optional<double> median_reading(std::vector<double> readings) {
  if (readings.empty()) return std::nullopt;
  sort_readings_ascending(readings);
  return readings[readings.size() / 2];
}

}  // namespace korv
