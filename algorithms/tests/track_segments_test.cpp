#include "algorithms/track_segmentation/track_segments.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korv {
namespace {

ScanRun run(std::size_t start, std::size_t end) {
  return {start, end, static_cast<double>(end - start + 1)};
}
ScanRun run(std::size_t start, std::size_t end, double length) { return {start, end, length}; }

TrackPattern candidate(std::uint64_t id, const std::vector<std::vector<ScanRun>>& lines) {
  TrackPattern pattern;
  pattern.id = id;
  for (const auto& runs : lines) {
    ScanLine line;
    line.runs = runs;
    for (const ScanRun& r : runs) line.length += r.length;
    pattern.total_length += line.length;
    pattern.scan_lines.push_back(line);
  }
  return pattern;
}

// Kept point k lies k metres east of the first, so a gap from segment a to
// segment b - 1 has a budget of 1.1 (b - a) metres.
TrackDetectionState state_of(std::size_t kept, std::vector<TrackPattern> patterns,
                             std::uint32_t min_lines) {
  TrackDetectionState state;
  for (std::size_t k = 0; k < kept; ++k) state.points.push_back({static_cast<double>(k), 0.0});
  state.params.min_pattern_scan_lines = min_lines;
  state.patterns = std::move(patterns);
  return state;
}

// "pattern/line/segment" per kept point, "-" when unclassified.
std::vector<std::string> labels_of(const KeptPointLabels& result) {
  std::vector<std::string> out;
  for (const TrackLabel& label : result.labels) {
    EXPECT_EQ(label.pattern_id.has_value(), label.scan_line_id.has_value());
    EXPECT_EQ(label.pattern_id.has_value(), label.segment_id.has_value());
    out.push_back(label.pattern_id ? std::to_string(*label.pattern_id) + "/" +
                                         std::to_string(*label.scan_line_id) + "/" +
                                         std::to_string(*label.segment_id)
                                   : "-");
  }
  return out;
}

std::vector<std::string> unclassified(std::size_t count) {
  return std::vector<std::string>(count, "-");
}

TEST(TrackSegments, NothingReportedWithoutACandidateWithEnoughLines) {
  const std::vector<TrackPattern> six_lines = {
      candidate(0, {{run(0, 0)}, {run(1, 1)}, {run(2, 2)}, {run(3, 3)}, {run(4, 4)}, {run(5, 5)}})};
  struct Case {
    const char* name;
    std::vector<TrackPattern> patterns;
  };
  const Case cases[] = {
      {"no candidate", {}},
      {"longest has three lines",
       {candidate(0, {{run(0, 3)}, {run(4, 6)}, {run(7, 9)}}), candidate(1, {{run(10, 10)}})}},
      // A long transit ranked first ends the selection before the survey.
      {"transit before a six-line pattern",
       {candidate(1, {{run(6, 9, 500.0)}}), six_lines.front()}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TrackDetectionState state = state_of(11, c.patterns, 4);
    const KeptPointLabels result = build_track_segments(state, 11);
    EXPECT_EQ(labels_of(result), unclassified(11));
    EXPECT_EQ(result.pattern_count, 0u);
    EXPECT_EQ(result.scan_line_count, 0u);
  }
  TrackDetectionState none = state_of(0, {}, 4);
  EXPECT_TRUE(build_track_segments(none, 0).labels.empty());
  TrackDetectionState one = state_of(1, {}, 4);
  EXPECT_EQ(labels_of(build_track_segments(one, 1)), unclassified(1));
}

TEST(TrackSegments, EqualLengthsKeepTheOrderDetectionLeft) {
  // Enough candidates that a sort that is not stable would mix them up.
  std::vector<TrackPattern> patterns;
  const std::size_t count = 40;
  for (std::size_t k = 0; k < count; ++k) {
    patterns.push_back(candidate(k % 7, {{run(k, k)}}));
  }
  patterns.push_back(candidate(99, {{run(count, count, 0.5)}}));
  TrackDetectionState state = state_of(count + 2, patterns, 1);
  const KeptPointLabels result = build_track_segments(state, count + 2);
  ASSERT_EQ(result.pattern_count, count + 1);
  for (std::size_t k = 0; k <= count; ++k) {
    EXPECT_EQ(result.labels[k].pattern_id, k) << k;
    EXPECT_EQ(result.labels[k].segment_id, k) << k;
  }
}

// S (first) has a gap at segments 3 to 5 that D flew; D also flew 20-21,
// which lies in T's gap. The detour through D's 3-5 is 3.2 m long against
// 3 m straight across.
TEST(TrackSegments, DetourWithinBudgetAbsorbsItsDonorWhoseOtherRunsFillLaterGaps) {
  const TrackPattern s = candidate(0, {{run(0, 2), run(6, 8)}, {run(10, 14)}});
  const TrackPattern t = candidate(1, {{run(15, 19), run(22, 25)}});
  const TrackPattern d = candidate(2, {{run(3, 5, 3.2)}, {run(20, 21)}});
  TrackDetectionState state = state_of(31, {d, t, s}, 1);
  const KeptPointLabels result = build_track_segments(state, 31);

  std::vector<std::string> expected = unclassified(31);
  for (std::size_t k = 0; k <= 2; ++k) expected[k] = "0/0/0";
  for (std::size_t k = 3; k <= 5; ++k) expected[k] = "0/0/1";
  for (std::size_t k = 6; k <= 8; ++k) expected[k] = "0/0/2";
  for (std::size_t k = 10; k <= 14; ++k) expected[k] = "0/1/3";
  for (std::size_t k = 15; k <= 19; ++k) expected[k] = "1/0/4";
  for (std::size_t k = 20; k <= 21; ++k) expected[k] = "1/0/5";
  for (std::size_t k = 22; k <= 25; ++k) expected[k] = "1/0/6";
  EXPECT_EQ(labels_of(result), expected);
  EXPECT_EQ(result.pattern_count, 2u);
  EXPECT_EQ(result.scan_line_count, 3u);

  ASSERT_EQ(state.patterns.size(), 3u);
  const TrackPattern& donor = state.patterns[2];
  EXPECT_EQ(donor.id, 2u);
  EXPECT_TRUE(donor.merged);
  EXPECT_FALSE(donor.selected);
  EXPECT_TRUE(donor.scan_lines.empty());
  // The run outside S's gap went free unclaimed; T claimed it later.
  EXPECT_EQ(state.free_runs, (std::vector<FreeRun>{{true, 3, 5, 3.2}, {true, 20, 21, 2.0}}));
  EXPECT_DOUBLE_EQ(state.patterns[0].scan_lines[0].length, 9.2);
  EXPECT_DOUBLE_EQ(state.patterns[0].total_length, 11.0);
}

TEST(TrackSegments, GapsLeftOpenOrPartlyFilled) {
  struct Case {
    const char* name;
    std::vector<TrackPattern> patterns;
    std::vector<std::string> expected;  // kept points 0 to 10
  };
  const Case cases[] = {
      {"detour of 3.4 m over a budget of 3.3 m",
       {candidate(0, {{run(0, 2), run(6, 8)}, {run(9, 9)}}), candidate(1, {{run(3, 5, 3.4)}})},
       {"0/0/0", "0/0/0", "0/0/0", "-", "-", "-", "0/0/1", "0/0/1", "0/0/1", "0/1/2", "0/1/2"}},
      // Segment 5 was skipped: the walk stops there with D's 3-4 collected;
      // D's 6 goes free and stays unclassified.
      {"walk stopped by a segment nobody took",
       {candidate(0, {{run(0, 2), run(7, 8)}, {run(9, 9)}}),
        candidate(1, {{run(3, 4), run(6, 6)}})},
       {"0/0/0", "0/0/0", "0/0/0", "0/0/1", "0/0/1", "-", "-", "0/0/2", "0/0/2", "0/1/3", "0/1/3"}},
      // S's own line 1 crossed the gap: it counts toward the budget (2 + 1
      // of D) but stays on line 1.
      {"own stretch inside the budget",
       {candidate(0, {{run(0, 2), run(6, 8)}, {run(3, 4)}}), candidate(1, {{run(5, 5)}})},
       {"0/0/0", "0/0/0", "0/0/0", "0/1/3", "0/1/3", "0/0/1", "0/0/2", "0/0/2", "0/0/2", "-", "-"}},
      {"own stretch of 2.5 m puts the walk over the budget",
       {candidate(0, {{run(0, 2), run(6, 8)}, {run(3, 4, 2.5)}}), candidate(1, {{run(5, 5)}})},
       {"0/0/0", "0/0/0", "0/0/0", "0/1/2", "0/1/2", "-", "0/0/1", "0/0/1", "0/0/1", "-", "-"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TrackDetectionState state = state_of(11, c.patterns, 2);
    const KeptPointLabels result = build_track_segments(state, 11);
    EXPECT_EQ(labels_of(result), c.expected);
    EXPECT_EQ(result.pattern_count, 1u);
    EXPECT_EQ(result.scan_line_count, 2u);
  }
}

// Runs out of flight order and a start two candidates share (possible only
// in a state built by hand) show what a gap's walk sees: the runs the line
// had before its walk began. Gap 1-3 takes D's 2-3; the later gap 2-4 of
// the same line does not find that copy on the line, so it meets Q's 2-3
// and absorbs Q as well.
TEST(TrackSegments, LaterGapOfTheSameLineSeesTheLineAsItWas) {
  const TrackPattern s = candidate(0, {{run(0, 0), run(4, 4), run(1, 1), run(5, 5)}});
  const TrackPattern d = candidate(1, {{run(2, 3)}, {run(10, 10)}});
  const TrackPattern q = candidate(2, {{run(2, 3)}, {run(8, 8)}});
  TrackDetectionState state = state_of(12, {s, d, q}, 1);
  const KeptPointLabels result = build_track_segments(state, 12);

  EXPECT_EQ(
      state.patterns[0].scan_lines[0].runs,
      (std::vector<ScanRun>{run(0, 0), run(2, 3), run(4, 4), run(1, 1), run(2, 3), run(5, 5)}));
  EXPECT_TRUE(state.patterns[1].merged);
  EXPECT_TRUE(state.patterns[2].merged);
  EXPECT_EQ(result.pattern_count, 1u);
  std::vector<std::string> expected = unclassified(12);
  expected[0] = "0/0/0";
  expected[1] = "0/0/3";
  expected[2] = expected[3] = "0/0/4";
  expected[4] = "0/0/2";
  expected[5] = "0/0/5";
  EXPECT_EQ(labels_of(result), expected);
}

}  // namespace
}  // namespace korv
