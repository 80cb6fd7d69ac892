#pragma once

// The heading lanes: the heading tests of several patterns at once, each
// followed by the cross-track bound and the pattern's new gate. Every lane
// must take the steps of test_and_add, spread_tolerance and fold_heading in
// their order, bit for bit (HeadingLanes::run_lane takes them one by one),
// and its bound and gate must be those of TrialRecord and HeadingGate.
// heading_lanes.cpp builds them at each vector width.

#include <array>
#include <cstddef>
#include <cstdint>

#include "algorithms/track_segmentation/scan_line_rules.hpp"
#include "algorithms/track_segmentation/scan_lines.hpp"
#include "algorithms/track_segmentation/trial_order.hpp"

namespace korv::scan_detail {

// Where each field sits in a record, counted in doubles, for the lanes
// that read records by their fields.
enum RecordField : std::int64_t {
  kMeanField, kFirstField, kWeightField, kM2Field, kMinField, kMaxField, kFactorField,
  kAxisMeanField, kAxisSinField, kAxisCosField, kOriginXField, kOriginYField,
  kPhaseToleranceField, kPhaseMeanField, kExpectedForwardField, kExpectedReversedField,
  kRecordFields
};
static_assert(offsetof(TrialRecord, factor) == kFactorField * sizeof(double));
static_assert(offsetof(TrialRecord, phase_mean) == kPhaseMeanField * sizeof(double));
static_assert(offsetof(TrialRecord, expected) == kExpectedForwardField * sizeof(double));
static_assert(sizeof(TrialRecord) == kRecordFields * sizeof(double));

// The trials of several runs' open patterns, one lane each, made on
// copies of their trackers and kept aside until it is known which updates
// stand. The lanes are worked out several at a time where the machine has
// wide vectors, each reading its pattern's record where it lies; every
// lane takes the steps test_and_add, spread_tolerance and fold_heading
// take, in their order, so the numbers are the same.
struct HeadingLanes {
  // A list is filled a run at a time until it holds a few lanes, so one
  // more run always fits.
  static constexpr std::size_t kLanes = 2 * TrialOrder::kRun;

  // Inputs: the place of each lane's record in the list of records, set
  // for the lanes up to the next whole vector.
  const TrialRecord* records = nullptr;
  const std::int64_t* slots = nullptr;
  std::size_t count = 0;
  // The tracker after the lane's test; as it was where the test failed.
  alignas(64) double mean[kLanes];
  alignas(64) double first[kLanes];
  alignas(64) double weight[kLanes];
  alignas(64) double m2[kLanes];
  alignas(64) double tolerance[kLanes];
  // Outcomes: all bits set for true.
  alignas(64) std::int64_t passed[kLanes];
  alignas(64) std::int64_t reversed[kLanes];
  // What the cross-track bound reads of the record's first line: the axis
  // mean, and whether the tracker's bounds and factor are ordinary.
  alignas(64) double axis_mean[kLanes];
  alignas(64) std::int64_t ordinary[kLanes];
  // Each lane's gate once its update stands.
  alignas(64) float gate_axis[kLanes];
  alignas(64) float gate_tolerance[kLanes];
  // One bit per lane, the lowest for the first: the heading test passed and
  // the cross-track bound leaves the segment to the full trial.
  std::array<std::uint64_t, kLanes / 64> candidates{};

  void store(std::size_t lane, TrialRecord& record) const {
    record.mean = mean[lane];
    record.first = first[lane];
    record.weight = weight[lane];
    record.m2 = m2[lane];
  }

  // One lane the long way, for what the quick steps leave.
  void run_lane(std::size_t lane, double heading, double length) {
    const TrialRecord& record = records[slots[lane]];
    mean[lane] = record.mean;
    first[lane] = record.first;
    weight[lane] = record.weight;
    m2[lane] = record.m2;
    const FoldedHeading folded = fold_heading(heading, record.mean);
    reversed[lane] = folded.reversed ? -1 : 0;
    const bool ok = test_and_add(mean[lane], first[lane], weight[lane], m2[lane], record.tolerance(),
                                 folded.sample, length);
    passed[lane] = ok ? -1 : 0;
    tolerance[lane] = spread_tolerance(m2[lane], weight[lane], record.min, record.max, record.factor);
  }
};

using HeadingLaneRunner = void (*)(HeadingLanes&, const PlaneSegment&);

// The widest lanes this machine has, or those pin_heading_lanes asks for.
HeadingLaneRunner heading_lane_runner();

}  // namespace korv::scan_detail
