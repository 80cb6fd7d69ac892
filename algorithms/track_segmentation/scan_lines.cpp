#include "algorithms/track_segmentation/scan_lines.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cassert>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <memory>
#include <numbers>
#include <numeric>

namespace korv {
namespace {

constexpr double kPi = std::numbers::pi;
constexpr double kTurn = 2.0 * std::numbers::pi;

double into_turn(double angle) {
  if (!std::isfinite(angle)) return angle;
  while (angle > kTurn) angle -= kTurn;
  while (angle < 0.0) angle += kTurn;
  return angle;
}

double along(const PlanePoint& p, const PlanePoint& origin, double ux, double uy) {
  return (p.x - origin.x) * ux + (p.y - origin.y) * uy;
}

// The second line sets the origin on line 0 and the period from the
// segment that opens it; no phase test is made.
void open_second_line(TrackPattern& pattern, std::span<const PlanePoint> points,
                      const PlaneSegment& geometry, double sin_mu, double cos_mu) {
  ScanLine& line0 = pattern.scan_lines.front();
  assert(line0.first_segment && line0.last_segment && *line0.first_segment < points.size() &&
         *line0.last_segment < points.size());
  const PlanePoint& from = points[*line0.first_segment];
  const PlanePoint& to = points[*line0.last_segment];
  pattern.origin = {(from.x + to.x) / 2.0, (from.y + to.y) / 2.0};

  double sum = 0.0;
  std::size_t covered = 0;
  for (const ScanRun& run : line0.runs) {
    for (std::size_t k = run.start; k <= run.end; ++k) {
      sum += sin_mu * (points[k].x - pattern.origin.x) - cos_mu * (points[k].y - pattern.origin.y);
      ++covered;
    }
  }
  double mean_offset = line0.mean_offset.value_or(0.0);
  if (covered > 0) {
    mean_offset = sum / static_cast<double>(covered);
    line0.mean_offset = mean_offset;
  }
  pattern.origin.x = pattern.origin.x + mean_offset * sin_mu;
  pattern.origin.y = pattern.origin.y + mean_offset * -cos_mu;

  const double period = sin_mu * (geometry.middle.x - pattern.origin.x) -
                        cos_mu * (geometry.middle.y - pattern.origin.y);
  pattern.period = period;
  pattern.phase.min = 0.25 * std::abs(period);
  pattern.phase.max = 0.35 * std::abs(period);
}

// Opens line n of a pattern whose period is known; false when the phase
// test refuses the segment.
bool open_later_line(TrackPattern& pattern, std::size_t n, double offset, double weight) {
  assert(pattern.period);
  if (!pattern.phase.accept(offset - static_cast<double>(n) * *pattern.period, weight)) {
    return false;
  }
  const double period =
      pattern.scan_lines[n - 1].mean_offset.value_or(0.0) / static_cast<double>(n - 1);
  pattern.period = period;
  pattern.phase.min = 0.125 * std::abs(period);
  pattern.phase.max = 0.25 * std::abs(period);
  return true;
}

void report(const ScanProgress& progress, std::size_t count) {
  if (progress) progress(count);
}

// A tracker's test and update, on its fields: `limit` is its tolerance,
// read only when the weight is not zero. DeviationTracker and detection's
// own copies of the heading trackers share it, so both take the same steps.
bool test_and_add(double& mean, double& first, double& weight, double& m2, double limit, double x,
                  double w) {
  const double delta = x - mean;
  if (weight == 0.0) {
    first = x;
  } else {
    if (std::abs(delta) > limit) return false;
    if (std::abs(mean + delta * w / (weight + w) - first) > limit) return false;
  }
  const double old_weight = weight;
  weight = old_weight + w;
  mean = mean + delta * w / (old_weight + w);
  m2 = m2 + (x - mean) * delta * w;
  return true;
}

double spread_tolerance(double m2, double weight, double min, double max, double factor) {
  double spread = std::sqrt(std::abs(m2) / weight);
  if (min > spread) spread = min;
  if (max < spread) spread = max;
  return spread * factor;
}

// A segment's heading folded onto a pattern's axis: a segment flown against
// the heading mean `mu` is turned round onto it.
struct FoldedHeading {
  double sample;
  bool reversed;
};

// angle_near and into_turn take one step without a branch, then finish in
// their loops: the same steps, in the same order, as theirs. A heading and a
// mean rarely need more than one turn, and which way is a coin toss from
// one pattern to the next, which a branch would guess wrong half the time.
double angle_near_quickly(double v, double r) {
  const double d = v - r;
  const double shifted = d > 0.0 ? v - kTurn : v + kTurn;
  v = std::abs(d) > kPi ? shifted : v;
  if (std::abs(v - r) <= kPi || !(std::abs(d) > kPi)) return v;
  for (int shifts = 1; shifts < 32 && std::abs(v - r) > kPi; ++shifts) {
    v = v - r > 0.0 ? v - kTurn : v + kTurn;
  }
  return v;
}

double into_turn_quickly(double angle) {
  const double down = angle - kTurn;
  angle = angle > kTurn ? down : angle;
  if (!(angle > kTurn) && !(angle < 0.0)) return angle;
  return into_turn(angle);
}

FoldedHeading fold_heading(double heading, double mu) {
  const double forward = angle_near_quickly(heading, mu);
  // Where the heading lies clearly nearer one end of the axis than the
  // other, the distance to the far end need not be worked out: it is half
  // a turn less the distance to the near one, to well within the margin.
  // A mean within a few turns keeps every step's rounding far below it.
  constexpr double kQuarter = kPi / 2.0;
  constexpr double kTieMargin = 1e-9;
  const double near = std::abs(forward - mu);
  if (near <= kPi && std::abs(mu) <= 64.0) {
    if (near < kQuarter - kTieMargin) return {forward, false};
    if (near > kQuarter + kTieMargin) return {angle_near_quickly(heading - kPi, mu), true};
  }
  const double mu_back = into_turn_quickly(mu + kPi);
  const double backward = angle_near_quickly(heading, mu_back);
  const bool reversed = std::abs(backward - mu_back) < std::abs(forward - mu);
  const double turned = angle_near_quickly(heading - kPi, mu);
  return {reversed ? turned : forward, reversed};
}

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
bool key_before(const TrialKey& a, const TrialKey& b) {
  if (a.lines <= 2 && b.lines <= 2 && a.total_length != b.total_length) {
    return a.total_length > b.total_length;
  }
  if (a.lines != b.lines) return a.lines > b.lines;
  if (a.total_length != b.total_length) return a.total_length > b.total_length;
  return a.id > b.id;
}

// Which of 64 gates a segment of folded heading `heading` may pass: within
// the tolerance of the axis, on either side of the fold. Each form below is
// chosen at run time by gate_scan (not by the compiler's clones, whose
// choosing runs before a sanitizer's run time is ready).
[[gnu::always_inline]] inline std::uint64_t open_gates_by_lane(const float* axis, const float* tolerance,
                                                               float heading) {
  constexpr float kPiFloat = static_cast<float>(kPi);
  std::uint64_t open = 0;
  for (std::size_t k = 0; k < 64; ++k) {
    const float distance = std::abs(axis[k] - heading);
    const bool near = (distance <= tolerance[k]) | (kPiFloat - distance <= tolerance[k]);
    open |= std::uint64_t{near} << k;
  }
  return open;
}

std::uint64_t open_gates_plain(const float* axis, const float* tolerance, float heading) {
  return open_gates_by_lane(axis, tolerance, heading);
}

#if defined(__x86_64__)
[[gnu::target("avx2")]] std::uint64_t open_gates_avx2(const float* axis, const float* tolerance, float heading) {
  return open_gates_by_lane(axis, tolerance, heading);
}
#endif

#if defined(__x86_64__)
// The same, sixteen gates to a comparison, whose masks are the bits.
[[gnu::target("avx512f,avx512dq")]] std::uint64_t open_gates_wide(const float* axis, const float* tolerance, float heading) {
  const __m512 toward = _mm512_set1_ps(heading);
  const __m512 half_turn = _mm512_set1_ps(static_cast<float>(kPi));
  const __m512 sign = _mm512_set1_ps(-0.0f);
  std::uint64_t open = 0;
  for (int part = 0; part < 4; ++part) {
    const __m512 limit = _mm512_loadu_ps(tolerance + 16 * part);
    const __m512 distance = _mm512_andnot_ps(sign, _mm512_sub_ps(_mm512_loadu_ps(axis + 16 * part), toward));
    const __mmask16 near = _mm512_cmp_ps_mask(distance, limit, _CMP_LE_OQ) |
                           _mm512_cmp_ps_mask(_mm512_sub_ps(half_turn, distance), limit, _CMP_LE_OQ);
    open |= std::uint64_t{near} << (16 * part);
  }
  return open;
}
#endif

using GateScan = std::uint64_t (*)(const float*, const float*, float);

GateScan gate_scan() {
#if defined(__x86_64__)
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq")) return open_gates_wide;
  if (__builtin_cpu_supports("avx2")) return open_gates_avx2;
#endif
  return open_gates_plain;
}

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

// The rest of a trial once the heading test has passed, with the sine and
// cosine of the pattern's heading mean.
bool after_heading(TrackPattern& pattern, std::span<const PlanePoint> points,
                   const TrackSegmentationParams& params, std::size_t segment,
                   const PlaneSegment& geometry, bool reversed, double sin_mu, double cos_mu);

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

// The lanes' work at each width, each under the instructions it needs.
#if defined(__x86_64__)
#pragma GCC push_options
#pragma GCC target("avx512f,avx512dq,avx512vl")
#define KORV_LANE_WIDTH 8
#define KORV_LANE_SPACE wide_lanes
#include "algorithms/track_segmentation/scan_line_lanes.inc"
#undef KORV_LANE_SPACE
#undef KORV_LANE_WIDTH
#pragma GCC pop_options

#pragma GCC push_options
#pragma GCC target("avx2")
#define KORV_LANE_WIDTH 4
#define KORV_LANE_SPACE avx2_lanes
#include "algorithms/track_segmentation/scan_line_lanes.inc"
#undef KORV_LANE_SPACE
#undef KORV_LANE_WIDTH
#pragma GCC pop_options
#endif

#define KORV_LANE_WIDTH 2
#define KORV_LANE_SPACE plain_lanes
#include "algorithms/track_segmentation/scan_line_lanes.inc"
#undef KORV_LANE_SPACE
#undef KORV_LANE_WIDTH

using HeadingLaneRunner = void (*)(HeadingLanes&, const PlaneSegment&);

std::atomic<int> pinned_heading_lanes{0};

bool machine_has(int width) {
#if defined(__x86_64__)
  if (width == 8) {
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl");
  }
  if (width == 4) return __builtin_cpu_supports("avx2");
#endif
  return width == 2;
}

HeadingLaneRunner heading_lane_runner() {
  const int pinned = pinned_heading_lanes.load(std::memory_order_relaxed);
#if defined(__x86_64__)
  if ((pinned == 0 || pinned == 8) && machine_has(8)) return wide_lanes::run_lanes;
  if ((pinned == 0 || pinned >= 4) && machine_has(4)) return avx2_lanes::run_lanes;
#endif
  return plain_lanes::run_lanes;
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

void pin_heading_lanes(int width) { pinned_heading_lanes.store(width, std::memory_order_relaxed); }

bool heading_lanes_supported(int width) { return width == 0 || machine_has(width); }

bool DeviationTracker::accept(double x, double w) {
  return test_and_add(mean, first, weight, m2, weight == 0.0 ? 0.0 : tolerance(), x, w);
}

double DeviationTracker::tolerance() const {
  constexpr double kInfinity = std::numeric_limits<double>::infinity();
  return spread_tolerance(m2, weight, min.value_or(-kInfinity), max.value_or(kInfinity), factor);
}

double angle_near(double v, double r) {
  for (int shifts = 0; shifts < 32 && std::abs(v - r) > kPi; ++shifts) {
    v = v - r > 0.0 ? v - kTurn : v + kTurn;
  }
  return v;
}

bool tried_before(const TrackPattern& a, const TrackPattern& b) {
  const std::size_t lines_a = a.scan_lines.size();
  const std::size_t lines_b = b.scan_lines.size();
  if (lines_a <= 2 && lines_b <= 2 && a.total_length != b.total_length) {
    return a.total_length > b.total_length;
  }
  if (lines_a != lines_b) return lines_a > lines_b;
  if (a.total_length != b.total_length) return a.total_length > b.total_length;
  return a.id > b.id;
}

void extend_scan_line(TrackPattern& pattern, std::size_t segment, double length, double offset) {
  pattern.total_length += length;
  ScanLine& line = pattern.scan_lines.back();
  if (line.last_segment && segment == *line.last_segment + 1) {
    assert(!line.runs.empty());
    line.runs.back().end = segment;
    line.runs.back().length += length;
  } else {
    line.runs.push_back({segment, segment, length});
  }
  if (!line.first_segment) line.first_segment = segment;
  line.last_segment = segment;
  line.length += length;
  line.segment_count += 1;
  line.mean_offset = line.mean_offset
                         ? *line.mean_offset + (offset - *line.mean_offset) /
                                                   static_cast<double>(line.segment_count)
                         : offset;
}

std::optional<PlaneSegment> plane_segment(std::span<const PlanePoint> points, std::size_t segment) {
  PlaneSegment geometry;
  geometry.a = points[segment];
  geometry.b = points[segment + 1];
  const double dx = geometry.b.x - geometry.a.x;
  const double dy = geometry.b.y - geometry.a.y;
  geometry.length = std::sqrt(dx * dx + dy * dy);
  if (geometry.length == 0.0 || !std::isfinite(geometry.length)) return std::nullopt;
  geometry.heading = std::atan2(dy, dx);
  if (geometry.heading < 0.0) geometry.heading += kTurn;
  geometry.heading = into_turn(geometry.heading);
  geometry.middle = {(geometry.a.x + geometry.b.x) / 2.0, (geometry.a.y + geometry.b.y) / 2.0};
  return geometry;
}

namespace {

bool after_heading(TrackPattern& pattern, std::span<const PlanePoint> points,
                   const TrackSegmentationParams& params, std::size_t segment,
                   const PlaneSegment& geometry, bool reversed, double sin_mu, double cos_mu) {
  // Positive to the right of the heading direction.
  const double offset = sin_mu * (geometry.middle.x - pattern.origin.x) -
                        cos_mu * (geometry.middle.y - pattern.origin.y);
  const std::size_t n = pattern.scan_lines.size();
  const bool current_reversed = (n - 1) % 2 == 1;

  if (reversed == current_reversed) {
    assert(n < 2 || pattern.period);
    const double expected = n >= 2 ? static_cast<double>(n - 1) * *pattern.period : 0.0;
    if (!pattern.phase.accept(offset - expected, geometry.length)) return false;
    const double ux = current_reversed ? -cos_mu : cos_mu;
    const double uy = current_reversed ? -sin_mu : sin_mu;
    if (along(geometry.a, pattern.origin, ux, uy) <
        pattern.last_along - params.offset_max_overlap_m) {
      return false;
    }
    pattern.last_along = along(geometry.b, pattern.origin, ux, uy);
  } else {
    if (!pattern.period) {
      open_second_line(pattern, points, geometry, sin_mu, cos_mu);
    } else if (!open_later_line(pattern, n, offset, geometry.length)) {
      return false;
    }
    // The phase restarts on the new line; m2 keeps what the test above added.
    pattern.phase.mean = 0.0;
    pattern.phase.first = 0.0;
    pattern.phase.weight = pattern.scan_lines[n - 1].length;
    pattern.scan_lines.emplace_back();
    const double ux = reversed ? -cos_mu : cos_mu;
    const double uy = reversed ? -sin_mu : sin_mu;
    pattern.last_along = along(geometry.b, pattern.origin, ux, uy);
  }
  // The offset was measured before the second line moved the origin.
  extend_scan_line(pattern, segment, geometry.length, offset);
  return true;
}

}  // namespace

bool offer_segment(TrackPattern& pattern, std::span<const PlanePoint> points,
                   const TrackSegmentationParams& params, std::size_t segment,
                   const PlaneSegment& geometry) {
  assert(!pattern.scan_lines.empty());
  // Headings are compared on the pattern's axis.
  const FoldedHeading folded = fold_heading(geometry.heading, pattern.heading.mean);
  return pattern.heading.accept(folded.sample, geometry.length) &&
         after_heading(pattern, points, params, segment, geometry, folded.reversed, std::sin(pattern.heading.mean),
                       std::cos(pattern.heading.mean));
}

void open_pattern(TrackDetectionState& state, std::size_t segment, const PlaneSegment& geometry) {
  const TrackSegmentationParams& params = state.params;
  TrackPattern pattern;
  pattern.id = state.next_pattern_id++;
  pattern.heading.min = params.heading_min_deviation_deg * kPi / 180.0;
  pattern.heading.max = params.heading_max_deviation_deg * kPi / 180.0;
  pattern.heading.mean = geometry.heading;
  pattern.heading.first = geometry.heading;
  pattern.heading.weight = geometry.length;
  pattern.phase.min = params.phase_min_deviation_m;
  pattern.phase.max = params.phase_max_deviation_m;
  pattern.phase.weight = geometry.length;
  pattern.scan_lines.emplace_back();
  pattern.origin = geometry.middle;
  pattern.last_along =
      along(geometry.b, geometry.middle, std::cos(geometry.heading), std::sin(geometry.heading));
  extend_scan_line(pattern, segment, geometry.length, 0.0);
  state.patterns.push_back(std::move(pattern));
}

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
