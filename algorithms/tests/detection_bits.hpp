/*
 * Flattens a detection state, or a span of labels, into one vector of 64-bit words, so that two
 * results can be compared with plain vector equality. The free add functions walk the nested
 * patterns, scan lines and runs in a fixed order and hand each scalar to BitRecord, which widens
 * it to one word. Words are only appended, so both sides of a comparison must start from an empty
 * record and add the same things in the same order.
 */
#pragma once

// A detection state (every tracker field, every run, the free runs) as the
// sequence of its values' 64-bit patterns: two states with the same record
// are the same bit for bit, NaNs and signed zeros included.

#include <bit>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "algorithms/track_segmentation/scan_lines.hpp"
#include "algorithms/track_segmentation/track_labels.hpp"

namespace korv::testing {

class BitRecord {
 public:
  void add(std::uint64_t value) { values_.push_back(value); }
  // The bits are kept, not the number: 0.0 and -0.0 give different words, and a NaN matches
  // another with the same payload.
  void add(double value) { add(std::bit_cast<std::uint64_t>(value)); }
  void add(bool value) { add(std::uint64_t{value}); }
  void add(std::uint32_t value) { add(std::uint64_t{value}); }
  template <class T>
  void add(const std::optional<T>& value) {
    // Presence goes in first, so an empty optional records 0 while one holding zero records 1, 0.
    add(value.has_value());
    if (value) add(*value);
  }
  const std::vector<std::uint64_t>& values() const { return values_; }

 private:
  std::vector<std::uint64_t> values_;
};

inline void add(BitRecord& record, const DeviationTracker& tracker) {
  record.add(tracker.min);
  record.add(tracker.max);
  record.add(tracker.mean);
  record.add(tracker.first);
  record.add(tracker.weight);
  record.add(tracker.m2);
  record.add(tracker.factor);
}

inline void add(BitRecord& record, const TrackDetectionState& state) {
  // Each list's length precedes its elements, which fixes where the list ends in the flat
  // sequence.
  record.add(std::uint64_t{state.patterns.size()});
  for (const TrackPattern& pattern : state.patterns) {
    record.add(pattern.period);
    add(record, pattern.heading);
    add(record, pattern.phase);
    record.add(std::uint64_t{pattern.scan_lines.size()});
    for (const ScanLine& line : pattern.scan_lines) {
      // Widened inside the optional, so the template's add(*value) finds an exact overload even
      // where size_t and uint64_t are distinct types.
      record.add(line.first_segment.transform([](std::size_t s) { return std::uint64_t{s}; }));
      record.add(line.last_segment.transform([](std::size_t s) { return std::uint64_t{s}; }));
      record.add(line.mean_offset);
      record.add(std::uint64_t{line.runs.size()});
      for (const ScanRun& run : line.runs) {
        record.add(std::uint64_t{run.start});
        record.add(std::uint64_t{run.end});
        record.add(run.length);
      }
      record.add(line.length);
      record.add(line.segment_count);
    }
    record.add(pattern.id);
    record.add(pattern.total_length);
    record.add(pattern.origin.x);
    record.add(pattern.origin.y);
    record.add(pattern.last_along);
    record.add(pattern.selected);
    record.add(pattern.merged);
  }
  record.add(std::uint64_t{state.free_runs.size()});
  for (const FreeRun& run : state.free_runs) {
    record.add(run.claimed);
    record.add(std::uint64_t{run.start});
    record.add(std::uint64_t{run.end});
    record.add(run.length);
  }
  record.add(state.next_pattern_id);
}

inline void add(BitRecord& record, std::span<const TrackLabel> labels) {
  record.add(std::uint64_t{labels.size()});
  for (const TrackLabel& label : labels) {
    record.add(label.pattern_id);
    record.add(label.scan_line_id);
    record.add(label.segment_id);
  }
}

}  // namespace korv::testing
