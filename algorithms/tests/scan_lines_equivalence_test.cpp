// Detection against its plain form (every pattern offered every segment, in
// priority order) over seeded surveys built to catch a pattern skipped that
// would have taken a segment, or whose trackers a refusal would have moved:
// headings on both sides of 0, π and 2π, lines flown exactly along an axis,
// legs at the very edge of the heading tolerance, many short noisy
// segments, turning flights whose heading mean drifts past many turns,
// zero-length and huge-coordinate segments, tolerances that are inverted,
// zero, negative, not a number, infinite or past a quarter turn, and
// patterns whose trackers hold numbers detection never makes itself.
// The whole state is compared bit for bit, before and after selection.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "algorithms/tests/detection_bits.hpp"
#include "algorithms/tests/track_segmentation_reference.hpp"
#include "algorithms/track_segmentation/scan_lines.hpp"
#include "algorithms/track_segmentation/track_segments.hpp"

namespace korv {
namespace {

using testing::BitRecord;

constexpr double kPi = std::numbers::pi;
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

class Survey {
 public:
  explicit Survey(std::uint64_t seed) : random_(seed) {}

  double uniform(double low, double high) {
    return std::uniform_real_distribution<double>(low, high)(random_);
  }
  int integer(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }
  bool chance(double p) { return uniform(0.0, 1.0) < p; }
  template <class T, std::size_t N>
  T pick(const T (&values)[N]) {
    return values[static_cast<std::size_t>(integer(0, static_cast<int>(N) - 1))];
  }

  // A heading near the turns where folding and wrapping can go wrong, or
  // anywhere.
  double awkward_heading() {
    const double near[] = {0.0, kPi / 2, kPi, 3 * kPi / 2, 2 * kPi};
    const double off[] = {0.0, 1e-15, -1e-15, 1e-12, -1e-12, 1e-7, -1e-7, 0.03, -0.03};
    return chance(0.7) ? pick(near) + pick(off) : uniform(0.0, 2 * kPi);
  }

  // Moves `length` metres at `heading` in steps of `step`, each point off
  // by up to `noise`. Headings on an axis step exactly along it.
  void leg(double heading, double length, double step, double noise) {
    double ux = std::cos(heading);
    double uy = std::sin(heading);
    for (const double axis : {0.0, kPi / 2, kPi, 3 * kPi / 2, 2 * kPi}) {
      if (heading == axis) {
        ux = std::round(ux);
        uy = std::round(uy);
      }
    }
    const int steps = std::max(1, static_cast<int>(length / step));
    for (int k = 0; k < steps; ++k) {
      x_ += ux * step;
      y_ += uy * step;
      const double nx = noise > 0 ? uniform(-noise, noise) : 0.0;
      const double ny = noise > 0 ? uniform(-noise, noise) : 0.0;
      points.push_back({x_ + nx, y_ + ny});
    }
  }

  // Lines flown back and forth along `heading`, `spacing` metres apart.
  void lawnmower(double heading, int lines, double length, double spacing, double step,
                 double noise) {
    for (int line = 0; line < lines; ++line) {
      leg(line % 2 == 0 ? heading : heading + kPi, length, step, noise);
      if (line + 1 < lines) leg(heading + kPi / 2, spacing, step, noise);
    }
  }

  // One clean line, then short legs whose headings sit a hair inside and
  // outside its heading tolerance of `tolerance` radians.
  void edge_legs(double heading, double tolerance) {
    leg(heading, 60.0, 1.0, 0.0);
    const double hairs[] = {-1e-6, -1e-9, -1e-12, 0.0, 1e-12, 1e-9, 1e-6};
    for (int k = 0; k < 24; ++k) {
      const double side = chance(0.5) ? 1.0 : -1.0;
      const double back = chance(0.5) ? kPi : 0.0;
      leg(heading + back + side * tolerance * (1.0 + pick(hairs)), uniform(1.0, 4.0), 1.0, 0.0);
    }
  }

  // A flight turning all the time: a pattern with a wide tolerance follows
  // its heading mean round and round.
  void circles(double radius, double turns, double step) {
    const int steps = static_cast<int>(turns * 2 * kPi * radius / step);
    const double start = uniform(0.0, 2 * kPi);
    for (int k = 0; k < steps; ++k) {
      const double angle = start + k * step / radius;
      points.push_back({x_ + radius * std::cos(angle), y_ + radius * std::sin(angle)});
    }
  }

  void random_walk(int steps, double step, double turn) {
    double heading = awkward_heading();
    for (int k = 0; k < steps; ++k) {
      heading += uniform(-turn, turn);
      leg(heading, step, step, 0.0);
    }
  }

  void jump_to(double x, double y) {
    x_ = x;
    y_ = y;
  }

  std::vector<PlanePoint> points;

 private:
  std::mt19937_64 random_;
  double x_ = 0.0;
  double y_ = 0.0;
};

TrackSegmentationParams awkward_params(Survey& survey) {
  struct Bounds {
    double min;
    double max;
  };
  const Bounds headings[] = {
      {2.0, 4.0},     {2.0, 4.0},   {2.0, 4.0},   {0.5, 1.0},   {6.0, 1.0},     {0.0, 0.0},
      {2.0, 0.0},     {-2.0, -1.0}, {1.0, -1.0},  {kNaN, 4.0},  {2.0, kNaN},    {kNaN, kNaN},
      {kInf, 4.0},    {2.0, kInf},  {-kInf, 4.0}, {2.0, -kInf}, {90.0, 120.0},  {45.0, 50.0},
      {100.0, 400.0}, {1e-9, 1e-9}, {kInf, kInf}, {kInf, kNaN}, {-kInf, -kInf}, {2.0, 1e300}};
  const Bounds phases[] = {{1.0, 2.0},  {1.0, 2.0},  {3.0, 0.5},   {0.0, 0.0},
                           {kNaN, 2.0}, {1.0, kInf}, {-1.0, -1.0}, {1e6, 1e6}};
  TrackSegmentationParams params;
  const Bounds heading = survey.pick(headings);
  params.heading_min_deviation_deg = heading.min;
  params.heading_max_deviation_deg = heading.max;
  const Bounds phase = survey.pick(phases);
  params.phase_min_deviation_m = phase.min;
  params.phase_max_deviation_m = phase.max;
  const double overlaps[] = {2.0, 2.0, 0.0, -5.0, 50.0, kNaN, kInf};
  params.offset_max_overlap_m = survey.pick(overlaps);
  const double fills[] = {1.1, 1.0, 3.0, kNaN};
  params.scan_line_gap_fill_tolerance = survey.pick(fills);
  params.min_pattern_scan_lines = static_cast<std::uint32_t>(survey.integer(0, 5));
  return params;
}

// Patterns already in the list with trackers detection never makes itself:
// means far past a turn or not numbers, empty or infinite weights, spreads
// and factors that are not numbers. Where a comparison meets a NaN the
// trackers let a sample through, so no pattern of these may be skipped on
// a guess.
void add_odd_patterns(TrackDetectionState& state, Survey& survey) {
  const double means[] = {1e3, -1e3, 300.0, 64.5, kNaN, kInf, -kInf};
  const double weights[] = {0.0, kInf, kNaN, 1e-300};
  const double spreads[] = {kNaN, kInf, -1.0};
  const double factors[] = {kNaN, 0.0, -1.0, kInf};
  const double bounds[] = {kNaN, kInf, -kInf};
  for (int k = survey.integer(1, 4); k > 0; --k) {
    const std::size_t segment =
        static_cast<std::size_t>(survey.integer(0, static_cast<int>(state.points.size()) - 2));
    const auto geometry = plane_segment(state.points, segment);
    if (!geometry) continue;
    open_pattern(state, segment, *geometry);
    DeviationTracker& tracker =
        survey.chance(0.7) ? state.patterns.back().heading : state.patterns.back().phase;
    switch (survey.integer(0, 4)) {
      case 0:
        tracker.mean = survey.pick(means);
        break;
      case 1:
        tracker.weight = survey.pick(weights);
        break;
      case 2:
        tracker.m2 = survey.pick(spreads);
        break;
      case 3:
        tracker.factor = survey.pick(factors);
        break;
      default:
        (survey.chance(0.5) ? tracker.min : tracker.max) = survey.pick(bounds);
        break;
    }
  }
}

TrackDetectionState awkward_survey(std::uint64_t seed) {
  Survey survey(seed);
  TrackDetectionState state;
  state.params = awkward_params(survey);
  const std::size_t wanted = static_cast<std::size_t>(survey.integer(50, 1200));
  while (survey.points.size() < wanted) {
    switch (survey.integer(0, 5)) {
      case 0:
      case 1: {
        const double noises[] = {0.0, 0.0, 0.01, 0.1, 0.3, 1.0};
        survey.lawnmower(survey.awkward_heading(), survey.integer(1, 8), survey.uniform(10, 150),
                         survey.uniform(2, 30), survey.uniform(0.4, 2.0), survey.pick(noises));
        break;
      }
      case 2:
        survey.edge_legs(survey.awkward_heading(),
                         2.0 * state.params.heading_min_deviation_deg * kPi / 180.0);
        break;
      case 3:
        survey.random_walk(survey.integer(20, 300), survey.uniform(0.3, 1.5),
                           survey.uniform(0.1, 2));
        break;
      case 4:
        survey.circles(survey.uniform(5, 60), survey.uniform(0.5, 6), survey.uniform(0.5, 2));
        break;
      default: {
        const double far[] = {0.0, 1e7, -1e9, 1e15, 1e150, 1e300, kInf, kNaN};
        survey.jump_to(survey.pick(far), survey.pick(far));
        survey.leg(survey.awkward_heading(), survey.uniform(2, 40), 1.0, 0.0);
        survey.jump_to(survey.uniform(-100, 100), survey.uniform(-100, 100));
        break;
      }
    }
    // Rows repeated: segments of zero length.
    for (int k = survey.integer(0, 2); k > 0 && !survey.points.empty(); --k) {
      survey.points.push_back(survey.points.back());
    }
  }
  state.points = std::move(survey.points);
  if (survey.chance(0.3)) add_odd_patterns(state, survey);
  return state;
}

std::vector<std::uint64_t> bits(const TrackDetectionState& state) {
  BitRecord record;
  add(record, state);
  return record.values();
}

std::vector<std::uint64_t> bits(const KeptPointLabels& labels) {
  BitRecord record;
  add(record, labels.labels);
  record.add(labels.pattern_count);
  record.add(labels.scan_line_count);
  return record.values();
}

// Where the two records first differ, for the failure message.
std::string first_difference(const std::vector<std::uint64_t>& a,
                             const std::vector<std::uint64_t>& b) {
  std::size_t at = 0;
  while (at < a.size() && at < b.size() && a[at] == b[at]) ++at;
  return "values " + std::to_string(a.size()) + " and " + std::to_string(b.size()) +
         ", first difference at " + std::to_string(at);
}

class ScanLinesEquivalence : public ::testing::TestWithParam<int> {};

// 400 surveys in four shares, so they run side by side.
TEST_P(ScanLinesEquivalence, DetectionEqualsThePlainLoopBitForBit) {
  std::size_t patterns = 0;
  std::size_t lines = 0;
  for (int k = 0; k < 100; ++k) {
    const auto seed = static_cast<std::uint64_t>(GetParam() * 100 + k + 1);
    SCOPED_TRACE(seed);
    TrackDetectionState fast = awkward_survey(seed);
    TrackDetectionState plain = fast;
    reference::detect_scan_lines(plain);
    // Every width of the heading tests that this machine has, the widest last.
    for (const int width : {2, 4, 8, 0}) {
      if (!heading_lanes_supported(width)) continue;
      SCOPED_TRACE(width);
      TrackDetectionState at_width = fast;
      pin_heading_lanes(width);
      detect_scan_lines(at_width, {});
      pin_heading_lanes(0);
      ASSERT_EQ(bits(at_width), bits(plain)) << first_difference(bits(at_width), bits(plain));
      if (width == 0) fast = std::move(at_width);
    }

    const std::size_t kept = fast.points.size();
    const KeptPointLabels fast_labels = build_track_segments(fast, kept);
    const KeptPointLabels plain_labels = reference::build_track_segments(plain, kept);
    ASSERT_EQ(bits(fast), bits(plain)) << first_difference(bits(fast), bits(plain));
    ASSERT_EQ(bits(fast_labels), bits(plain_labels));
    patterns += fast.patterns.size();
    for (const TrackPattern& pattern : fast.patterns) lines += pattern.scan_lines.size();
  }
  // The surveys must grow real patterns, not only single segments.
  EXPECT_GT(lines, patterns + 100);
}

INSTANTIATE_TEST_SUITE_P(Surveys, ScanLinesEquivalence, ::testing::Range(0, 4));

}  // namespace
}  // namespace korv
