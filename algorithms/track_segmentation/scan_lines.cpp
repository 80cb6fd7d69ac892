// Scan-line detection over a whole flight: the steps of scan_line_rules.hpp
// run through the trial order and the heading lanes. It must leave the
// state exactly as offering each segment to every pattern in tried_before
// order would, opening a pattern where none takes it (the plain form in
// the tests).

#include "algorithms/track_segmentation/scan_lines.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "algorithms/track_segmentation/heading_lanes.hpp"
#include "algorithms/track_segmentation/scan_line_rules.hpp"
#include "algorithms/track_segmentation/trial_order.hpp"

namespace korv {
namespace {

using scan_detail::after_heading;
using scan_detail::gate_scan;
using scan_detail::GateScan;
using scan_detail::heading_lane_runner;
using scan_detail::HeadingGate;
using scan_detail::HeadingLaneRunner;
using scan_detail::HeadingLanes;
using scan_detail::key_before;
using scan_detail::TrialKey;
using scan_detail::TrialOrder;
using scan_detail::TrialRecord;

void report(const ScanProgress& progress, std::size_t count) {
  if (progress) progress(count);
}

// Detection over the state's patterns, with each pattern's trial numbers
// kept apart from the pattern, where the trials read them in few cache
// lines, and its gate and priority key in the order of trial. A refusal
// moves only tracker statistics, which the priority does not read, so
// between two segments only the pattern that took the last one (or the one
// it opened) can be out of place: the order is sorted in full once, then
// that one pattern is moved into place before each segment. The patterns
// stay where they are and the order holds their places; the list takes the
// order at the end.
class Detection {
 public:
  explicit Detection(TrackDetectionState& state) : state_(state) {
    const std::size_t count = state.patterns.size();
    records_.resize(count);
    std::vector<TrialOrder::Member> members(count);
    for (std::size_t index = 0; index < count; ++index) {
      load(index);
      members[index] = member_of(index);
    }
    order_.assign(members);
  }

  void add(std::size_t segment, const PlaneSegment& geometry) {
    if (order_.size() >= 2) {
      if (!ordered_) {
        sort_in_full();
        ordered_ = true;
      } else if (changed_) {
        reposition(*changed_);
      }
    }
    // Laying out moves no pattern in the order, so it may follow the move.
    changed_.reset();
    if (++since_laid_out_ == kLayOutEvery) lay_out();
    changed_ = offer(segment, geometry);
    if (!changed_) {
      open_pattern(state_, segment, geometry);
      const std::size_t index = state_.patterns.size() - 1;
      records_.emplace_back();
      load(index);
      changed_ = order_.push_back(member_of(index));
    }
  }

  void finish() {
    for (std::size_t index = 0; index < records_.size(); ++index) {
      records_[index].store_heading(state_.patterns[index].heading);
    }
    lay_out();
  }

 private:
  void load(std::size_t index) {
    const TrackPattern& pattern = state_.patterns[index];
    records_[index].load_heading(pattern.heading);
    records_[index].load_bound(pattern);
  }

  TrialOrder::Member member_of(std::size_t index) const {
    return {HeadingGate::of(records_[index]), index, TrialKey::of(state_.patterns[index])};
  }

  void sort_in_full() {
    std::vector<TrialOrder::Member> members = order_.members();
    std::stable_sort(members.begin(), members.end(),
                     [](const TrialOrder::Member& a, const TrialOrder::Member& b) { return key_before(a.key, b.key); });
    order_.assign(members);
  }

  // Puts the patterns and their records in the order of trial, so that a
  // walk down the order reads the records nearly in turn, and the order in
  // even runs. Which place holds which pattern is seen nowhere but here.
  void lay_out() {
    since_laid_out_ = 0;
    std::vector<TrialOrder::Member> members = order_.members();
    // Both lists go back and forth between two buffers that keep their room.
    spare_patterns_.clear();
    spare_records_.clear();
    for (TrialOrder::Member& member : members) {
      spare_patterns_.push_back(std::move(state_.patterns[member.slot]));
      spare_records_.push_back(records_[member.slot]);
      member.slot = spare_patterns_.size() - 1;
    }
    std::swap(state_.patterns, spare_patterns_);
    std::swap(records_, spare_records_);
    order_.assign(members);
  }

  // Offers the segment to the patterns in order, skipping those whose gate
  // refuses it; the place in the order of the one that takes it.
  std::optional<TrialOrder::Place> offer(std::size_t segment, const PlaneSegment& geometry) {
    const float heading = HeadingGate::folded(geometry.heading);
    // The open patterns of the next runs are found, and their records
    // fetched, while those of these runs are tried.
    std::array<OpenList, 2> lists;
    std::size_t next_run = 0;
    find_open(next_run, heading, lists[0]);
    for (std::size_t turn = 0; lists[turn].count > 0; turn ^= 1) {
      const OpenList& current = lists[turn];
      find_open(next_run, heading, lists[turn ^ 1]);
      // The heading tests do not depend on one another, so they are made
      // side by side, several runs' worth at once, with the cross-track
      // bound after them; a test's update stands only if no pattern before
      // it takes the segment.
      lanes_.records = records_.data();
      lanes_.slots = current.slots.data();
      lanes_.count = current.count;
      run_lanes_(lanes_, geometry);
      for (std::size_t word = 0; word < lanes_.candidates.size(); ++word) {
        for (std::uint64_t left = lanes_.candidates[word]; left != 0; left &= left - 1) {
          const std::size_t lane = word * 64 + static_cast<std::size_t>(std::countr_zero(left));
          if (trial(current.at[lane], segment, geometry, lane)) {
            keep_updates(current, lane + 1);
            return current.at[lane];
          }
        }
      }
      keep_updates(current, current.count);
    }
    return std::nullopt;
  }

  // The open gates' places and their patterns' slots, the slots padded to
  // a whole vector with the first.
  struct OpenList {
    std::array<TrialOrder::Place, HeadingLanes::kLanes> at;
    // Each lane's gate: its axis, with its tolerance a run's length on.
    std::array<float*, HeadingLanes::kLanes> gates;
    alignas(64) std::array<std::int64_t, HeadingLanes::kLanes + 8> slots;
    std::size_t count = 0;
  };

  // How many lanes a list gathers before it is tried: enough for the
  // vectors to run side by side, few enough that little is tried beyond a
  // pattern that takes the segment.
  static constexpr std::size_t kFillTo = 12;

  // The places of the open gates of whole runs from `next_run` on, until
  // the list holds kFillTo; a run always fits.
  void find_open(std::size_t& next_run, float heading, OpenList& list) {
    list.count = 0;
    for (; next_run < order_.runs() && list.count < kFillTo; ++next_run) {
      TrialOrder::Run& run = order_.run(next_run);
      for (std::uint64_t open = open_gates_(run.axis.data(), run.tolerance.data(), heading); open != 0;
           open &= open - 1) {
        const auto at = static_cast<std::size_t>(std::countr_zero(open));
        const std::size_t slot = run.slot[at];
        list.at[list.count] = {next_run, at};
        list.gates[list.count] = &run.axis[at];
        list.slots[list.count++] = static_cast<std::int64_t>(slot);
        const char* record = reinterpret_cast<const char*>(&records_[slot]);
        __builtin_prefetch(record);
        __builtin_prefetch(record + 64);
      }
    }
    for (std::size_t pad = list.count; pad < list.count + 8; ++pad) list.slots[pad] = 0;
  }

  // offer_segment on the pattern at `place` once its heading test has
  // passed and the cross-track bound has left it a chance.
  bool trial(TrialOrder::Place place, std::size_t segment, const PlaneSegment& geometry, std::size_t lane) {
    const std::size_t index = order_.slot(place);
    TrialRecord& record = records_[index];
    lanes_.store(lane, record);
    TrackPattern& pattern = state_.patterns[index];
    record.store_heading(pattern.heading);
    // The heading mean stays as it is through the rest of the trial.
    const double sin_mean = std::sin(pattern.heading.mean);
    const double cos_mean = std::cos(pattern.heading.mean);
    const bool taken = after_heading(pattern, state_.points, state_.params, segment, geometry,
                                     lanes_.reversed[lane] != 0, sin_mean, cos_mean);
    // Only a full offer moves the phase tracker, and only a taken one the priority.
    record.load_bound(pattern, sin_mean, cos_mean);
    if (taken) order_.set_key(place, TrialKey::of(pattern));
    return taken;
  }

  // The heading trackers of the list's first `lanes` lanes have moved where
  // their tests passed, whether or not the pattern took the segment.
  void keep_updates(const OpenList& list, std::size_t lanes) {
    for (std::size_t lane = 0; lane < lanes; ++lane) {
      if (lanes_.passed[lane] == 0) continue;
      lanes_.store(lane, records_[static_cast<std::size_t>(list.slots[lane])]);
      float* gate = list.gates[lane];
      gate[0] = lanes_.gate_axis[lane];
      gate[TrialOrder::kRun] = lanes_.gate_tolerance[lane];
    }
  }

  // Moves the pattern at `place` of an otherwise ordered list to its place.
  void reposition(TrialOrder::Place place) {
    const TrialKey key = order_.key(place);
    const auto ahead = [&](const TrialKey& other) { return key_before(other, key); };
    const std::optional<TrialOrder::Place> before = order_.before(place);
    const std::optional<TrialOrder::Place> after = order_.after(place);
    if (before && key_before(key, order_.key(*before))) {
      const TrialOrder::Place to = order_.first_not({0, 0}, place, ahead);
      order_.insert(to, order_.take(place));
    } else if (after && key_before(order_.key(*after), key)) {
      TrialOrder::Place to = order_.first_not(*after, order_.end(), ahead);
      const TrialOrder::Member member = order_.take(place);
      if (to.run == place.run) --to.at;
      order_.insert(to, member);
    }
  }

  TrackDetectionState& state_;
  std::vector<TrialRecord> records_;
  TrialOrder order_;
  HeadingLanes lanes_{};
  const HeadingLaneRunner run_lanes_ = heading_lane_runner();
  const GateScan open_gates_ = gate_scan();
  static constexpr std::size_t kLayOutEvery = 8192;
  std::size_t since_laid_out_ = 0;
  std::vector<TrackPattern> spare_patterns_;
  std::vector<TrialRecord> spare_records_;
  bool ordered_ = false;
  std::optional<TrialOrder::Place> changed_;
};

}  // namespace

void detect_scan_lines(TrackDetectionState& state, const ScanProgress& progress, std::stop_token stop) {
  const std::size_t segments = state.points.size() < 2 ? 0 : state.points.size() - 1;
  const std::size_t step = std::max<std::size_t>(1, segments / 256);
  report(progress, 0);
  Detection detection(state);
  for (std::size_t segment = 0; segment < segments; ++segment) {
    if (const auto geometry = plane_segment(state.points, segment)) detection.add(segment, *geometry);
    if ((segment + 1) % step == 0) {
      if (stop.stop_requested()) return;
      report(progress, segment + 1);
    }
  }
  detection.finish();
  report(progress, segments);
}

}  // namespace korv
