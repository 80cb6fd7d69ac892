#include "algorithms/qc.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "testsupport/flight.hpp"

namespace korv {
namespace {

using testing::Flight;
using testing::FlightOptions;
using testing::Lawnmower;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kMetresPerDegree = 111320.0;

// Six lines 300 m long and 30 m apart, flown north first from (0, 0): the
// surveyed area is x 0 … 150, y 0 … 300 metres from the origin.
Flight survey(double start_x, double start_y, double start_heading_deg) {
  FlightOptions options;
  options.jitter_m = 0.0;
  Flight flight(options);
  flight.start_at(start_x, start_y, start_heading_deg);
  return flight;
}

std::vector<SensorPointRecord> survey_from_outside() {
  Flight flight = survey(0.0, -100.0, 0.0);
  flight.transit(100.0).lawnmower(Lawnmower{});
  return flight.points();
}

// Takes off in the middle of the area and flies out before surveying.
std::vector<SensorPointRecord> survey_from_inside() {
  Flight flight = survey(75.0, 150.0, 180.0);
  flight.transit(250.0).corner(90.0).transit(75.0).corner(90.0).transit(100.0).lawnmower(Lawnmower{});
  return flight.points();
}

std::vector<SensorPointRecord> survey_from_corner() {
  Flight flight = survey(0.0, 0.0, 0.0);
  flight.lawnmower(Lawnmower{});
  return flight.points();
}

SensorPointRecord moved(SensorPointRecord row, double east_m, double north_m) {
  row.lat += north_m / kMetresPerDegree;
  row.lon += east_m / (kMetresPerDegree * std::cos(row.lat * std::numbers::pi / 180.0));
  return row;
}

std::vector<SensorPointRecord> without_times(std::vector<SensorPointRecord> rows) {
  for (SensorPointRecord& row : rows) row.ts_ms.reset();
  return rows;
}

std::string text(const std::optional<SurveyStartCounts>& counts) {
  if (!counts) return "absent";
  return std::to_string(counts->starts_inside) + " of " + std::to_string(counts->flight_count);
}

TEST(SurveyStart, FlightsWithoutSurveyLinesGiveNoArea) {
  const std::vector<SensorPointRecord> lawn = survey_from_outside();
  struct Case {
    std::string name;
    std::vector<std::vector<SensorPointRecord>> flights;
  };
  const std::vector<Case> cases = {
      {"no flights", {}},
      {"empty flights", {{}, {}}},
      {"single rows", {{lawn[0]}, {lawn[500]}, {lawn[900]}}},
      {"one straight transit", {std::vector<SensorPointRecord>(lawn.begin(), lawn.begin() + 200)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text(check_survey_start(c.flights)), "absent");
  }
}

TEST(SurveyStart, CountsFlightsStartingInsideTheSurveyedArea) {
  const std::vector<SensorPointRecord> outside = survey_from_outside();
  const std::vector<SensorPointRecord> inside = survey_from_inside();
  std::vector<SensorPointRecord> reversed = inside;
  std::reverse(reversed.begin(), reversed.end());
  struct Case {
    std::string name;
    std::vector<std::vector<SensorPointRecord>> flights;
    std::string counts;
  };
  const SensorPointRecord before = outside.front();
  // Flights over the same lines would pair up their centroids, so one
  // flight surveys and the others are single rows.
  const std::vector<Case> cases = {
      {"three from outside", {outside, {before}, {before}}, "0 of 3"},
      {"one of three from inside", {outside, {inside.front()}, {before}}, "1 of 3"},
      {"taking off inside", {inside}, "1 of 1"},
      // The earliest time decides, wherever the row sits in the list.
      {"earliest row is last in the list", {reversed}, "1 of 1"},
      // Without times the first row is the start: here the survey's end.
      {"untimed flight starts at its first row", {without_times(reversed)}, "0 of 1"},
      {"untimed flight from inside", {without_times(inside)}, "1 of 1"},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text(check_survey_start(c.flights)), c.counts);
  }
}

// The first point of the first line is a corner of the outline and the
// middle of the first line lies on its edge: neither is inside, while a
// metre further in is.
TEST(SurveyStart, AStartOnTheOutlineIsNotInside) {
  const std::vector<SensorPointRecord> lawn = survey_from_corner();
  const SensorPointRecord corner = lawn.front();
  const SensorPointRecord edge = lawn[300];  // 150 m up the first line
  struct Case {
    std::string name;
    SensorPointRecord start;
    std::string counts;
  };
  const std::vector<Case> cases = {
      {"on the corner", corner, "0 of 2"},
      {"on the edge", edge, "0 of 2"},
      {"a metre inside the corner", moved(corner, 1.0, 1.0), "1 of 2"},
      {"a metre inside the edge", moved(edge, 1.0, 0.0), "1 of 2"},
      {"a metre outside the edge", moved(edge, -1.0, 0.0), "0 of 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text(check_survey_start({{lawn, {c.start}}})), c.counts);
  }
  // Also when the flight itself begins there.
  EXPECT_EQ(text(check_survey_start({{lawn}})), "0 of 1");
}

TEST(SurveyStart, AStartThatIsNotFiniteIsNeverInside) {
  SensorPointRecord lost = survey_from_inside().front();
  lost.lat = kNaN;
  EXPECT_EQ(text(check_survey_start({{survey_from_outside(), {lost}}})), "0 of 2");
}

TEST(SurveyStart, ConcavityFollowsTheLineSpacing) {
  struct Case {
    std::string name;
    std::vector<PlanePoint> centroids;
    double concavity;
  };
  const std::vector<Case> cases = {
      {"none", {}, 5.0},
      {"one", {{3, 4}}, 5.0},
      {"two 10 m apart", {{0, 0}, {10, 0}}, 25.0},
      {"narrow lines stay at the least", {{0, 0}, {1, 0}, {3, 0}}, 5.0},
      // Nearest distances 10, 10, 20, 30: the upper middle is 20.
      {"upper median", {{0, 0}, {10, 0}, {30, 0}, {60, 0}}, 50.0},
      {"a lost centroid is left out", {{0, 0}, {10, 0}, {kNaN, 0}}, 25.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(survey_hull_concavity(c.centroids), c.concavity);
  }
}

}  // namespace
}  // namespace korv
