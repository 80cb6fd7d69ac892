#pragma once

// What scan-line detection keeps of each pattern to try it quickly: its
// trial record, priority key and heading gate, and the trial order that
// holds them. None may change an outcome: key_before must order as
// tried_before does, a gate may shut only where test_and_add would refuse
// the folded heading, and the cross-track bound may refuse only where the
// phase test would. What detection calls for every segment is inline: the
// build does not optimise across files.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "algorithms/track_segmentation/scan_line_rules.hpp"
#include "algorithms/track_segmentation/scan_lines.hpp"

namespace korv::scan_detail {

// What a trial of one pattern reads before it needs the pattern itself, in
// two cache lines, by the pattern's place in the state's list. The heading
// tracker is the authority while detection runs (the pattern's own copy is
// written back at the end), with an unset bound held as an infinity that
// no comparison of the test takes; its tolerance is worked out from it
// when a trial needs it. The rest is the cross-track bound, as of the
// pattern's last full offer.
struct alignas(64) TrialRecord {
  double mean;
  double first;
  double weight;
  double m2;
  double min;
  double max;
  double factor;
  // After the heading test has passed, a segment that continues the current
  // line, or opens the third or a later one, is refused by the phase test
  // unless its cross-track offset lies near that line. The offset is bounded
  // without a sine and cosine of the new heading mean: with those of an
  // earlier mean, it moves by at most the change of mean times the distance
  // (|sin a - sin b| <= |a - b|, likewise cosine), plus a margin far above
  // the rounding. A sure refusal changes nothing, so what the phase test
  // would refuse is refused here. A tolerance or an expected offset that is
  // not a number leaves the segment to the full test.
  double axis_mean;
  double axis_sin;
  double axis_cos;
  double origin_x;
  double origin_y;
  double phase_tolerance;
  double phase_mean;
  // The cross-track offset expected of a segment flown along the axis (0)
  // or against it (1): the current line's when that is the line's own
  // direction, the next line's otherwise (unknown before the period).
  double expected[2];

  void load_heading(const DeviationTracker& heading) {
    constexpr double kInfinity = std::numeric_limits<double>::infinity();
    mean = heading.mean;
    first = heading.first;
    weight = heading.weight;
    m2 = heading.m2;
    min = heading.min.value_or(-kInfinity);
    max = heading.max.value_or(kInfinity);
    factor = heading.factor;
  }

  void store_heading(DeviationTracker& heading) const {
    heading.mean = mean;
    heading.first = first;
    heading.weight = weight;
    heading.m2 = m2;
  }

  double tolerance() const { return spread_tolerance(m2, weight, min, max, factor); }

  // The factor is a number and the bounds are numbers or unset, as they
  // stay: only then is the heading test a plain distance check.
  bool ordinary_bounds() const {
    constexpr double kInfinity = std::numeric_limits<double>::infinity();
    return std::isfinite(factor) && min < kInfinity && max > -kInfinity;
  }

  void load_bound(const TrackPattern& pattern) {
    load_bound(pattern, std::sin(pattern.heading.mean), std::cos(pattern.heading.mean));
  }
  // With the sine and cosine of the pattern's heading mean already at hand.
  void load_bound(const TrackPattern& pattern, double sin_mean, double cos_mean) {
    const std::size_t n = pattern.scan_lines.size();
    const DeviationTracker& phase = pattern.phase;
    axis_mean = pattern.heading.mean;
    axis_sin = sin_mean;
    axis_cos = cos_mean;
    constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
    // The second line opens without a phase test, and a first sample always passes.
    const bool bounded = phase.weight != 0.0 && (n < 2 || pattern.period);
    phase_tolerance = bounded ? phase.tolerance() : kNaN;
    phase_mean = phase.mean;
    const double current = bounded && n >= 2 ? static_cast<double>(n - 1) * *pattern.period : 0.0;
    const double next = bounded && n >= 2 ? static_cast<double>(n) * *pattern.period : kNaN;
    const bool line_reversed = (n - 1) % 2 == 1;
    expected[0] = line_reversed ? next : current;
    expected[1] = line_reversed ? current : next;
    origin_x = pattern.origin.x;
    origin_y = pattern.origin.y;
  }

  static constexpr double kMargin = 1e-9;
  // Beyond this the offset itself might overflow.
  static constexpr double kFar = 1e100;
};

static_assert(sizeof(TrialRecord) == 128);

// What the priority order reads of a pattern; it changes only when the
// pattern takes a segment.
struct TrialKey {
  double total_length;
  std::uint64_t id;
  std::size_t lines;

  static TrialKey of(const TrackPattern& pattern) {
    return {pattern.total_length, pattern.id, pattern.scan_lines.size()};
  }
};

// tried_before, on the keys.
inline bool key_before(const TrialKey& a, const TrialKey& b) {
  if (a.lines <= 2 && b.lines <= 2 && a.total_length != b.total_length) {
    return a.total_length > b.total_length;
  }
  if (a.lines != b.lines) return a.lines > b.lines;
  if (a.total_length != b.total_length) return a.total_length > b.total_length;
  return a.id > b.id;
}

// Which of a run's 64 gates a segment of folded heading `heading` may pass,
// a bit each: the form of the gate scan this machine runs (trial_order.cpp).
using GateScan = std::uint64_t (*)(const float*, const float*, float);

GateScan gate_scan();

// Each pattern's heading test as a pre-filter: the axis of the heading mean
// folded into [0, π) and the tolerance, rounded outward by far more than the
// float and angle_near rounding, so a segment whose heading lies further
// from the axis is one the heading test refuses. Such a pattern is skipped,
// which is exact: a trial changes nothing before its heading test refuses.
struct HeadingGate {
  float axis = 0.0f;
  float tolerance = kShut;

  static constexpr float kShut = -std::numeric_limits<float>::infinity();
  static constexpr float kOpen = std::numeric_limits<float>::infinity();
  static constexpr double kMargin = 1e-5;
  // Within this, angle_near's 32 shifts bring any heading in [0, 2π] to the
  // mean, so the heading test's distance is the distance to the axis.
  static constexpr double kMeanBound = 64.0;

  static HeadingGate of(const TrialRecord& record) {
    const float tolerance = tolerance_of(record);
    // An open gate needs an axis that is a number: a NaN distance passes nothing.
    return {tolerance == kOpen ? 0.0f : folded(record.mean), tolerance};
  }

  // Within a few units in the last place of the true fold, far inside the
  // margin: the gate needs no exact remainder. Only for angles within the
  // mean bound, whose turns a truncation counts.
  static float folded(double angle) {
    double axis = angle - kPi * static_cast<double>(static_cast<std::int64_t>(angle / kPi));
    if (axis < 0.0) axis += kPi;
    return static_cast<float>(axis);
  }

 private:
  // Open where the test is not a plain distance check: NaN comparisons
  // let samples through, and a first sample is always taken. An unset
  // bound is an infinity of its own side, which changes no comparison.
  static float tolerance_of(const TrialRecord& heading) {
    const bool ordinary = heading.ordinary_bounds() && std::abs(heading.mean) <= kMeanBound &&
                          heading.weight > 0.0 && std::isfinite(heading.weight) && std::isfinite(heading.m2);
    if (!ordinary) return kOpen;
    const double tolerance = heading.tolerance();
    if (!(tolerance < kPi)) return kOpen;
    // Rounding to float loses at most 2.4e-7 here, well inside the margin.
    return static_cast<float>(tolerance + kMargin);
  }
};

// The patterns in the order of trial, each with its gate, its place in the
// list of records and its priority key. They are kept in runs of at most
// kRun, which split in two when full, so that moving a pattern to its place
// shifts the members of a run or two, not the whole order. A run's unused
// gates pass nothing.
class TrialOrder {
 public:
  static constexpr std::size_t kRun = 64;

  struct Member {
    HeadingGate gate;
    std::size_t slot = 0;
    TrialKey key{};
  };

  struct Run {
    alignas(64) std::array<float, kRun> axis;
    alignas(64) std::array<float, kRun> tolerance;
    std::array<std::size_t, kRun> slot;
    std::array<TrialKey, kRun> key;
    std::size_t count = 0;

    Run() {
      static_assert(offsetof(Run, tolerance) == offsetof(Run, axis) + kRun * sizeof(float));
      axis.fill(0.0f);
      tolerance.fill(HeadingGate::kShut);
    }
    Member member(std::size_t at) const { return {{axis[at], tolerance[at]}, slot[at], key[at]}; }
    void put(std::size_t at, const Member& member) {
      axis[at] = member.gate.axis;
      tolerance[at] = member.gate.tolerance;
      slot[at] = member.slot;
      key[at] = member.key;
    }
    // Members [from, count) one place on (up) or back (down).
    void shift_up(std::size_t from) {
      for (std::size_t at = count; at > from; --at) put(at, member(at - 1));
    }
    void shift_down(std::size_t from) {
      for (std::size_t at = from; at + 1 < count; ++at) put(at, member(at + 1));
    }
  };

  // A member's run and its place within the run; {runs, 0} is the end.
  struct Place {
    std::size_t run = 0;
    std::size_t at = 0;
    friend bool operator==(const Place&, const Place&) = default;
  };

  // The members in order, in runs filled nearly full, with room left to take more.
  void assign(std::span<const Member> members) {
    runs_.clear();
    for (std::size_t from = 0; from < members.size(); from += kFill) {
      auto& run = *runs_.emplace_back(std::make_unique<Run>());
      for (std::size_t k = from; k < std::min(members.size(), from + kFill); ++k) run.put(run.count++, members[k]);
    }
    size_ = members.size();
  }

  // Every member, in order.
  std::vector<Member> members() const {
    std::vector<Member> out;
    out.reserve(size_);
    for (const auto& run : runs_) {
      for (std::size_t at = 0; at < run->count; ++at) out.push_back(run->member(at));
    }
    return out;
  }

  std::size_t size() const { return size_; }
  std::size_t runs() const { return runs_.size(); }
  // A run's gates may be set in place; its members move only through the order.
  Run& run(std::size_t index) { return *runs_[index]; }
  Place end() const { return {runs_.size(), 0}; }

  std::size_t slot(Place place) const { return runs_[place.run]->slot[place.at]; }
  const TrialKey& key(Place place) const { return runs_[place.run]->key[place.at]; }
  void set_key(Place place, const TrialKey& key) { runs_[place.run]->key[place.at] = key; }
  // Gives every member the slot it has in `order` of the slots it had.
  void renumber(std::span<const std::size_t> new_slot) {
    for (const auto& run : runs_) {
      for (std::size_t at = 0; at < run->count; ++at) run->slot[at] = new_slot[run->slot[at]];
    }
  }

  Place push_back(const Member& member) {
    if (runs_.empty() || runs_.back()->count == kRun) runs_.push_back(std::make_unique<Run>());
    Run& run = *runs_.back();
    run.put(run.count, member);
    ++size_;
    return {runs_.size() - 1, run.count++};
  }

  std::optional<Place> before(Place place) const {
    if (place.at > 0) return Place{place.run, place.at - 1};
    for (std::size_t run = place.run; run-- > 0;) {
      if (runs_[run]->count > 0) return Place{run, runs_[run]->count - 1};
    }
    return std::nullopt;
  }

  std::optional<Place> after(Place place) const {
    if (place.at + 1 < runs_[place.run]->count) return Place{place.run, place.at + 1};
    for (std::size_t run = place.run + 1; run < runs_.size(); ++run) {
      if (runs_[run]->count > 0) return Place{run, 0};
    }
    return std::nullopt;
  }

  // The first place in [from, to) whose key `ahead` does not hold for, or
  // `to`: `ahead` holds for every key before it and none after.
  template <class Ahead>
  Place first_not(Place from, Place to, const Ahead& ahead) const {
    // The run holding it: the first whose last member in range is not ahead.
    std::size_t low = from.run;
    std::size_t high = std::min(to.run, runs_.size() - 1) + 1;
    const auto last_in_range = [&](std::size_t run) -> std::optional<Place> {
      const std::size_t begin = run == from.run ? from.at : 0;
      const std::size_t stop = run == to.run ? to.at : runs_[run]->count;
      if (stop <= begin) return std::nullopt;
      return Place{run, stop - 1};
    };
    while (low < high) {
      const std::size_t middle = low + (high - low) / 2;
      // An empty run goes with the nearest run after it that has members in range.
      std::size_t probe = middle;
      std::optional<Place> last;
      while (probe < high && !(last = last_in_range(probe))) ++probe;
      if (!last || !ahead(key(*last))) {
        high = middle;
      } else {
        low = probe + 1;
      }
    }
    // An empty run found there goes with the run after it.
    const std::size_t last_run = std::min(to.run, runs_.size() - 1);
    while (low <= last_run && !last_in_range(low)) ++low;
    if (low > last_run) return to;
    const Run& run = *runs_[low];
    std::size_t begin = low == from.run ? from.at : 0;
    std::size_t stop = low == to.run ? to.at : run.count;
    while (begin < stop) {
      const std::size_t middle = begin + (stop - begin) / 2;
      if (ahead(run.key[middle])) {
        begin = middle + 1;
      } else {
        stop = middle;
      }
    }
    return {low, begin};
  }

  Member take(Place place) {
    Run& run = *runs_[place.run];
    const Member member = run.member(place.at);
    run.shift_down(place.at);
    --run.count;
    run.put(run.count, {});
    --size_;
    return member;
  }

  // Puts `member` at `place`, before the member there ({run, count} of a run
  // is its end).
  void insert(Place place, const Member& member) {
    if (place.run == runs_.size()) {
      push_back(member);
      return;
    }
    Run* run = runs_[place.run].get();
    if (run->count == kRun) {
      // The second half goes to a run of its own.
      auto half = std::make_unique<Run>();
      for (std::size_t at = kRun / 2; at < kRun; ++at) {
        half->put(half->count++, run->member(at));
        run->put(at, {});
      }
      run->count = kRun / 2;
      runs_.insert(runs_.begin() + static_cast<std::ptrdiff_t>(place.run) + 1, std::move(half));
      if (place.at > kRun / 2) {
        run = runs_[place.run + 1].get();
        place.at -= kRun / 2;
      }
    }
    run->shift_up(place.at);
    run->put(place.at, member);
    ++run->count;
    ++size_;
  }

 private:
  static constexpr std::size_t kFill = kRun * 7 / 8;
  std::vector<std::unique_ptr<Run>> runs_;
  std::size_t size_ = 0;
};

}  // namespace korv::scan_detail
