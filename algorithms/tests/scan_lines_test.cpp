/*
 * Feeds small hand-made paths on a metric plane to the scan-line detector and checks how their
 * segments are grouped into patterns, lines and runs. Segment k joins points k and k + 1, so the
 * expected indices follow from how many points were appended before. The broader tests run the
 * whole detection through `detect` and look up the result with `pattern_taking`. Others call the
 * steps underneath directly: the running statistics, the angle shift, the offer of one segment to
 * one pattern, and the order in which patterns are tried.
 */
#include "algorithms/track_segmentation/scan_lines.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

namespace korv {
namespace {

constexpr double kPi = std::numbers::pi;
constexpr double kInf = std::numeric_limits<double>::infinity();

// A pass of `length` metres in 1 m segments from (x, y), east when `east`,
// appended to `points`.
void pass(std::vector<PlanePoint>& points, double x, double y, int length, bool east) {
  // The inclusive bound gives length + 1 points and so `length` segments: a 100 m pass at the
  // start holds segments 0 to 99. Appending another pass makes segment 100 the connector between
  // them, and the second pass starts at segment 101.
  for (int k = 0; k <= length; ++k) points.push_back({east ? x + k : x - k, y});
}

// Takes the points by value and moves them into the state, so a test can go on using its own
// vector. The state is returned because it owns the patterns that the checks point into.
TrackDetectionState detect(std::vector<PlanePoint> points, TrackSegmentationParams params = {}) {
  TrackDetectionState state;
  state.points = std::move(points);
  state.params = params;
  detect_scan_lines(state, {});
  return state;
}

// Finds the pattern with a run that covers `segment`; both ends of a run count as inside. The
// result points into `state.patterns`, so it dies with the state or when the patterns are
// replaced. Null means that no pattern took the segment.
const TrackPattern* pattern_taking(const TrackDetectionState& state, std::size_t segment) {
  for (const TrackPattern& pattern : state.patterns) {
    for (const ScanLine& line : pattern.scan_lines) {
      for (const ScanRun& run : line.runs) {
        if (run.start <= segment && segment <= run.end) return &pattern;
      }
    }
  }
  return nullptr;
}

TEST(ScanLines, OnePassIsOnePatternOfOneLine) {
  std::vector<PlanePoint> points;
  pass(points, 0, 0, 100, true);
  const TrackDetectionState state = detect(points);
  ASSERT_EQ(state.patterns.size(), 1u);
  ASSERT_EQ(state.patterns[0].scan_lines.size(), 1u);
  // A run holds its first segment, its last segment and the metres between: 100 segments of 1 m
  // end at index 99, not 100.
  EXPECT_EQ(state.patterns[0].scan_lines[0].runs, (std::vector<ScanRun>{{0, 99, 100.0}}));
  // The period is the distance between lines, so a single line leaves it unset.
  EXPECT_FALSE(state.patterns[0].period);
}

// Pass 0 flies east along y = 0; the return pass lies `side` metres to the
// right of it (south for positive values). Each pass is joined to the one
// before by a sideways connector, which opens a pattern of its own.
TEST(ScanLines, ReturnPassOpensTheSecondLineWithASignedPeriod) {
  // Both signs run through the same checks, since a detector that measured the plain distance
  // would pass for 20 and fail for -20.
  for (const double side : {20.0, -20.0}) {
    SCOPED_TRACE(side);
    std::vector<PlanePoint> points;
    pass(points, 0, 0, 100, true);
    pass(points, 100, -side, 100, false);
    const TrackDetectionState state = detect(points);
    const TrackPattern* survey = pattern_taking(state, 0);
    ASSERT_NE(survey, nullptr);
    // Segments 101 and 200 are the first and last of the return pass. Segment 100, the connector,
    // is left out on purpose.
    EXPECT_EQ(survey, pattern_taking(state, 101));
    EXPECT_EQ(survey, pattern_taking(state, 200));
    ASSERT_EQ(survey->scan_lines.size(), 2u);
    ASSERT_TRUE(survey->period);
    EXPECT_DOUBLE_EQ(*survey->period, side);
    EXPECT_DOUBLE_EQ(*survey->phase.min, 5.0);
    EXPECT_DOUBLE_EQ(*survey->phase.max, 7.0);
  }
}

TEST(ScanLines, ThirdLineMustSitAtTwoPeriods) {
  std::vector<PlanePoint> points;
  pass(points, 0, 0, 100, true);
  pass(points, 100, -20, 100, false);
  pass(points, 0, -40, 100, true);
  TrackDetectionState state = detect(points);
  const TrackPattern* survey = pattern_taking(state, 0);
  ASSERT_NE(survey, nullptr);
  ASSERT_EQ(survey->scan_lines.size(), 3u);
  // Each of the first two passes adds 101 points, so the third starts at point 202 and its last
  // segment is 301.
  EXPECT_EQ(survey, pattern_taking(state, 202));
  // The line lies at 40 m, two periods: phase 0.
  EXPECT_DOUBLE_EQ(*survey->scan_lines[2].mean_offset, 40.0);
  EXPECT_DOUBLE_EQ(*survey->period, 20.0);
  // The third line fits the 20 m period and tightens the phase bounds: 5 and 7 after two lines,
  // 2.5 and 5 now.
  EXPECT_DOUBLE_EQ(*survey->phase.min, 2.5);
  EXPECT_DOUBLE_EQ(*survey->phase.max, 5.0);

  // At 55 m the pass lies 15 m off the third line's place.
  points.clear();
  pass(points, 0, 0, 100, true);
  pass(points, 100, -20, 100, false);
  pass(points, 0, -55, 100, true);
  state = detect(points);
  // Assigning `state` replaced the patterns, so the earlier pointer is stale and has to be looked
  // up again.
  survey = pattern_taking(state, 0);
  ASSERT_EQ(survey->scan_lines.size(), 2u);
  const TrackPattern* third = pattern_taking(state, 202);
  ASSERT_NE(third, nullptr);
  EXPECT_NE(third, survey);
  EXPECT_EQ(third, pattern_taking(state, 301));
  EXPECT_EQ(third->scan_lines.size(), 1u);
}

// The spread is sqrt(m2 / weight), held between `min` and `max`; with m2 90 and weight 10 it is 3,
// lowered to 2, so samples up to 4 from the mean pass. The mean that would result must also stay
// within the same distance of `first`: mean 1.5 and sample 3.0 at equal weights give 2.25, which
// is refused although the sample itself is just 1.5 away.
TEST(DeviationTracker, AcceptsWithinTwiceTheBoundedSpreadOfMeanAndAnchor) {
  struct Case {
    const char* name;
    double mean, weight, m2;
    double sample, sample_weight;
    bool accepted;
  };
  const Case cases[] = {
      {"spread 0 raised to 1: 1.9 within 2", 0, 10, 0, 1.9, 1, true},
      {"spread 0 raised to 1: 2.1 beyond 2", 0, 10, 0, 2.1, 1, false},
      {"spread 3 lowered to 2: 3.9 within 4", 0, 10, 90, 3.9, 1, true},
      {"spread 3 lowered to 2: 4.1 beyond 4", 0, 10, 90, 4.1, 1, false},
      {"new mean 2.25 lies beyond 2 of the anchor", 1.5, 1, 0, 3.0, 1, false},
      {"new mean 1.75 lies within 2 of the anchor", 1.5, 1, 0, 2.0, 1, true},
      {"no weight yet: anything goes", 0, 0, 0, 1e6, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeviationTracker tracker{
        .min = 1.0, .max = 2.0, .mean = c.mean, .first = 0.0, .weight = c.weight, .m2 = c.m2};
    const DeviationTracker before = tracker;
    EXPECT_EQ(tracker.accept(c.sample, c.sample_weight), c.accepted);
    if (!c.accepted) {
      // A refusal must leave no trace in the tracker, or a run of bad samples could slowly drag
      // the mean towards them.
      EXPECT_EQ(tracker, before);
    }
    if (c.weight == 0) {
      // With no weight there is no mean to compare with, so the sample is taken and becomes the
      // anchor for later ones.
      EXPECT_EQ(tracker.first, c.sample);
    }
  }

  DeviationTracker tracker{.min = 1.0, .max = 2.0, .mean = 0.0, .first = 0.0, .weight = 10.0};
  // Equal weights of 10 at 0 and 1 give the mean 0.5, and m2 grows by 10 * 10 / 20 * 1² = 5.
  ASSERT_TRUE(tracker.accept(1.0, 10.0));
  EXPECT_DOUBLE_EQ(tracker.weight, 20.0);
  EXPECT_DOUBLE_EQ(tracker.mean, 0.5);
  EXPECT_DOUBLE_EQ(tracker.m2, 5.0);
}

TEST(ScanLines, HeadingToleranceIsTwiceTheLowerBound) {
  for (const auto& [degrees, patterns] : {std::pair{3.9, 1u}, std::pair{4.1, 2u}}) {
    SCOPED_TRACE(degrees);
    const double off = degrees * kPi / 180.0;
    const TrackDetectionState state =
        detect({{0, 0}, {100, 0}, {100 + std::cos(off), std::sin(off)}});
    EXPECT_EQ(state.patterns.size(), patterns);
  }
}

TEST(ScanLines, AngleNearShiftsByWholeTurnsAtMost32Times) {
  EXPECT_DOUBLE_EQ(angle_near(7.0, 0.0), 7.0 - 2 * kPi);
  EXPECT_DOUBLE_EQ(angle_near(-7.0, 0.0), -7.0 + 2 * kPi);
  // 32 shifts, not the 159 that would bring it within half a turn.
  EXPECT_NEAR(angle_near(1000.0, 0.0), 1000.0 - 64 * kPi, 1e-9);
  // An angle already within half a turn of the reference comes back unchanged.
  EXPECT_DOUBLE_EQ(angle_near(0.5, 0.0), 0.5);
}

// A segment square to the axis is as near the heading as its reverse: it
// continues the forward line instead of opening a reversed one.
TEST(ScanLines, SegmentSquareToTheAxisCountsAsForward) {
  TrackSegmentationParams wide;
  // Equal bounds pin the spread at 60 degrees, so the tolerance is 120 and a turn of 90 is not
  // refused for its heading. That leaves the choice between forward and reversed as the thing
  // under test.
  wide.heading_min_deviation_deg = 60.0;
  wide.heading_max_deviation_deg = 60.0;
  const TrackDetectionState state = detect({{0, 0}, {10, 0}, {10, 1}}, wide);
  ASSERT_EQ(state.patterns.size(), 1u);
  EXPECT_EQ(state.patterns[0].scan_lines.size(), 1u);
  EXPECT_EQ(state.patterns[0].scan_lines[0].runs, (std::vector<ScanRun>{{0, 1, 11.0}}));
}

// Segment 0 runs 10 m east from the origin; segment 2 is the one offered
// (segment 1 only joins the points).
TEST(ScanLines, RefusedTrialsKeepWhatTheirTrackersLearnt) {
  struct Case {
    const char* name;
    PlanePoint from, to;
    bool taken;
    double heading_weight, phase_weight;
  };
  const double off = 10.0 * kPi / 180.0;
  const Case cases[] = {
      {"starts 1.5 m behind the line's reach", {8.5, 0}, {9.5, 0}, true, 11, 11},
      {"starts 2.5 m behind: overlap refused", {7.5, 0}, {8.5, 0}, false, 11, 11},
      {"5 m aside: phase refused", {11, -5}, {12, -5}, false, 11, 10},
      {"10 degrees off: heading refused",
       {10, 0},
       {10 + std::cos(off), std::sin(off)},
       false,
       10,
       10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TrackDetectionState state;
    state.points = {{0, 0}, {10, 0}, c.from, c.to};
    // The pattern must be opened from segment 0 first; that gives both trackers their weight of 10
    // and the line its reach of 10 m.
    open_pattern(state, 0, *plane_segment(state.points, 0));
    TrackPattern& pattern = state.patterns[0];
    EXPECT_EQ(
        offer_segment(pattern, state.points, state.params, 2, *plane_segment(state.points, 2)),
        c.taken);
    EXPECT_DOUBLE_EQ(pattern.heading.weight, c.heading_weight);
    EXPECT_DOUBLE_EQ(pattern.phase.weight, c.phase_weight);
    // Unlike the tracker weights, the length grows only when the segment is taken.
    EXPECT_DOUBLE_EQ(pattern.total_length, c.taken ? 11.0 : 10.0);
  }
}

// The refused segment is tried on the next pattern in order.
TEST(ScanLines, SegmentRefusedForOverlapGoesOnToTheNextPattern) {
  // A 10 m pass east, the first 3 m of it flown again (too far behind for
  // the first pattern, so they open a second), then a metre from 2.5 m
  // behind the first pass's reach. Non-finite points break the path.
  std::vector<PlanePoint> points;
  pass(points, 0, 0, 10, true);
  // A segment that touches an infinite point is not used, so this cuts the path without leaving a
  // connector that would open a pattern. The point still takes an index: the second pass starts at
  // segment 12 and the last at 17.
  points.push_back({kInf, kInf});
  pass(points, 0, 0, 3, true);
  points.push_back({kInf, kInf});
  pass(points, 7.5, 0, 1, true);
  const TrackDetectionState state = detect(points);
  ASSERT_EQ(state.patterns.size(), 2u);
  const TrackPattern* first = pattern_taking(state, 0);
  const TrackPattern* second = pattern_taking(state, 12);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second, first);
  // The second pattern reaches just 3 m, so a start at 7.5 m lies ahead of it and there is no
  // overlap.
  EXPECT_EQ(pattern_taking(state, 17), second);
  // Each of the four refusals still added its metre to both trackers.
  EXPECT_DOUBLE_EQ(first->heading.weight, 14.0);
  EXPECT_DOUBLE_EQ(first->phase.weight, 14.0);
  EXPECT_DOUBLE_EQ(first->total_length, 10.0);
}

// While neither pattern has three lines, the longer goes first and the line count breaks ties.
// Once one of them has three, the line count decides, then the length, then the higher id.
TEST(ScanLines, PriorityOrder) {
  auto pattern = [](std::size_t lines, double length, std::uint64_t id) {
    TrackPattern p;
    p.scan_lines.resize(lines);
    p.total_length = length;
    p.id = id;
    return p;
  };
  struct Case {
    const char* name;
    TrackPattern first, second;
  };
  const Case cases[] = {
      {"equal length: more lines", pattern(2, 100, 0), pattern(1, 100, 1)},
      {"at most two lines: longer", pattern(1, 200, 0), pattern(2, 100, 1)},
      {"three lines: more lines", pattern(3, 50, 0), pattern(2, 500, 1)},
      {"equal lines: longer", pattern(3, 100, 0), pattern(3, 50, 1)},
      {"equal lines and length: higher id", pattern(3, 100, 7), pattern(3, 100, 6)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(tried_before(c.first, c.second));
    // The swapped call must be false, since a sort needs a strict order.
    EXPECT_FALSE(tried_before(c.second, c.first));
  }
}

// The detector reports 0 at the start, then at a fixed stride, and the total once more at the end.
// The stride is the segment count / 256 rounded down, but at least 1: 1000 segments give 3, so the
// last regular report is 999 and the closing one 1000.
TEST(ScanLines, ProgressReportsAbout256Times) {
  auto reports = [](std::vector<PlanePoint> points) {
    std::vector<std::size_t> heard;
    TrackDetectionState state;
    state.points = std::move(points);
    detect_scan_lines(state, [&](std::size_t count) { heard.push_back(count); });
    return heard;
  };
  auto straight = [](std::size_t count) {
    std::vector<PlanePoint> points;
    for (std::size_t k = 0; k < count; ++k) points.push_back({static_cast<double>(k), 0});
    return points;
  };
  std::vector<std::size_t> ten;
  for (std::size_t k = 0; k <= 10; ++k) ten.push_back(k);
  // With a stride of 1 the count 10 is heard twice, once as a regular report and once as the
  // closing one.
  ten.push_back(10);
  std::vector<std::size_t> thousand{0};
  for (std::size_t k = 3; k <= 999; k += 3) thousand.push_back(k);
  thousand.push_back(1000);
  std::vector<PlanePoint> repeated = straight(11);
  // Makes segment 4 zero metres long; it still counts as progress although it has no direction.
  repeated[5] = repeated[4];

  struct Case {
    const char* name;
    std::vector<PlanePoint> points;
    std::vector<std::size_t> expected;
  };
  const Case cases[] = {
      {"no points", {}, {0, 0}},
      {"one point", straight(1), {0, 0}},
      {"10 segments", straight(11), ten},
      {"1000 segments, every third", straight(1001), thousand},
      {"10 segments, one of zero length", repeated, ten},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(reports(c.points), c.expected);
  }
}

}  // namespace
}  // namespace korv
