/*
 * Compares dbscan_cluster, label for label, with a direct quadratic version on random and
 * hand-built point sets. Equality covers the cluster numbers as well as the grouping, so clusters
 * must be numbered by the input order of their first core point, and a border point within reach
 * of two clusters must go to the earlier. The generators draw from one seeded engine passed by
 * reference, so adding or reordering calls changes all later sets. The remaining cases pin down
 * the inclusive distance limit, repeated positions, signed zeros and values that are not finite.
 */
#include "algorithms/leak/dbscan.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace korv {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Every pair tested, the seed list taking every neighbour as it comes.
std::vector<std::int32_t> brute_force(const std::vector<PlanePoint>& points, double eps,
                                      std::uint32_t min_samples) {
  const std::size_t n = points.size();
  const auto neighbours = [&](std::size_t i) {
    std::vector<std::size_t> out;
    for (std::size_t j = 0; j < n; ++j) {
      const double dx = points[j].x - points[i].x;
      const double dy = points[j].y - points[i].y;
      // A point counts as its own neighbour, so min_samples 1 makes every finite point a core
      // point. Squaring makes a negative eps act as its size, and a NaN on either side compares
      // false, so a position that is not finite does not even find itself.
      if (dx * dx + dy * dy <= eps * eps) out.push_back(j);
    }
    return out;
  };
  std::vector<std::int32_t> labels(n, -1);
  std::vector<bool> visited(n, false);
  std::int32_t cluster = 0;
  for (std::size_t m = 0; m < n; ++m) {
    if (visited[m]) continue;
    visited[m] = true;
    std::vector<std::size_t> seeds = neighbours(m);
    // Noise only for now. With eps 15, min_samples 3 and points at 0, 10 and 20 on a line, point 0
    // has two neighbours and is passed over; point 10 has three, starts cluster 0 and claims it
    // below.
    if (seeds.size() < min_samples) continue;
    // Set before the loop because the seed list can be empty: at min_samples 0 a NaN position has
    // no neighbours and still forms a cluster.
    labels[m] = cluster;
    while (!seeds.empty()) {
      // Taking seeds from the back does not affect the labels, since a cluster is grown completely
      // before the next one starts.
      const std::size_t w = seeds.back();
      seeds.pop_back();
      if (!visited[w]) {
        visited[w] = true;
        const std::vector<std::size_t> more = neighbours(w);
        // Only a core point passes the cluster on; a border point is labelled but adds no seeds.
        if (more.size() >= min_samples) seeds.insert(seeds.end(), more.begin(), more.end());
      }
      // A label already given is kept, which is how a border point stays with the earlier cluster.
      if (labels[w] == -1) labels[w] = cluster;
    }
    ++cluster;
  }
  return labels;
}

std::vector<PlanePoint> uniform(std::mt19937_64& random, std::size_t n) {
  std::uniform_real_distribution<double> across(-200.0, 200.0);
  std::vector<PlanePoint> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back({across(random), across(random)});
  return out;
}

// Lines flown east and west 20 m apart, a point every 3 m with GNSS noise,
// gaps where the sensor dropped out, and a few stray points.
std::vector<PlanePoint> survey_lines(std::mt19937_64& random) {
  std::normal_distribution<double> noise(0.0, 0.8);
  std::uniform_real_distribution<double> stray(-100.0, 400.0);
  std::uniform_int_distribution<int> gap(0, 9);
  std::vector<PlanePoint> out;
  for (int line = 0; line < 8; ++line) {
    for (int step = 0; step < 100; ++step) {
      // Drops about one point in ten, before its noise is drawn.
      if (gap(random) == 0) continue;
      // Odd lines run backwards, from 297 at step 0 to 0 at step 99, as a flight turning at each
      // end would.
      const double along = line % 2 == 0 ? step * 3.0 : 297.0 - step * 3.0;
      out.push_back({along + noise(random), line * 20.0 + noise(random)});
    }
    out.push_back({stray(random), stray(random)});
  }
  return out;
}

// Positions repeated up to five times, in shuffled order, some of them
// written as -0.0.
std::vector<PlanePoint> duplicates(std::mt19937_64& random) {
  std::vector<PlanePoint> out;
  std::uniform_int_distribution<int> grid(-6, 6);
  std::uniform_int_distribution<int> copies(1, 5);
  for (int k = 0; k < 120; ++k) {
    // Positions are multiples of 10 from -60 to 60, so at eps 15 the straight (10) and diagonal
    // (about 14.1) grid neighbours are in reach and those 20 away are not. Separate draws can hit
    // the same position, so it may occur more than five times.
    const PlanePoint p{grid(random) * 10.0, grid(random) * 10.0};
    for (int c = copies(random); c > 0; --c) out.push_back(p);
  }
  // Added by hand, because an integer 0 times 10.0 gives a positive zero.
  out.push_back({-0.0, 0.0});
  out.push_back({0.0, -0.0});
  std::shuffle(out.begin(), out.end(), random);
  return out;
}

TEST(DbscanCluster, EqualsTheBruteForceLabelsOnSurveyLikeSets) {
  for (const std::uint64_t seed : {1u, 2u, 3u}) {
    std::mt19937_64 random(seed);
    const std::vector<std::pair<std::string, std::vector<PlanePoint>>> sets = {
        {"uniform", uniform(random, 700)}, {"survey lines", survey_lines(random)}, {"duplicates", duplicates(random)}};
    for (const auto& [name, points] : sets) {
      // 0 and 1 make every point of these sets a core point; 3 and 10 leave room for border points
      // and noise.
      for (const std::uint32_t min_samples : {0u, 1u, 3u, 10u}) {
        EXPECT_EQ(dbscan_cluster(points, 15.0, min_samples), brute_force(points, 15.0, min_samples))
            << name << " seed " << seed << " min_samples " << min_samples;
      }
    }
  }
}

// Found by search: x / eps for x = -2^-p rounds below 0 while x + eps
// rounds to eps itself, so a grid of side eps puts the pair two cells apart.
PlanePoint rounding_partner_search(double eps) {
  for (int p = 1; p < 1074; ++p) {
    const double x = -std::ldexp(1.0, -p);
    const double partner = x + eps;
    // For eps 15 the first hit is p = 50: x + 15 rounds to 15, in cell 1, while x / 15 lies just
    // below 0, in cell -1. The result holds the two coordinates of the pair, not one position.
    if (partner - x == eps && std::floor(partner / eps) - std::floor(x / eps) == 2) return {x, partner};
  }
  return {kNaN, kNaN};
}

TEST(DbscanCluster, ThePairAtExactlyEpsAreNeighbours) {
  const PlanePoint found = rounding_partner_search(15.0);
  ASSERT_FALSE(std::isnan(found.x)) << "the search must find a pair";
  // 9² + 12² is exactly 15², so the diagonal pair meets the limit without rounding.
  const std::vector<std::pair<std::string, std::vector<PlanePoint>>> cases = {
      {"on an axis", {{0.0, 0.0}, {15.0, 0.0}}},
      {"on a diagonal", {{0.0, 0.0}, {9.0, 12.0}}},
      {"two cells apart by rounding", {{found.x, 3.0}, {found.y, 3.0}}},
      {"the same, other points around", {{-400.0, 2.0}, {found.x, 3.0}, {found.y, 3.0}, {200.0, 900.0}}},
      {"the same in y", {{7.0, found.x}, {7.0, found.y}}},
  };
  for (const auto& [name, points] : cases) {
    const std::vector<std::int32_t> labels = dbscan_cluster(points, 15.0, 2);
    EXPECT_EQ(labels, brute_force(points, 15.0, 2)) << name;
    // The four-point case puts a distant point first, so its pair sits at 1 and 2. That point is
    // noise at min_samples 2, which leaves the pair as cluster 0.
    const std::size_t a = points.size() == 4 ? 1 : 0;
    EXPECT_EQ(labels[a], 0) << name;
    EXPECT_EQ(labels[a + 1], 0) << name;
  }
  // Just beyond eps they are not.
  EXPECT_EQ(dbscan_cluster(std::vector<PlanePoint>{{0.0, 0.0}, {std::nextafter(15.0, 16.0), 0.0}}, 15.0, 2),
            (std::vector<std::int32_t>{-1, -1}));
}

TEST(DbscanCluster, DegenerateEps) {
  std::mt19937_64 random(7);
  const std::vector<PlanePoint> repeated = duplicates(random);
  const std::vector<PlanePoint> lines = survey_lines(random);
  const std::vector<PlanePoint> signed_zero = {{0.0, 0.0}, {5.0, 5.0}, {-0.0, 0.0}, {5.0, 5.0}, {0.0, -0.0}};
  std::vector<PlanePoint> with_non_finite = lines;
  with_non_finite[3] = {kNaN, 1.0};
  with_non_finite[50] = {std::numeric_limits<double>::infinity(), 0.0};
  with_non_finite[51] = {1.0, -std::numeric_limits<double>::infinity()};
  struct Case {
    const char* name;
    std::vector<PlanePoint> points;
    double eps;
    std::uint32_t min_samples;
    std::vector<std::int32_t> expected;  // checked when given
  };
  // 1e-300 squared underflows to 0, so the tiny eps groups equal positions only, as eps 0 does.
  // With a NaN eps nothing is a neighbour, so at min_samples 0 even equal positions get separate
  // clusters.
  const Case cases[] = {
      {"eps 0 keeps only equal positions", repeated, 0.0, 2, {}},
      {"eps 0 with min_samples 1", repeated, 0.0, 1, {}},
      {"eps 0 with min_samples 0", repeated, 0.0, 0, {}},
      {"-0.0 equals 0.0", signed_zero, 0.0, 3, {0, -1, 0, -1, 0}},
      {"-0.0 equals 0.0 at eps -0", signed_zero, -0.0, 2, {0, 1, 0, 1, 0}},
      {"NaN eps finds no neighbour", lines, kNaN, 1, std::vector<std::int32_t>(lines.size(), -1)},
      {"NaN eps with min_samples 0", signed_zero, kNaN, 0, {0, 1, 2, 3, 4}},
      {"a negative eps acts as its size", lines, -15.0, 3, brute_force(lines, 15.0, 3)},
      {"positions not finite have no neighbour", with_non_finite, 15.0, 1, {}},
      {"... and are clusters of their own at min_samples 0", with_non_finite, 15.0, 0, {}},
      {"a tiny eps", repeated, 1e-300, 2, {}},
      {"an eps wider than the set", lines, 1e6, 4, {}},
  };
  for (const Case& c : cases) {
    const std::vector<std::int32_t> labels = dbscan_cluster(c.points, c.eps, c.min_samples);
    EXPECT_EQ(labels, brute_force(c.points, c.eps, c.min_samples)) << c.name;
    if (!c.expected.empty()) {
      EXPECT_EQ(labels, c.expected) << c.name;
    }
  }
  const std::vector<std::int32_t> wide = dbscan_cluster(lines, 1e6, 4);
  // A fixed answer besides the comparison: all points are within reach of each other, so the first
  // one's cluster takes them all.
  EXPECT_EQ(wide, std::vector<std::int32_t>(lines.size(), 0)) << "one cluster of everything";
}

}  // namespace
}  // namespace korv
