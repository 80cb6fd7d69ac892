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
#include <cstring>
#include <limits>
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
// two cache lines, by the pattern's place in the state's list. The first
// line is the heading tracker, the authority while detection runs (the
// pattern's own copy is written back at the end), with an unset bound held
// as an infinity that no comparison of the test takes, and its tolerance.
// The second is the cross-track bound, as of the pattern's last full offer.
struct alignas(64) TrialRecord {
  double mean;
  double first;
  double weight;
  double m2;
  double min;
  double max;
  double factor;
  double tolerance;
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
  double phase_tolerance;
  double phase_mean;
  double expected;       // the current line's cross-track offset
  double next_expected;  // the next line's, once the period is known
  double origin_x;
  double origin_y;
  // What the priority order reads; it changes only when the pattern takes a segment.
  std::size_t lines;
  double total_length;
  std::uint64_t id;
  // Whether the current line runs against the heading mean.
  bool line_reversed;
  // The heading tracker's factor is a number and its bounds are numbers or
  // unset, as they stay: only then is its test a plain distance check.
  bool ordinary_bounds;

  void load_heading(const DeviationTracker& heading) {
    constexpr double kInfinity = std::numeric_limits<double>::infinity();
    mean = heading.mean;
    first = heading.first;
    weight = heading.weight;
    m2 = heading.m2;
    min = heading.min.value_or(-kInfinity);
    max = heading.max.value_or(kInfinity);
    factor = heading.factor;
    tolerance = spread_tolerance(m2, weight, min, max, factor);
    ordinary_bounds = std::isfinite(factor) && min < kInfinity && max > -kInfinity;
  }

  void store_heading(DeviationTracker& heading) const {
    heading.mean = mean;
    heading.first = first;
    heading.weight = weight;
    heading.m2 = m2;
  }

  void load_bound(const TrackPattern& pattern) {
    const std::size_t n = pattern.scan_lines.size();
    lines = n;
    total_length = pattern.total_length;
    id = pattern.id;
    line_reversed = (n - 1) % 2 == 1;
    const DeviationTracker& phase = pattern.phase;
    axis_mean = pattern.heading.mean;
    axis_sin = std::sin(axis_mean);
    axis_cos = std::cos(axis_mean);
    constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
    // The second line opens without a phase test, and a first sample always passes.
    const bool bounded = phase.weight != 0.0 && (n < 2 || pattern.period);
    phase_tolerance = bounded ? phase.tolerance() : kNaN;
    phase_mean = phase.mean;
    expected = bounded && n >= 2 ? static_cast<double>(n - 1) * *pattern.period : 0.0;
    next_expected = bounded && n >= 2 ? static_cast<double>(n) * *pattern.period : kNaN;
    origin_x = pattern.origin.x;
    origin_y = pattern.origin.y;
  }

  // `line_expected` is expected or next_expected.
  bool bound_refuses(const PlaneSegment& geometry, double line_expected) const {
    const double dx = geometry.middle.x - origin_x;
    const double dy = geometry.middle.y - origin_y;
    const double reach = std::abs(dx) + std::abs(dy);
    if (!(reach < kFar)) return false;
    const double offset = axis_sin * dx - axis_cos * dy;
    const double distance = std::abs(offset - line_expected - phase_mean);
    const double slack = std::abs(mean - axis_mean) * reach +
                         kMargin * (reach + std::abs(line_expected) + std::abs(phase_mean) +
                                    std::abs(phase_tolerance) + 1.0);
    // Anything not a number fails the comparison and leaves the full test.
    return distance > phase_tolerance + slack;
  }

  static constexpr double kMargin = 1e-9;
  // Beyond this the offset itself might overflow.
  static constexpr double kFar = 1e100;
};

static_assert(sizeof(TrialRecord) == 192);

// tried_before, on the records.
bool key_before(const TrialRecord& a, const TrialRecord& b) {
  if (a.lines <= 2 && b.lines <= 2 && a.total_length != b.total_length) {
    return a.total_length > b.total_length;
  }
  if (a.lines != b.lines) return a.lines > b.lines;
  if (a.total_length != b.total_length) return a.total_length > b.total_length;
  return a.id > b.id;
}

// The gates of one block that a segment of folded heading `heading` may
// pass: within the tolerance of the axis, on either side of the fold.
#if defined(__x86_64__)
__attribute__((target_clones("avx2", "default")))
#endif
std::uint64_t open_gates(const float* axis, const float* tolerance, float heading) {
  constexpr float kPiFloat = static_cast<float>(kPi);
  std::uint64_t open = 0;
  for (std::size_t k = 0; k < 64; ++k) {
    const float distance = std::abs(axis[k] - heading);
    const bool near = (distance <= tolerance[k]) | (kPiFloat - distance <= tolerance[k]);
    open |= std::uint64_t{near} << k;
  }
  return open;
}

// Each pattern's heading test as a pre-filter, kept in the order of trial:
// the axis of the heading mean folded into [0, π) and the tolerance, rounded
// outward by far more than the float and angle_near rounding, so a segment
// whose heading lies further from the axis is one the heading test refuses.
// Such a pattern is skipped, which is exact: a trial changes nothing before
// its heading test refuses. The arrays are padded to whole blocks with
// gates that pass nothing.
class HeadingGates {
 public:
  static constexpr std::size_t kBlock = 64;

  void reset(std::span<const TrialRecord> records, std::span<const std::size_t> order) {
    axis_.assign(padded(order.size()), 0.0f);
    tolerance_.assign(axis_.size(), kShut);
    for (std::size_t position = 0; position < order.size(); ++position) {
      set(position, records[order[position]]);
    }
  }

  void push(std::size_t position, const TrialRecord& record) {
    if (position >= axis_.size()) {
      axis_.resize(axis_.size() + kBlock, 0.0f);
      tolerance_.resize(axis_.size(), kShut);
    }
    set(position, record);
  }

  void set(std::size_t position, const TrialRecord& record) {
    const float tolerance = gate_tolerance(record);
    // An open gate needs an axis that is a number: a NaN distance passes nothing.
    axis_[position] = tolerance == kOpen ? 0.0f : folded(record.mean);
    tolerance_[position] = tolerance;
  }

  void rotate(std::size_t first, std::size_t middle, std::size_t last) {
    std::rotate(axis_.begin() + static_cast<std::ptrdiff_t>(first),
                axis_.begin() + static_cast<std::ptrdiff_t>(middle),
                axis_.begin() + static_cast<std::ptrdiff_t>(last));
    std::rotate(tolerance_.begin() + static_cast<std::ptrdiff_t>(first),
                tolerance_.begin() + static_cast<std::ptrdiff_t>(middle),
                tolerance_.begin() + static_cast<std::ptrdiff_t>(last));
  }

  // One bit per gate of the block at `block`, the lowest for its first: set
  // where a segment of folded heading `heading` may pass the pattern's
  // heading test.
  std::uint64_t open_in_block(std::size_t block, float heading) const {
    return open_gates(axis_.data() + block, tolerance_.data() + block, heading);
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
  static constexpr float kShut = -std::numeric_limits<float>::infinity();
  static constexpr float kOpen = std::numeric_limits<float>::infinity();
  static constexpr double kMargin = 1e-5;
  // Within this, angle_near's 32 shifts bring any heading in [0, 2π] to the
  // mean, so the heading test's distance is the distance to the axis.
  static constexpr double kMeanBound = 64.0;

  static std::size_t padded(std::size_t count) { return (count + kBlock - 1) / kBlock * kBlock; }

  // Open where the test is not a plain distance check: NaN comparisons
  // let samples through, and a first sample is always taken. An unset
  // bound is an infinity of its own side, which changes no comparison.
  static float gate_tolerance(const TrialRecord& heading) {
    const bool ordinary = heading.ordinary_bounds && std::abs(heading.mean) <= kMeanBound &&
                          heading.weight > 0.0 && std::isfinite(heading.weight) && std::isfinite(heading.m2);
    if (!ordinary) return kOpen;
    if (!(heading.tolerance < kPi)) return kOpen;
    // Rounding to float loses at most 2.4e-7 here, well inside the margin.
    return static_cast<float>(heading.tolerance + kMargin);
  }

  std::vector<float> axis_;
  std::vector<float> tolerance_;
};

// The rest of a trial once the heading test has passed.
bool after_heading(TrackPattern& pattern, std::span<const PlanePoint> points,
                   const TrackSegmentationParams& params, std::size_t segment,
                   const PlaneSegment& geometry, bool reversed);

// The heading tests of one block's open patterns, one lane each, made on
// copies of their trackers and kept aside until it is known which updates
// stand. The lanes are worked out several at a time where the machine has
// wide vectors; every lane takes the steps test_and_add, spread_tolerance
// and fold_heading take, in their order, so the numbers are the same.
struct HeadingLanes {
  static constexpr std::size_t kLanes = HeadingGates::kBlock;

  alignas(64) double mean[kLanes];
  alignas(64) double first[kLanes];
  alignas(64) double weight[kLanes];
  alignas(64) double m2[kLanes];
  alignas(64) double min[kLanes];
  alignas(64) double max[kLanes];
  alignas(64) double factor[kLanes];
  alignas(64) double tolerance[kLanes];
  // Outcomes: all bits set for true.
  alignas(64) std::int64_t passed[kLanes];
  alignas(64) std::int64_t reversed[kLanes];
  std::size_t count = 0;

  void load(std::size_t lane, const TrialRecord& record) {
    mean[lane] = record.mean;
    first[lane] = record.first;
    weight[lane] = record.weight;
    m2[lane] = record.m2;
    min[lane] = record.min;
    max[lane] = record.max;
    factor[lane] = record.factor;
    tolerance[lane] = record.tolerance;
  }

  void store(std::size_t lane, TrialRecord& record) const {
    record.mean = mean[lane];
    record.first = first[lane];
    record.weight = weight[lane];
    record.m2 = m2[lane];
    record.tolerance = tolerance[lane];
  }

  // One lane the long way, for what the quick steps leave.
  void run_lane(std::size_t lane, double heading, double length) {
    const FoldedHeading folded = fold_heading(heading, mean[lane]);
    reversed[lane] = folded.reversed ? -1 : 0;
    const bool ok = test_and_add(mean[lane], first[lane], weight[lane], m2[lane], tolerance[lane],
                                 folded.sample, length);
    passed[lane] = ok ? -1 : 0;
    if (ok) tolerance[lane] = spread_tolerance(m2[lane], weight[lane], min[lane], max[lane], factor[lane]);
  }
};

template <int Width>
struct LaneTypes {
  typedef double Number __attribute__((vector_size(8 * Width)));
  typedef std::int64_t Mask __attribute__((vector_size(8 * Width)));
};

// The square root and the bits of a mask, for each width: the machine's own
// instructions (a square root is rounded correctly at every width).
template <int Width>
struct LaneOps;

#if defined(__x86_64__)
template <>
struct LaneOps<2> {
  using Number = LaneTypes<2>::Number;
  using Mask = LaneTypes<2>::Mask;
  [[gnu::always_inline]] static Number root(Number v) { return reinterpret_cast<Number>(_mm_sqrt_pd(reinterpret_cast<__m128d>(v))); }
  [[gnu::always_inline]] static unsigned bits(Mask m) {
    return static_cast<unsigned>(_mm_movemask_pd(reinterpret_cast<__m128d>(m)));
  }
};
#else
template <>
struct LaneOps<2> {
  using Number = LaneTypes<2>::Number;
  using Mask = LaneTypes<2>::Mask;
  static Number root(Number v) { return Number{std::sqrt(v[0]), std::sqrt(v[1])}; }
  static unsigned bits(Mask m) { return (m[0] != 0 ? 1u : 0u) | (m[1] != 0 ? 2u : 0u); }
};
#endif

#if defined(__x86_64__)
template <>
struct LaneOps<4> {
  using Number = LaneTypes<4>::Number;
  using Mask = LaneTypes<4>::Mask;
  [[gnu::target("avx2")]] static Number root(Number v) {
    return reinterpret_cast<Number>(_mm256_sqrt_pd(reinterpret_cast<__m256d>(v)));
  }
  [[gnu::target("avx2")]] static unsigned bits(Mask m) {
    return static_cast<unsigned>(_mm256_movemask_pd(reinterpret_cast<__m256d>(m)));
  }
};

template <>
struct LaneOps<8> {
  using Number = LaneTypes<8>::Number;
  using Mask = LaneTypes<8>::Mask;
  [[gnu::target("avx512f,avx512dq,avx512vl")]] static Number root(Number v) {
    // The masked form, all lanes on: the plain one starts from an undefined
    // vector, which GCC 12 takes for an uninitialised read.
    return reinterpret_cast<Number>(_mm512_maskz_sqrt_pd(0xFF, reinterpret_cast<__m512d>(v)));
  }
  [[gnu::target("avx512f,avx512dq,avx512vl")]] static unsigned bits(Mask m) {
    const __m512i lanes = reinterpret_cast<__m512i>(m);
    return static_cast<unsigned>(_mm512_test_epi64_mask(lanes, lanes));
  }
};
#endif

template <class Number>
[[gnu::always_inline]] inline Number load_lanes(const double* from) {
  Number value;
  std::memcpy(&value, from, sizeof value);
  return value;
}

template <class Number>
[[gnu::always_inline]] inline void store_lanes(void* to, Number value) {
  std::memcpy(to, &value, sizeof value);
}

template <class Number, class Mask>
[[gnu::always_inline]] inline Number magnitude(Number value) {
  return reinterpret_cast<Number>(reinterpret_cast<Mask>(value) & std::numeric_limits<std::int64_t>::max());
}

// Width lanes at a time; a lane that the quick fold leaves undecided, or
// whose angle needs more than one turn, goes the long way afterwards.
template <int Width>
[[gnu::always_inline]] inline void run_heading_lanes(HeadingLanes& lanes, double heading, double length) {
  using Number = typename LaneTypes<Width>::Number;
  using Mask = typename LaneTypes<Width>::Mask;
  const auto zero = Number{} * 0.0;
  const Number pi = zero + kPi;
  const Number turn = zero + kTurn;
  std::uint64_t long_way = 0;
  for (std::size_t at = 0; at < lanes.count; at += Width) {
    const Number mu = load_lanes<Number>(lanes.mean + at);
    const Number theta = zero + heading;
    const Number theta_back = zero + (heading - kPi);
    // angle_near_quickly's first step toward the mean, forward and turned round.
    const Number d = theta - mu;
    const Mask d_far = magnitude<Number, Mask>(d) > pi;
    const Number forward = d_far ? (d > 0.0 ? theta - turn : theta + turn) : theta;
    const Number d_back = theta_back - mu;
    const Mask back_far = magnitude<Number, Mask>(d_back) > pi;
    const Number turned = back_far ? (d_back > 0.0 ? theta_back - turn : theta_back + turn) : theta_back;
    const Number near = magnitude<Number, Mask>(forward - mu);
    const Mask quick = (near <= pi) & (magnitude<Number, Mask>(mu) <= 64.0) & (magnitude<Number, Mask>(turned - mu) <= pi);
    const Mask clearly_forward = quick & (near < kPi / 2.0 - 1e-9);
    const Mask clearly_reversed = quick & (near > kPi / 2.0 + 1e-9);
    const Mask decided = clearly_forward | clearly_reversed;
    const Number sample = clearly_reversed ? turned : forward;
    // test_and_add and spread_tolerance.
    const Number first = load_lanes<Number>(lanes.first + at);
    const Number weight = load_lanes<Number>(lanes.weight + at);
    const Number m2 = load_lanes<Number>(lanes.m2 + at);
    const Number limit = load_lanes<Number>(lanes.tolerance + at);
    const Number delta = sample - mu;
    const Number new_weight = weight + length;
    const Number new_mean = mu + delta * length / new_weight;
    const Mask unweighted = weight == 0.0;
    const Mask passed = unweighted | ~((magnitude<Number, Mask>(delta) > limit) | (magnitude<Number, Mask>(new_mean - first) > limit));
    const Number new_m2 = m2 + (sample - new_mean) * delta * length;
    Number spread = magnitude<Number, Mask>(new_m2) / new_weight;
    spread = LaneOps<Width>::root(spread);
    const Number low = load_lanes<Number>(lanes.min + at);
    const Number high = load_lanes<Number>(lanes.max + at);
    spread = low > spread ? low : spread;
    spread = high < spread ? high : spread;
    const Number tolerance = spread * load_lanes<Number>(lanes.factor + at);
    const Mask take = passed & decided;
    store_lanes<Number>(lanes.mean + at, take ? new_mean : mu);
    store_lanes<Number>(lanes.first + at, take & unweighted ? sample : first);
    store_lanes<Number>(lanes.weight + at, take ? new_weight : weight);
    store_lanes<Number>(lanes.m2 + at, take ? new_m2 : m2);
    store_lanes<Number>(lanes.tolerance + at, take ? tolerance : limit);
    store_lanes<Mask>(lanes.passed + at, passed);
    store_lanes<Mask>(lanes.reversed + at, clearly_reversed);
    const unsigned undecided = ~LaneOps<Width>::bits(decided) & ((1u << Width) - 1u);
    long_way |= std::uint64_t{undecided} << at;
  }
  for (; long_way != 0; long_way &= long_way - 1) {
    const auto lane = static_cast<std::size_t>(std::countr_zero(long_way));
    if (lane < lanes.count) lanes.run_lane(lane, heading, length);
  }
}

#if defined(__x86_64__)
[[gnu::target("avx512f,avx512dq,avx512vl")]] void run_heading_lanes_wide(HeadingLanes& lanes, double heading, double length) {
  run_heading_lanes<8>(lanes, heading, length);
}
[[gnu::target("avx2")]] void run_heading_lanes_avx2(HeadingLanes& lanes, double heading, double length) {
  run_heading_lanes<4>(lanes, heading, length);
}
#endif
void run_heading_lanes_plain(HeadingLanes& lanes, double heading, double length) {
  run_heading_lanes<2>(lanes, heading, length);
}

using HeadingLaneRunner = void (*)(HeadingLanes&, double, double);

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
  if ((pinned == 0 || pinned == 8) && machine_has(8)) return run_heading_lanes_wide;
  if ((pinned == 0 || pinned >= 4) && machine_has(4)) return run_heading_lanes_avx2;
#endif
  return run_heading_lanes_plain;
}

// Detection over the state's patterns, with each pattern's trial numbers
// and priority kept apart from the pattern, where the trials read them in
// few cache lines. A refusal moves only tracker statistics, which the
// priority does not read, so between two segments only the pattern that
// took the last one (or the one it opened) can be out of place: the order
// is sorted in full once, then that one pattern is moved into place before
// each segment. The patterns stay where they are and their positions are
// ordered; the list takes the order at the end.
class Detection {
 public:
  explicit Detection(TrackDetectionState& state) : state_(state) {
    const std::size_t count = state.patterns.size();
    order_.resize(count);
    std::iota(order_.begin(), order_.end(), std::size_t{0});
    records_.resize(count);
    for (std::size_t index = 0; index < count; ++index) load(index);
    gates_.reset(records_, order_);
  }

  void add(std::size_t segment, const PlaneSegment& geometry) {
    if (++since_laid_out_ == kLayOutEvery) lay_out();
    if (order_.size() >= 2) {
      if (!ordered_) {
        std::stable_sort(order_.begin(), order_.end(),
                         [&](std::size_t a, std::size_t b) { return key_before(records_[a], records_[b]); });
        gates_.reset(records_, order_);
        ordered_ = true;
      } else if (changed_) {
        reposition(*changed_);
      }
    }
    changed_ = offer(segment, geometry);
    if (!changed_) {
      open_pattern(state_, segment, geometry);
      const std::size_t index = state_.patterns.size() - 1;
      records_.emplace_back();
      load(index);
      changed_ = order_.size();
      order_.push_back(index);
      gates_.push(*changed_, records_[index]);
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

  // Puts the patterns and their records in the order of trial, so that a
  // walk down the order reads the records nearly in turn. Which place holds
  // which pattern is seen nowhere but here.
  void lay_out() {
    since_laid_out_ = 0;
    // Both lists go back and forth between two buffers that keep their room.
    spare_patterns_.clear();
    spare_records_.clear();
    for (std::size_t& index : order_) {
      spare_patterns_.push_back(std::move(state_.patterns[index]));
      spare_records_.push_back(records_[index]);
      index = spare_patterns_.size() - 1;
    }
    std::swap(state_.patterns, spare_patterns_);
    std::swap(records_, spare_records_);
  }

  // Offers the segment to the patterns in order, skipping those whose gate
  // refuses it; the position in the order of the one that takes it.
  std::optional<std::size_t> offer(std::size_t segment, const PlaneSegment& geometry) {
    const float heading = HeadingGates::folded(geometry.heading);
    // The open patterns of the next block are found, and their records
    // fetched, while those of this block are tried.
    if (order_.empty()) return std::nullopt;
    std::array<OpenList, 2> lists;
    find_open(0, heading, lists[0]);
    for (std::size_t block = 0, turn = 0; block < order_.size(); block += HeadingGates::kBlock, turn ^= 1) {
      const OpenList& current = lists[turn];
      OpenList& next = lists[turn ^ 1];
      next.count = 0;
      if (block + HeadingGates::kBlock < order_.size()) find_open(block + HeadingGates::kBlock, heading, next);
      // The heading tests of the block do not depend on one another, so they
      // are made side by side; a test's update stands only if no pattern
      // before it takes the segment.
      lanes_.count = current.count;
      for (std::size_t k = 0; k < current.count; ++k) lanes_.load(k, records_[order_[current.at[k]]]);
      run_lanes_(lanes_, geometry.heading, geometry.length);
      for (std::size_t k = 0; k < current.count; ++k) {
        if (lanes_.passed[k] == 0) continue;
        const std::size_t position = current.at[k];
        if (trial(order_[position], position, segment, geometry, k)) return position;
      }
    }
    return std::nullopt;
  }

  struct OpenList {
    std::array<std::size_t, HeadingGates::kBlock> at;
    std::size_t count = 0;
  };

  void find_open(std::size_t block, float heading, OpenList& list) const {
    for (std::uint64_t open = gates_.open_in_block(block, heading); open != 0; open &= open - 1) {
      const std::size_t position = block + static_cast<std::size_t>(std::countr_zero(open));
      list.at[list.count++] = position;
      const char* record = reinterpret_cast<const char*>(&records_[order_[position]]);
      __builtin_prefetch(record);
      __builtin_prefetch(record + 64);
      __builtin_prefetch(record + 128);
    }
  }

  // offer_segment on the pattern at `index`, tried at `position`, once its
  // heading test has passed.
  bool trial(std::size_t index, std::size_t position, std::size_t segment, const PlaneSegment& geometry,
             std::size_t lane) {
    TrialRecord& record = records_[index];
    lanes_.store(lane, record);
    const bool reversed = lanes_.reversed[lane] != 0;
    bool taken = false;
    const bool opens_line = reversed != record.line_reversed;
    if (!record.bound_refuses(geometry, opens_line ? record.next_expected : record.expected)) {
      TrackPattern& pattern = state_.patterns[index];
      record.store_heading(pattern.heading);
      taken = after_heading(pattern, state_.points, state_.params, segment, geometry, reversed);
      // Only a full offer moves the phase tracker, and only a taken one the priority.
      record.load_bound(pattern);
    }
    // The heading tracker has moved, whether or not the pattern took the segment.
    gates_.set(position, record);
    return taken;
  }

  // Moves the pattern at `position` of an otherwise ordered list to its
  // place, and its gate with it.
  void reposition(std::size_t position) {
    const auto begin = order_.begin();
    const auto moving = begin + static_cast<std::ptrdiff_t>(position);
    const TrialRecord& key = records_[*moving];
    const auto ahead = [&](std::size_t other) { return key_before(records_[other], key); };
    if (position > 0 && key_before(key, records_[*(moving - 1)])) {
      const auto place = std::partition_point(begin, moving, ahead);
      std::rotate(place, moving, moving + 1);
      gates_.rotate(static_cast<std::size_t>(place - begin), position, position + 1);
    } else if (position + 1 < order_.size() && key_before(records_[*(moving + 1)], key)) {
      const auto place = std::partition_point(moving + 1, order_.end(), ahead);
      std::rotate(moving, moving + 1, place);
      gates_.rotate(position, position + 1, static_cast<std::size_t>(place - begin));
    }
  }

  TrackDetectionState& state_;
  std::vector<std::size_t> order_;
  std::vector<TrialRecord> records_;
  HeadingGates gates_;
  HeadingLanes lanes_{};
  const HeadingLaneRunner run_lanes_ = heading_lane_runner();
  static constexpr std::size_t kLayOutEvery = 8192;
  std::size_t since_laid_out_ = 0;
  std::vector<TrackPattern> spare_patterns_;
  std::vector<TrialRecord> spare_records_;
  bool ordered_ = false;
  std::optional<std::size_t> changed_;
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
                   const PlaneSegment& geometry, bool reversed) {
  const double sin_mu = std::sin(pattern.heading.mean);
  const double cos_mu = std::cos(pattern.heading.mean);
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
         after_heading(pattern, points, params, segment, geometry, folded.reversed);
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

void detect_scan_lines(TrackDetectionState& state, const ScanProgress& progress) {
  const std::size_t segments = state.points.size() < 2 ? 0 : state.points.size() - 1;
  const std::size_t step = std::max<std::size_t>(1, segments / 256);
  report(progress, 0);
  Detection detection(state);
  for (std::size_t segment = 0; segment < segments; ++segment) {
    if (const auto geometry = plane_segment(state.points, segment)) detection.add(segment, *geometry);
    if ((segment + 1) % step == 0) report(progress, segment + 1);
  }
  detection.finish();
  report(progress, segments);
}

}  // namespace korv
