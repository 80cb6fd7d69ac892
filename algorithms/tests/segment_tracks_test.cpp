/*
 * Runs whole flights, given as latitude and longitude, through track segmentation and checks the
 * label that comes back for each input row. The input is projected to a metric plane, thinned to
 * kept points, split into scan lines, and the labels are then spread back over the dropped rows.
 * Projection and thinning are also tested alone, since the expected indices of the later tests
 * rest on them. Simulated flights carry a mark per point that says which leg it belongs to, and
 * `expect_survey_labels` compares the labels with those marks.
 */
#include "algorithms/track_segmentation/segment_tracks.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

#include "testsupport/flight.hpp"

namespace korv {
namespace {

using testing::Flight;
using testing::FlightMark;
using testing::LegKind;

// Holds for latitude as it stands; for longitude it must be divided by the cosine of the latitude,
// as `eastward` does.
constexpr double kDegreesPerMetre = 8.98311174991017e-6;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A label has all three ids or none, and the outcome's count must agree with the labels
// themselves.
void expect_whole_labels(const TrackSegmentationOutcome& outcome) {
  std::uint32_t absent = 0;
  for (const TrackLabel& label : outcome.labels) {
    EXPECT_EQ(label.pattern_id.has_value(), label.scan_line_id.has_value());
    EXPECT_EQ(label.pattern_id.has_value(), label.segment_id.has_value());
    if (!label.pattern_id) ++absent;
  }
  EXPECT_EQ(outcome.unclassified_count, absent);
}

// Points `metres` apart along a parallel at `lat`, eastward.
std::vector<SensorPointRecord> eastward(std::size_t count, double metres, double lat = 51.0) {
  std::vector<SensorPointRecord> points;
  const double cos_lat = std::cos(lat * std::numbers::pi / 180.0);
  for (std::size_t k = 0; k < count; ++k) {
    SensorPointRecord point;
    point.lat = lat;
    // A degree of longitude gets shorter away from the equator, so the same distance needs more
    // degrees: at 51 degrees north, 1 m takes about 1.43e-5.
    point.lon = 7.0 + static_cast<double>(k) * metres * kDegreesPerMetre / cos_lat;
    points.push_back(point);
  }
  return points;
}

// The result holds indices into the input, in ascending order. The first and the final point are
// kept even when the final one lies closer than the step. A step that is zero, negative or NaN
// turns thinning off, so repeated points stay as well. In the case measured from the last kept
// point, 1.8 is dropped because it is 0.6 from 1.2, and 2.4 is kept because it is 1.2 from it.
TEST(Decimation, KeepsPointsAtLeastTheStepApart) {
  const std::vector<PlanePoint> repeated = {{0, 0}, {0, 0}, {0.2, 0}, {0.2, 0}, {5, 0}};
  struct Case {
    const char* name;
    std::vector<PlanePoint> plane;
    double step;
    std::vector<std::size_t> kept;
  };
  const Case cases[] = {
      {"step 0 keeps every point", repeated, 0.0, {0, 1, 2, 3, 4}},
      {"negative step keeps every point", repeated, -1.0, {0, 1, 2, 3, 4}},
      {"NaN step keeps every point", repeated, kNaN, {0, 1, 2, 3, 4}},
      {"all within the step of the first: first and final",
       {{0, 0}, {0.1, 0}, {0.2, 0.1}, {0.3, 0}},
       1.0,
       {0, 3}},
      {"exactly the step keeps (3-4-5)",
       {{0, 0}, {3, 4}, {3.1, 4.1}, {6, 8}, {6.1, 8.1}},
       5.0,
       {0, 1, 3, 4}},
      {"measured from the last kept point",
       {{0, 0}, {0.6, 0}, {1.2, 0}, {1.8, 0}, {2.4, 0}, {2.5, 0}},
       1.0,
       {0, 2, 4, 5}},
      {"one point", {{1, 1}}, 1.0, {0}},
      {"no points", {}, 1.0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decimate(c.plane, c.step), c.kept);
  }
}

// Points 0.75 m apart east-west at 60° north lie 1.5 m apart in degrees of
// longitude scaled like latitude; the plane scales them back by cos 60°.
TEST(Decimation, PlaneScalesLongitudeByTheMeanLatitude) {
  const auto points = eastward(9, 0.75, 60.0);
  const std::vector<PlanePoint> plane = project_to_plane(points);
  EXPECT_NEAR(plane[1].x - plane[0].x, 0.75, 1e-9);
  // At 0.75 m spacing every second point is 1.5 m from the last kept one. Without the cosine the
  // neighbours would seem 1.5 m apart and all nine would be kept.
  EXPECT_EQ(decimate(plane, 1.0), (std::vector<std::size_t>{0, 2, 4, 6, 8}));
}

TEST(SegmentTracks, ZeroLengthSegmentLeavesItsStartUnclassified) {
  auto points = eastward(11, 1.0);
  points.insert(points.begin() + 6, points[5]);  // kept points 5 and 6 coincide
  TrackSegmentationParams params;
  // Any positive step would drop the repeated point, and with it the zero-length segment under
  // test.
  params.decimation_step_m = 0.0;
  // A single pass has one scan line, so the minimum must come down to 1 for its pattern to count.
  params.min_pattern_scan_lines = 1;
  const TrackSegmentationOutcome outcome = segment_tracks(points, params);
  expect_whole_labels(outcome);
  EXPECT_EQ(outcome.pattern_count, 1u);
  EXPECT_EQ(outcome.unclassified_count, 1u);
  // A point takes the label of the segment that starts at it. Segment 5 joins the two equal points
  // and has no direction, so point 5 gets nothing.
  EXPECT_FALSE(outcome.labels[5].pattern_id);
  EXPECT_EQ(outcome.labels[4].segment_id, 0u);
  // The gap splits the scan line into two runs, and `segment_id` counts those runs, not the steps
  // between points.
  EXPECT_EQ(outcome.labels[6].segment_id, 1u);
  // No segment starts at the final point, so it borrows the label of the one before.
  EXPECT_EQ(outcome.labels[11], outcome.labels[10]);
}

TEST(SegmentTracks, FewerThanTwoPoints) {
  const TrackSegmentationOutcome none = segment_tracks(std::span<const SensorPointRecord>{}, {});
  EXPECT_TRUE(none.labels.empty());
  EXPECT_EQ(none.pattern_count, 0u);
  EXPECT_EQ(none.scan_line_count, 0u);
  EXPECT_EQ(none.unclassified_count, 0u);

  const auto one_point = eastward(1, 1.0);
  const TrackSegmentationOutcome one = segment_tracks(one_point, {});
  // One point makes no segment, yet it still gets a label, an empty one, and counts as
  // unclassified.
  EXPECT_EQ(one.labels, std::vector<TrackLabel>(1));
  EXPECT_EQ(one.pattern_count, 0u);
  EXPECT_EQ(one.scan_line_count, 0u);
  EXPECT_EQ(one.unclassified_count, 1u);
}

// 6 lines of 300 m, 30 m apart, heading 30°, half-circle turns, then a 200 m
// transit at right angles; 10 Hz at 5 m/s with 1 cm of noise.
Flight lawnmower_flight() {
  Flight flight({.speed_ms = 5.0, .rate_hz = 10.0, .jitter_m = 0.01, .seed = 11});
  flight.start_at(0, 0, 30.0)
      .lawnmower({.lines = 6, .line_length_m = 300.0, .spacing_m = 30.0})
      .corner(90.0)
      .transit(200.0);
  return flight;
}

// Leaves a margin of 5 m at both ends of a leg, where a point may fall to either the line or the
// turn.
bool away_from_ends(const FlightMark& mark) {
  return mark.from_start_m > 5.0 && mark.to_end_m > 5.0;
}

// Every line point away from the line's ends is on its line; the transit and
// the turns away from the lines are unclassified. `line_id` maps the leg
// number to the expected id; points in `skip` are left out.
void expect_survey_labels(const TrackSegmentationOutcome& outcome,
                          const std::vector<FlightMark>& marks, std::size_t lines, bool reversed,
                          const std::vector<std::size_t>& skip = {}) {
  // This assertion leaves just this helper, not the calling test; it keeps the loop from reading
  // past the labels.
  ASSERT_EQ(outcome.labels.size(), marks.size());
  std::size_t line_points = 0;
  for (std::size_t i = 0; i < marks.size(); ++i) {
    if (std::find(skip.begin(), skip.end(), i) != skip.end()) continue;
    const FlightMark& mark = marks[i];
    const TrackLabel& label = outcome.labels[i];
    if (mark.kind == LegKind::Line && away_from_ends(mark)) {
      ++line_points;
      const std::uint32_t id =
          static_cast<std::uint32_t>(reversed ? lines - 1 - mark.leg : mark.leg);
      EXPECT_EQ(label.pattern_id, 0u) << i;
      EXPECT_EQ(label.scan_line_id, id) << i;
    } else if (mark.kind == LegKind::Transit ||
               (mark.kind == LegKind::Turn && away_from_ends(mark))) {
      EXPECT_FALSE(label.pattern_id) << i;
    }
  }
  // Guards against a loop that checked nothing. Six lines with 290 m each inside the margins, at
  // 0.5 m spacing, give about 3480 points.
  EXPECT_GT(line_points, 3000u);
}

TEST(SegmentTracks, LawnmowerLinesInFlightOrder) {
  const Flight flight = lawnmower_flight();
  const TrackSegmentationOutcome outcome = segment_tracks(flight.points(), {});
  // The transit and the turns are left out of this count, so the survey is the one pattern.
  EXPECT_EQ(outcome.pattern_count, 1u);
  EXPECT_EQ(outcome.scan_line_count, 6u);
  expect_whole_labels(outcome);
  expect_survey_labels(outcome, flight.marks(), 6, false);
}

// Each pass run side by side answers what one call at its step answers, and
// its count is the outcome's; only the first pass hears the progress.
TEST(SegmentTracks, PassesSideBySideMatchOneCallPerStep) {
  Flight noisy({.speed_ms = 4.0, .rate_hz = 10.0, .jitter_m = 0.4, .seed = 5});
  noisy.start_at(0, 0, 80.0).lawnmower({.lines = 5, .line_length_m = 200.0, .spacing_m = 12.0}).transit(80.0);
  struct Case {
    const char* name;
    std::vector<SensorPointRecord> points;
    std::vector<double> steps;
  };
  const Case cases[] = {
      {"a clean survey", lawnmower_flight().points(), {1.0, 2.0, 4.0}},
      {"a noisy survey", noisy.points(), {0.5, 1.0, 2.0}},
      {"a step longer than the flight", eastward(50, 1.0), {1.0, 1000.0}},
      {"one point", eastward(1, 1.0), {1.0, 2.0}},
      {"no point", {}, {1.0}},
  };
  for (const Case& c : cases) {
    std::vector<FlightPoint> points;
    for (const SensorPointRecord& row : c.points) points.push_back({row.lat, row.lon});
    TrackSegmentationParams params;
    params.min_pattern_scan_lines = 3;
    std::vector<std::size_t> heard;
    const auto passes =
        segment_tracks_at_steps(points, params, c.steps, [&](std::size_t count) { heard.push_back(count); });
    ASSERT_EQ(passes.size(), c.steps.size()) << c.name;
    for (std::size_t at = 0; at < c.steps.size(); ++at) {
      TrackSegmentationParams stepped = params;
      stepped.decimation_step_m = c.steps[at];
      std::vector<std::size_t> alone_heard;
      const TrackSegmentationOutcome alone =
          segment_tracks(points, stepped, [&](std::size_t count) { alone_heard.push_back(count); });
      const TrackSegmentationOutcome outcome = passes[at].outcome();
      EXPECT_EQ(outcome, alone) << c.name << " at " << c.steps[at];
      EXPECT_EQ(passes[at].classified, points.size() - alone.unclassified_count) << c.name << " at " << c.steps[at];
      // Equal sequences also show that no report from another pass got mixed in.
      if (at == 0) EXPECT_EQ(heard, alone_heard) << c.name;
    }
  }
}

TEST(SegmentTracks, ReversedLawnmowerNumbersLinesInItsOwnFlightOrder) {
  const Flight flight = lawnmower_flight();
  std::vector<SensorPointRecord> points = flight.points();
  std::vector<FlightMark> marks = flight.marks();
  std::reverse(points.begin(), points.end());
  std::reverse(marks.begin(), marks.end());
  // Reversing the order turns the start of a leg into its end, so the two distances trade places.
  for (FlightMark& mark : marks) std::swap(mark.from_start_m, mark.to_end_m);
  // The transit now comes before the survey, yet the survey must still be pattern 0: a pattern
  // that is dropped uses up no id.
  const TrackSegmentationOutcome outcome = segment_tracks(points, {});
  EXPECT_EQ(outcome.pattern_count, 1u);
  EXPECT_EQ(outcome.scan_line_count, 6u);
  expect_whole_labels(outcome);
  expect_survey_labels(outcome, marks, 6, true);
}

// Each point takes the label of the nearest kept point at or before it;
// the final point that of the last segment. Counts are of input points.
TEST(SegmentTracks, LabelsSpreadFromKeptPointsToThePointsAfterThem) {
  const Flight flight = lawnmower_flight();
  const auto& points = flight.points();
  const TrackSegmentationOutcome outcome = segment_tracks(points, {});
  // Recomputes the points that `segment_tracks` kept. The 1.0 has to match the default
  // `decimation_step_m`, or the labels below are compared with the wrong points.
  const std::vector<std::size_t> kept = decimate(project_to_plane(points), 1.0);
  // Without enough dropped points the spreading would hardly be tested.
  ASSERT_LT(kept.size(), points.size() * 3 / 4);

  std::size_t k = 0;
  std::size_t unclassified_kept = 0;
  std::size_t changes = 0;
  for (std::size_t i = 0; i < points.size(); ++i) {
    // `k` follows the last kept point at or before `i`. Index 0 is kept, so `i` is at least 1 here
    // and `i - 1` is valid.
    if (k + 1 < kept.size() && kept[k + 1] == i) {
      ++k;
      if (outcome.labels[i] != outcome.labels[i - 1]) ++changes;
    }
    if (kept[k] == i && !outcome.labels[i].pattern_id) ++unclassified_kept;
    // The final point is left out because it starts no segment; it is checked after the loop.
    if (i + 1 < points.size()) {
      EXPECT_EQ(outcome.labels[i], outcome.labels[kept[k]]) << i;
    }
  }
  // If the labels hardly changed, a spread from the wrong kept point would go unnoticed.
  EXPECT_GT(changes, 10u);
  EXPECT_EQ(outcome.labels.back(), outcome.labels[kept[kept.size() - 2]]);
  // Dropped points count too, so the total must exceed that of the kept points alone.
  EXPECT_GT(outcome.unclassified_count, unclassified_kept);
  expect_whole_labels(outcome);
}

// SQLite can hold an infinite latitude; that row only breaks its own line.
TEST(SegmentTracks, InfiniteLatitudeLeavesTheOtherPointsClassified) {
  const Flight flight = lawnmower_flight();
  std::vector<SensorPointRecord> points = flight.points();
  std::size_t stray = 0;
  for (std::size_t i = 0; i < points.size(); ++i) {
    const FlightMark& mark = flight.marks()[i];
    if (mark.kind == LegKind::Line && mark.leg == 2 && mark.from_start_m > 150.0) {
      stray = i;
      break;
    }
  }
  // One infinite value would make a plain mean latitude infinite and spoil the longitude scale of
  // all points, so the labels elsewhere also test that the mean leaves it out.
  points[stray].lat = std::numeric_limits<double>::infinity();
  const TrackSegmentationOutcome outcome = segment_tracks(points, {});
  EXPECT_EQ(outcome.pattern_count, 1u);
  EXPECT_EQ(outcome.scan_line_count, 6u);
  expect_whole_labels(outcome);
  EXPECT_FALSE(outcome.labels[stray].pattern_id);
  // The segments into and out of the stray row are skipped: a few points
  // before it stay unclassified.
  std::vector<std::size_t> near_stray;
  // Four points each way are 2 m at this spacing. The stray lies over 150 m into its line, so the
  // subtraction cannot wrap below zero.
  for (std::size_t i = stray - 4; i <= stray + 4; ++i) near_stray.push_back(i);
  expect_survey_labels(outcome, flight.marks(), 6, false, near_stray);
}

}  // namespace
}  // namespace korv
