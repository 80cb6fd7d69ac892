/*
 * Tests the convex hull, the concave hull and the point-in-ring check, with small hand-made cases
 * for exact answers and generated point sets for general properties. Boost.Geometry serves as the
 * independent judge of validity, area, containment and sidedness. The generators in point_sets()
 * are shared by the property tests, each driven by a fixed seed so that a failure repeats.
 */
#include "algorithms/geometry.hpp"

#include <gtest/gtest.h>

#include <boost/geometry.hpp>
#include <boost/geometry/geometries/multi_point.hpp>
#include <boost/geometry/geometries/point_xy.hpp>
#include <boost/geometry/geometries/polygon.hpp>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace korv {
namespace {

namespace bg = boost::geometry;
using BgPoint = bg::model::d2::point_xy<double>;
using BgPolygon = bg::model::polygon<BgPoint, false, true>;  // counter-clockwise, closed
using BgMultiPoint = bg::model::multi_point<BgPoint>;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Expects a ring that already repeats its first point, since BgPolygon is declared closed.
BgPolygon to_polygon(const std::vector<PlanePoint>& ring) {
  BgPolygon polygon;
  for (const PlanePoint& p : ring) polygon.outer().push_back({p.x, p.y});
  return polygon;
}

BgPolygon convex_polygon(const std::vector<PlanePoint>& points) {
  // convex_hull returns an open ring, so the first corner is appended to close it. The point set
  // must not be empty, or there is no front to copy.
  std::vector<PlanePoint> ring = convex_hull(points);
  ring.push_back(ring.front());
  return to_polygon(ring);
}

// ---- point sets -------------------------------------------------------------

using PointSet = std::function<std::vector<PlanePoint>(std::size_t, std::mt19937_64&)>;

std::vector<PlanePoint> random_set(std::size_t n, std::mt19937_64& rng) {
  std::uniform_real_distribution<double> coordinate(-500.0, 500.0);
  std::vector<PlanePoint> points(n);
  for (PlanePoint& p : points) p = {coordinate(rng), coordinate(rng)};
  return points;
}

std::vector<PlanePoint> clustered_set(std::size_t n, std::mt19937_64& rng) {
  std::uniform_real_distribution<double> centre(-1000.0, 1000.0);
  std::normal_distribution<double> spread(0.0, 15.0);
  std::vector<PlanePoint> centres(6);
  for (PlanePoint& c : centres) c = {centre(rng), centre(rng)};
  std::vector<PlanePoint> points(n);
  for (std::size_t k = 0; k < n; ++k) {
    // Takes the centres in turn, so even ten points are spread over all six clusters.
    const PlanePoint c = centres[k % centres.size()];
    points[k] = {c.x + spread(rng), c.y + spread(rng)};
  }
  return points;
}

// Most points on a few lines (grid-aligned and slanted), the rest scattered.
std::vector<PlanePoint> collinear_set(std::size_t n, std::mt19937_64& rng) {
  std::uniform_int_distribution<int> step(-400, 400);
  std::vector<PlanePoint> points(n);
  for (std::size_t k = 0; k < n; ++k) {
    const double t = step(rng);
    // Four points in five fall on one of four lines. The steps are whole numbers and their halves
    // are exact in binary, so these points are collinear without rounding.
    switch (k % 5) {
      case 0: points[k] = {t, 0.0}; break;
      case 1: points[k] = {0.0, t}; break;
      case 2: points[k] = {t, t * 0.5}; break;
      case 3: points[k] = {400.0, t}; break;
      default: points[k] = {static_cast<double>(step(rng)), static_cast<double>(step(rng))};
    }
  }
  return points;
}

std::vector<PlanePoint> duplicate_set(std::size_t n, std::mt19937_64& rng) {
  // About as many cells as points, so repeats are all but certain: 100 points fall on an 11 by 11
  // grid of 121 cells.
  std::uniform_int_distribution<int> cell(0, static_cast<int>(std::sqrt(static_cast<double>(n))));
  std::vector<PlanePoint> points(n);
  for (PlanePoint& p : points) p = {cell(rng) * 3.0, cell(rng) * 3.0};
  return points;
}

// Survey lines 20 m apart flown back and forth, with GNSS noise and turns.
std::vector<PlanePoint> lawnmower_set(std::size_t n, std::mt19937_64& rng) {
  std::normal_distribution<double> noise(0.0, 0.3);
  // 1,000 points make 10 lines of 100, 6 m apart along the line; 10 points would make a single
  // line and are raised to two.
  const std::size_t lines = std::max<std::size_t>(2, static_cast<std::size_t>(std::sqrt(n / 10.0)));
  const std::size_t per_line = std::max<std::size_t>(1, n / lines);
  std::vector<PlanePoint> points;
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t line = (k / per_line) % lines;
    double t = static_cast<double>(k % per_line) / static_cast<double>(per_line) * 600.0;
    // Odd lines are flown in the opposite direction.
    if (line % 2 == 1) t = 600.0 - t;
    points.push_back({t + noise(rng), static_cast<double>(line) * 20.0 + noise(rng)});
  }
  return points;
}

struct NamedSet {
  std::string name;
  PointSet make;
};

const std::vector<NamedSet>& point_sets() {
  static const std::vector<NamedSet> sets = {{"random", random_set},       {"clustered", clustered_set},
                                             {"collinear", collinear_set}, {"duplicates", duplicate_set},
                                             {"lawnmower", lawnmower_set}};
  return sets;
}

// ---- convex hull --------------------------------------------------------------

TEST(ConvexHull, CornersCounterClockwiseWithoutCollinearOrRepeatedPoints) {
  struct Case {
    std::string name;
    std::vector<PlanePoint> points;
    std::vector<PlanePoint> hull;
  };
  const std::vector<Case> cases = {
      {"square with inner, edge and repeated points",
       {{0, 0}, {2, 0}, {2, 2}, {0, 2}, {1, 1}, {1, 0}, {2, 1}, {0, 0}, {2, 2}},
       {{0, 0}, {2, 0}, {2, 2}, {0, 2}}},
      {"collinear", {{3, 3}, {1, 1}, {2, 2}, {0, 0}}, {{0, 0}, {3, 3}}},
      {"one point many times", {{5, 1}, {5, 1}, {5, 1}}, {{5, 1}}},
      {"none", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<PlanePoint> hull = convex_hull(c.points);
    ASSERT_EQ(hull.size(), c.hull.size());
    // Compared index by index, so the starting corner and the direction are checked as well as the
    // set of corners.
    for (std::size_t k = 0; k < hull.size(); ++k) {
      EXPECT_EQ(hull[k].x, c.hull[k].x);
      EXPECT_EQ(hull[k].y, c.hull[k].y);
    }
  }
}

// ---- concave hull -------------------------------------------------------------

TEST(ConcaveHull, DegenerateSetsGiveRingsOfFewerThanFourCoordinates) {
  struct Case {
    std::string name;
    std::vector<PlanePoint> points;
    std::size_t coordinates;
  };
  // The counts include the closing coordinate: one point gives itself twice, a line gives its two
  // ends and the first again, and a triangle is the smallest ring with an area, at four.
  const std::vector<Case> cases = {
      {"none", {}, 0},
      {"one point twice", {{1, 1}, {1, 1}}, 2},
      {"collinear", {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {1.5, 1.5}}, 3},
      {"triangle", {{0, 0}, {4, 0}, {0, 4}}, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<PlanePoint> ring = concave_hull(c.points, 2.0);
    EXPECT_EQ(ring.size(), c.coordinates);
    if (!ring.empty()) {
      EXPECT_TRUE(ring.front().x == ring.back().x && ring.front().y == ring.back().y);
    }
  }
}

// An L of points 1 m apart: the outline follows the inner corner, so the
// empty square beside it is outside the ring while inside the convex hull.
TEST(ConcaveHull, FollowsAnInnerCorner) {
  std::vector<PlanePoint> points;
  for (int x = 0; x <= 40; ++x) {
    for (int y = 0; y <= 40; ++y) {
      // Two arms 10 m wide along the axes, leaving the square beyond (10, 10) empty.
      if (x <= 10 || y <= 10) points.push_back({double(x), double(y)});
    }
  }
  const std::vector<PlanePoint> ring = concave_hull(points, 2.0);
  // 10 m from the nearest points, yet inside the convex hull, whose slanted edge runs from (40,
  // 10) to (10, 40) along x + y = 50.
  const PlanePoint empty_corner{20.0, 20.0};
  EXPECT_EQ(point_in_ring(ring, empty_corner), RingSide::Outside);
  std::vector<PlanePoint> convex = convex_hull(points);
  convex.push_back(convex.front());
  EXPECT_EQ(point_in_ring(convex, empty_corner), RingSide::Inside);
  EXPECT_EQ(point_in_ring(ring, {5.0, 35.0}), RingSide::Inside);
  EXPECT_EQ(point_in_ring(ring, {35.0, 5.0}), RingSide::Inside);
}

TEST(ConcaveHull, PropertiesOverPointSets) {
  for (const NamedSet& set : point_sets()) {
    for (const std::size_t n : {10u, 100u, 1000u, 10000u, 100000u}) {
      SCOPED_TRACE(set.name + " of " + std::to_string(n));
      // The seed depends on the size and the length of the name, so the trace above is enough to
      // repeat a failing set.
      std::mt19937_64 rng(n * 7919 + set.name.size());
      const std::vector<PlanePoint> points = set.make(n, rng);
      const std::vector<PlanePoint> ring = concave_hull(points, 2.0);
      ASSERT_GE(ring.size(), 4u);
      EXPECT_TRUE(ring.front().x == ring.back().x && ring.front().y == ring.back().y);

      const BgPolygon polygon = to_polygon(ring);
      std::string why;
      // Validity covers self-crossings and also the counter-clockwise direction that BgPolygon
      // declares.
      EXPECT_TRUE(bg::is_valid(polygon, why)) << why;
      // The slack absorbs rounding in the two area sums when both hulls are nearly the same.
      EXPECT_LE(bg::area(polygon), bg::area(convex_polygon(points)) * (1.0 + 1e-12));

      BgMultiPoint all;
      for (const PlanePoint& p : points) all.push_back({p.x, p.y});
      // Points on the outline count as covered; within() would not do, since the ring's own
      // corners are among the points.
      EXPECT_TRUE(bg::covered_by(all, polygon));
    }
  }
}

TEST(ConcaveHull, HugeConcavityGivesTheConvexHull) {
  for (const NamedSet& set : point_sets()) {
    SCOPED_TRACE(set.name);
    std::mt19937_64 rng(17);
    const std::vector<PlanePoint> points = set.make(5000, rng);
    // With so large a concavity no edge is dug inwards, so the ring must equal the closed convex
    // hull corner by corner.
    const std::vector<PlanePoint> ring = concave_hull(points, 1e9);
    std::vector<PlanePoint> convex = convex_hull(points);
    convex.push_back(convex.front());
    ASSERT_EQ(ring.size(), convex.size());
    for (std::size_t k = 0; k < ring.size(); ++k) {
      EXPECT_EQ(ring[k].x, convex[k].x);
      EXPECT_EQ(ring[k].y, convex[k].y);
    }
  }
}

// ---- point in ring -------------------------------------------------------------

TEST(PointInRing, VerticesAndEdgesAreOnTheBoundary) {
  const std::vector<PlanePoint> square = {{0, 0}, {4, 0}, {4, 4}, {0, 4}, {0, 0}};
  // The same closed ring in the other direction; the answer must not depend on the winding.
  const std::vector<PlanePoint> clockwise(square.rbegin(), square.rend());
  struct Case {
    PlanePoint point;
    RingSide side;
  };
  // (-1, 0) lies on the extension of the bottom edge but off the edge itself, so it is outside. A
  // NaN coordinate also answers Outside.
  const std::vector<Case> cases = {
      {{2, 2}, RingSide::Inside},     {{0.001, 3.999}, RingSide::Inside}, {{0, 0}, RingSide::Boundary},
      {{4, 4}, RingSide::Boundary},   {{2, 0}, RingSide::Boundary},       {{0, 1.5}, RingSide::Boundary},
      {{4, 2}, RingSide::Boundary},   {{5, 2}, RingSide::Outside},        {{-1, 0}, RingSide::Outside},
      {{2, 4.5}, RingSide::Outside},  {{kNaN, 2}, RingSide::Outside},     {{2, kNaN}, RingSide::Outside},
  };
  for (const std::vector<PlanePoint>* ring : {&square, &clockwise}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(c.point.x) + "," + std::to_string(c.point.y));
      EXPECT_EQ(point_in_ring(*ring, c.point), c.side);
    }
  }
}

TEST(PointInRing, AgreesWithBoostAwayFromTheRing) {
  std::mt19937_64 rng(99);
  for (const NamedSet& set : point_sets()) {
    SCOPED_TRACE(set.name);
    const std::vector<PlanePoint> ring = concave_hull(set.make(2000, rng), 2.0);
    const BgPolygon polygon = to_polygon(ring);
    // A line, not the polygon, because the distance from a point inside a polygon to that polygon
    // is zero.
    bg::model::linestring<BgPoint> outline(polygon.outer().begin(), polygon.outer().end());
    bg::model::box<BgPoint> box;
    bg::envelope(polygon, box);
    // The 10 m margin makes sure that some probes can fall outside the ring.
    std::uniform_real_distribution<double> x(box.min_corner().x() - 10, box.max_corner().x() + 10);
    std::uniform_real_distribution<double> y(box.min_corner().y() - 10, box.max_corner().y() + 10);
    int compared = 0;
    for (int k = 0; k < 3000; ++k) {
      const BgPoint probe{x(rng), y(rng)};
      // This close to an edge, rounding may put the two libraries on different sides.
      if (bg::distance(probe, outline) < 1e-6) continue;
      ++compared;
      // Boundary counts as not inside, which matches within().
      const bool inside = point_in_ring(ring, {probe.x(), probe.y()}) == RingSide::Inside;
      EXPECT_EQ(inside, bg::within(probe, polygon)) << probe.x() << "," << probe.y();
    }
    // Ensures that the skip above dropped few of the 3,000 probes.
    EXPECT_GT(compared, 2500);
  }
}

}  // namespace
}  // namespace korv
