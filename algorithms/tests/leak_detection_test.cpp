/*
 * Runs detect_leaks on small made-up surveys laid out in metres and checks which readings are
 * selected, how they cluster, the wind, the centroids, the removal of downwind secondary clouds
 * and the clip to sectors. reading and add_cloud turn metres into degrees, sample makes wind
 * records, and detect joins rows, wind, sectors and config into one call. Arguments left out mean
 * no wind, no clip and kDefaults, so a test names just the inputs it is about. The last test
 * compares two runs bit for bit.
 */
#include "algorithms/leak/detect_leaks.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace korv {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kDegreesPerMetre = 8.98311174991017e-06;
constexpr double kRadians = 0.017453292519943295;

// The values go in by position, so a change in the order of the struct's fields would silently
// give them other meanings. With these, a reading has to be above 300 to be selected, and a lone
// one is already a cluster.
const LeakDetectionConfig kDefaults{300.0, 15.0, 1, 1.0, 1.0, 120.0, 100.0, 0.5, 15.0};

// A degree of longitude shrinks with the cosine of the latitude, so the east offset is divided by
// it: at 60° a metre east is twice as many degrees as at the equator. The cosine is that of lat
// itself, without north_m.
SensorPointRecord reading(double north_m, double east_m, std::optional<double> value,
                          std::optional<std::int64_t> ts_ms = std::nullopt, double lat = 0.0) {
  SensorPointRecord row;
  row.lat = lat + north_m * kDegreesPerMetre;
  row.lon = east_m * kDegreesPerMetre / std::cos(lat * kRadians);
  row.value = value;
  row.ts_ms = ts_ms;
  return row;
}

// The direction is the side the wind comes from: 0 blows towards the south, 270 towards the east.
WindSampleRecord sample(double direction_deg, double speed_ms, std::optional<std::int64_t> ts_ms = std::nullopt) {
  WindSampleRecord out;
  out.ts_ms = ts_ms;
  out.direction_deg = direction_deg;
  out.speed_ms = speed_ms;
  return out;
}

// `count` readings 1 m apart along north–south around a point, all 500.
void add_cloud(std::vector<SensorPointRecord>& rows, double north_m, double east_m, int count) {
  // The steps are centred on the point: 4 readings lie at -1.5, -0.5, 0.5 and 1.5 m. As the values
  // are equal, the plain centroid is the point itself, and clouds are as far apart as the tests
  // state.
  for (int k = 0; k < count; ++k) rows.push_back(reading(north_m + k - (count - 1) / 2.0, east_m, 500.0));
}

std::vector<DetectedLeak> detect(const std::vector<SensorPointRecord>& rows,
                                 const std::vector<WindSampleRecord>& wind = {},
                                 const std::vector<PolygonRings>& sectors = {},
                                 const LeakDetectionConfig& config = kDefaults) {
  return detect_leaks({SensorLayerColumns::from_records(rows), wind, sectors, config});
}

LeakDetectionConfig with_min_samples(std::uint32_t min_samples) {
  LeakDetectionConfig config = kDefaults;
  config.dbscan_min_samples = min_samples;
  return config;
}

TEST(DetectLeaks, SelectionAndClustering) {
  // The threshold is strict: 300.0 is left out, while the 300.5 added below is taken. +inf is left
  // out although it compares greater.
  std::vector<SensorPointRecord> not_selected = {reading(0, 0, 300.0), reading(1, 0, kNaN), reading(2, 0, kInf),
                                                 reading(3, 0, -kInf), reading(4, 0, std::nullopt)};
  std::vector<SensorPointRecord> one = not_selected;
  one.push_back(reading(50, 60, 300.5));
  const std::vector<SensorPointRecord> isolated = {reading(0, 0, 400.0), reading(0, 100, 400.0)};
  struct Case {
    const char* name;
    std::vector<SensorPointRecord> rows;
    LeakDetectionConfig config;
    std::size_t leaks;
  };
  const Case cases[] = {
      {"equal, NaN, infinite or absent is not selected", not_selected, kDefaults, 0},
      {"nothing at all", {}, kDefaults, 0},
      {"one selected row", one, kDefaults, 1},
      {"two isolated rows at min_samples 3", isolated, with_min_samples(3), 0},
      {"two isolated rows at min_samples 1", isolated, kDefaults, 2},
  };
  for (const Case& c : cases) EXPECT_EQ(detect(c.rows, {}, {}, c.config).size(), c.leaks) << c.name;

  // A reading above the threshold with no place on the ground is not
  // selected: the others give the leak they give without it.
  for (const auto& [name, unplace] : {std::pair{"lat +inf", +[](SensorPointRecord& r) { r.lat = kInf; }},
                                      std::pair{"lon -inf", +[](SensorPointRecord& r) { r.lon = -kInf; }},
                                      std::pair{"lat NaN", +[](SensorPointRecord& r) { r.lat = kNaN; }}}) {
    // The added reading lies 1 m from the selected one. Were it taken, the leak would have a peak
    // of 900 and two points, and the comparison would fail.
    std::vector<SensorPointRecord> unplaced = one;
    unplaced.push_back(reading(50, 61, 900.0));
    unplace(unplaced.back());
    EXPECT_EQ(detect(unplaced), detect(one)) << name;
  }

  const std::vector<DetectedLeak> leaks = detect(one);
  ASSERT_EQ(leaks.size(), 1u);
  EXPECT_DOUBLE_EQ(leaks[0].lat, one.back().lat);
  EXPECT_DOUBLE_EQ(leaks[0].lon, one.back().lon);
  EXPECT_EQ(leaks[0].wind, std::nullopt);
  EXPECT_EQ(leaks[0].peak_value, 300.5);
  EXPECT_EQ(leaks[0].spatial_precision_buffer_m, 15.0);
  EXPECT_EQ(leaks[0].cluster_id, 0u);
  EXPECT_EQ(leaks[0].point_count, 1u);
}

TEST(DetectLeaks, TheRadiusIsMetresAtTheReadingsLatitude) {
  for (const auto& [east_m, leaks] : {std::pair{14.99, 1u}, std::pair{15.01, 0u}}) {
    const std::vector<SensorPointRecord> rows = {reading(0, 0, 400.0, std::nullopt, 60.0),
                                                 reading(0, east_m, 400.0, std::nullopt, 60.0)};
    // With min_samples 2 a pair within the radius gives one leak and a separated pair none. At 60°
    // a distance without the cosine would read 14.99 m as about 30 m and lose the first leak.
    EXPECT_EQ(detect(rows, {}, {}, with_min_samples(2)).size(), leaks) << east_m << " m apart";
  }
}

TEST(DetectLeaks, MeanWind) {
  const std::vector<SensorPointRecord> timed = {reading(0, 0, 400.0, 1000), reading(1, 0, 400.0, 2000)};
  // Only the first is selected; the second still widens the time span.
  const std::vector<SensorPointRecord> span_of_all = {reading(0, 0, 400.0, 1000), reading(1, 0, 100.0, 5000)};
  const std::vector<SensorPointRecord> untimed = {reading(0, 0, 400.0)};
  struct Case {
    const char* name;
    std::vector<SensorPointRecord> rows;
    std::vector<WindSampleRecord> wind;
    std::optional<LeakWind> expected;
  };
  // Directions are averaged as unit vectors, without the speeds: 350° and 10° give 0°, where plain
  // numbers would give 180° and weighting by 2 and 4 m/s about 3.4°. Samples inside the rows' time
  // span are preferred, and the others serve when there are none. Speeds 0.5 and 1.5 average to
  // 1.0, which still counts as calm.
  const Case cases[] = {
      {"all samples outside the span are averaged", timed, {sample(350, 2, 9000), sample(10, 4, 9500)}, LeakWind{0, 3}},
      {"the span is that of all rows", span_of_all, {sample(90, 2, 3000), sample(270, 8, 9000)}, LeakWind{90, 2}},
      {"samples without a time count when none is inside", timed, {sample(180, 2), sample(180, 4, 1)}, LeakWind{180, 3}},
      {"rows without times take every sample", untimed, {sample(45, 2, 1), sample(45, 6, 2)}, LeakWind{45, 4}},
      {"an infinite speed counts in the direction only", timed, {sample(350, 2), sample(10, kInf)}, LeakWind{0, 2}},
      {"no finite speed is no wind", timed, {sample(90, kNaN)}, std::nullopt},
      {"no finite direction is no wind", timed, {sample(kNaN, 5)}, std::nullopt},
      {"a mean speed equal to the skip threshold is calm", timed, {sample(90, 0.5), sample(90, 1.5)}, std::nullopt},
      {"no samples", timed, {}, std::nullopt},
  };
  for (const Case& c : cases) {
    const std::vector<DetectedLeak> leaks = detect(c.rows, c.wind);
    ASSERT_EQ(leaks.size(), 1u) << c.name;
    ASSERT_EQ(leaks[0].wind.has_value(), c.expected.has_value()) << c.name;
    if (!c.expected) continue;
    EXPECT_NEAR(leaks[0].wind->direction_deg, c.expected->direction_deg, 1e-9) << c.name;
    EXPECT_GE(leaks[0].wind->direction_deg, 0.0) << c.name;
    // A mean a hair below zero, such as -1e-15, becomes exactly 360.0 when 360 is added, and that
    // value is outside the range a direction may take.
    EXPECT_LT(leaks[0].wind->direction_deg, 360.0) << c.name;
    EXPECT_EQ(leaks[0].wind->speed_ms, c.expected->speed_ms) << c.name;
  }
}

TEST(DetectLeaks, WeightedCentroids) {
  // Along a wind from the north: the first row is the most upwind.
  const std::vector<SensorPointRecord> rows = {reading(0, 0, 400.0), reading(-10, 0, 600.0), reading(-20, 0, 800.0)};
  const auto centroid = [&](const double (&weights)[3]) {
    double total = 0, lat = 0, lon = 0;
    for (int k = 0; k < 3; ++k) {
      total += *rows[k].value * weights[k];
      lat += *rows[k].value * weights[k] * rows[k].lat;
      lon += *rows[k].value * weights[k] * rows[k].lon;
    }
    return std::pair{lat / total, lon / total};
  };

  const std::vector<DetectedLeak> still = detect(rows);
  ASSERT_EQ(still.size(), 1u);
  const auto [plain_lat, plain_lon] = centroid({1.0, 1.0, 1.0});
  EXPECT_DOUBLE_EQ(still[0].lat, plain_lat);
  EXPECT_NEAR(still[0].lat, (400.0 * 0 + 600.0 * -10 + 800.0 * -20) / 1800.0 * kDegreesPerMetre, 1e-15);
  EXPECT_DOUBLE_EQ(still[0].lon, plain_lon);
  EXPECT_EQ(still[0].peak_value, 800.0);
  EXPECT_EQ(still[0].point_count, 3u);

  // 2 m/s: weights 1 / (max(d, 1) · 2) for d = 0, 10 and 20 m downwind.
  const std::vector<DetectedLeak> windy = detect(rows, {sample(0, 2)});
  ASSERT_EQ(windy.size(), 1u);
  const auto [windy_lat, windy_lon] = centroid({1.0 / 2.0, 1.0 / 20.0, 1.0 / 40.0});
  EXPECT_NEAR(windy[0].lat, windy_lat, 1e-15);
  // The weights turn 400, 600 and 800 into 200, 30 and 20, so the centre is at -700 / 250 = -2.8
  // m. Without wind it is at -22000 / 1800 = -12.2 m: the wind pulls it towards the upwind
  // reading.
  EXPECT_NEAR(windy[0].lat, (400.0 / 2 * 0 + 600.0 / 20 * -10 + 800.0 / 40 * -20) / (200.0 + 30.0 + 20.0) *
                                kDegreesPerMetre,
              1e-15);
  EXPECT_EQ(windy[0].wind, (LeakWind{0.0, 2.0}));

  // Values summing to nothing fall back to the plain mean.
  LeakDetectionConfig everything = kDefaults;
  everything.threshold_ppm_m = -1e300;
  // The two are 4.5 m apart and form one cluster, but -5 + 5 is 0, which cannot serve as a
  // divisor. The threshold far below zero lets the negative reading in.
  const std::vector<SensorPointRecord> balanced = {reading(0, 0, -5.0), reading(4, 2, 5.0)};
  const std::vector<DetectedLeak> mean = detect(balanced, {}, {}, everything);
  ASSERT_EQ(mean.size(), 1u);
  EXPECT_EQ(mean[0].lat, (balanced[0].lat + balanced[1].lat) / 2.0);
  EXPECT_EQ(mean[0].peak_value, 5.0);
}

TEST(DetectLeaks, SecondaryClouds) {
  const auto ids_and_counts = [](const std::vector<DetectedLeak>& leaks) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
    for (const DetectedLeak& leak : leaks) out.emplace_back(leak.cluster_id, leak.point_count);
    return out;
  };
  using Counts = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
  // The second cloud lies on a bearing of 151°, 61° from the downwind axis at 90°, which puts it
  // 43.7 m south and 24.2 m east.
  const double off_north = 50.0 * std::cos(151.0 * kRadians);
  const double off_east = 50.0 * std::sin(151.0 * kRadians);
  // The expected pairs are the number and point count of the leaks that remain. A nearby downwind
  // cloud goes when it has less than half the points of the larger one: 4 of 10 does, 5 of 10 does
  // not. A wind of 1.0 is calm, and then there is no downwind side.
  struct Case {
    const char* name;
    double north_m;  // of the second cloud from the first
    double east_m;
    int points;
    double wind_speed;
    Counts expected;
  };
  // The wind blows from the west, so downwind is east.
  const Case cases[] = {
      {"4 of 10 at 50 m downwind go", 0, 50, 4, 3, {{0, 10}}},
      {"5 of 10 stay", 0, 50, 5, 3, {{0, 10}, {1, 5}}},
      {"at 101 m they stay", 0, 101, 4, 3, {{0, 10}, {1, 4}}},
      {"61 degrees off the axis they stay", off_north, off_east, 4, 3, {{0, 10}, {1, 4}}},
      {"upwind they stay", 0, -50, 4, 3, {{0, 4}, {1, 10}}},
      {"in a calm nothing goes", 0, 50, 4, 1.0, {{0, 10}, {1, 4}}},
  };
  for (const Case& c : cases) {
    std::vector<SensorPointRecord> rows;
    if (c.east_m < 0) {
      add_cloud(rows, c.north_m, c.east_m, c.points);
      add_cloud(rows, 0, 0, 10);
    } else {
      add_cloud(rows, 0, 0, 10);
      add_cloud(rows, c.north_m, c.east_m, c.points);
    }
    EXPECT_EQ(ids_and_counts(detect(rows, {sample(270, c.wind_speed)})), c.expected) << c.name;
  }

  // 4 at 40 m is a secondary cloud of 10, and 1 at 80 m would be one of the
  // 4, but a removed cloud removes nothing. Numbers run on without gaps.
  std::vector<SensorPointRecord> chain;
  add_cloud(chain, 0, 0, 10);
  add_cloud(chain, 0, 40, 4);
  add_cloud(chain, 0, 80, 1);
  add_cloud(chain, 0, 300, 3);
  // The single reading at 80 m goes because the ten are within 100 m of it. The three at 300 m are
  // out of reach and move up to number 1.
  EXPECT_EQ(ids_and_counts(detect(chain, {sample(270, 3)})), (Counts{{0, 10}, {1, 3}}));
  LeakDetectionConfig short_reach = kDefaults;
  // At a reach of 45 m the ten still remove the four, but the single reading is 80 m from the ten.
  // The four are 40 m from it and already gone, so it stays.
  short_reach.secondary_max_distance_m = 45.0;
  EXPECT_EQ(ids_and_counts(detect(chain, {sample(270, 3)}, {}, short_reach)), (Counts{{0, 10}, {1, 1}, {2, 3}}));
}

// Corners are longitude first, then latitude. A closed ring repeats its first corner and an open
// one does not; both have to clip alike.
Ring square(double west, double south, double east, double north, bool closed) {
  Ring ring = {{west, south}, {east, south}, {east, north}, {west, north}};
  if (closed) ring.push_back(ring.front());
  return ring;
}

TEST(DetectLeaks, SectorClip) {
  // Two clouds, around (0, 0) and 500 m north; a degree is about 111 km.
  std::vector<SensorPointRecord> rows;
  add_cloud(rows, 0, 0, 3);
  add_cloud(rows, 500, 0, 3);
  const double m = kDegreesPerMetre;
  for (const bool closed : {false, true}) {
    // The first ring is the outline and the second a hole. The hole reaches 10 m out, which takes
    // in the first cloud's centre and its readings at -1, 0 and 1 m.
    const PolygonRings holed = {square(-100 * m, -100 * m, 100 * m, 100 * m, closed),
                                square(-10 * m, -10 * m, 10 * m, 10 * m, closed)};
    const PolygonRings around_first = {square(-50 * m, -50 * m, 50 * m, 50 * m, closed)};
    const PolygonRings around_second = {square(-50 * m, 450 * m, 50 * m, 550 * m, closed)};
    const PolygonRings far_away = {square(1.0, 1.0, 2.0, 2.0, closed)};
    // Two corners enclose nothing, though the line between them runs through the centre of the
    // first cloud.
    const PolygonRings degenerate = {{{-1.0, -1.0}, {1.0, 1.0}}};
    struct Case {
      const char* name;
      std::vector<PolygonRings> sectors;
      std::vector<std::uint32_t> counts;  // point counts of the leaks kept
      double first_north_m;               // of the first leak kept
    };
    const Case cases[] = {
        {"no sectors", {}, {3, 3}, 0},
        {"in a hole of the first polygon, inside the second", {holed, around_first}, {3}, 0},
        {"in a hole only", {holed}, {}, 0},
        {"inside none", {far_away, degenerate}, {}, 0},
        {"the second cloud's sector", {around_second}, {3}, 500},
        {"a polygon without rings is skipped", {PolygonRings{}, around_second}, {3}, 500},
    };
    for (const Case& c : cases) {
      const std::vector<DetectedLeak> leaks = detect(rows, {}, c.sectors);
      std::vector<std::uint32_t> counts;
      for (std::size_t i = 0; i < leaks.size(); ++i) {
        counts.push_back(leaks[i].point_count);
        // Numbers are given after the clip, so the second cloud is number 0 when it alone is kept.
        EXPECT_EQ(leaks[i].cluster_id, i) << c.name;
      }
      EXPECT_EQ(counts, c.counts) << c.name << (closed ? ", closed rings" : ", open rings");
      if (!leaks.empty()) {
        EXPECT_NEAR(leaks[0].lat / m, c.first_north_m, 1e-6) << c.name;
      }
    }
  }
}

TEST(DetectLeaks, TheSameInputGivesTheSameBits) {
  std::vector<SensorPointRecord> rows;
  for (int k = 0; k < 400; ++k) {
    // Values run from 250 to below 550, so some readings fall under the threshold. Times run from
    // 1000 to 1399, which takes in both wind samples, so the wind weights take part too.
    rows.push_back(reading(std::fmod(k * 37.3, 230.0), std::fmod(k * 11.9, 170.0), 250.0 + std::fmod(k * 7.7, 300.0),
                           1000 + k));
  }
  const std::vector<WindSampleRecord> wind = {sample(200, 3, 1100), sample(230, 5, 1200)};
  const std::vector<DetectedLeak> first = detect(rows, wind, {}, with_min_samples(3));
  const std::vector<DetectedLeak> second = detect(rows, wind, {}, with_min_samples(3));
  // Two empty results would agree without showing anything.
  ASSERT_FALSE(first.empty());
  ASSERT_EQ(first.size(), second.size());
  for (std::size_t i = 0; i < first.size(); ++i) {
    // Comparing doubles with == takes 0.0 and -0.0 as equal; their bit patterns differ.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(first[i].lat), std::bit_cast<std::uint64_t>(second[i].lat));
    EXPECT_EQ(std::bit_cast<std::uint64_t>(first[i].lon), std::bit_cast<std::uint64_t>(second[i].lon));
    EXPECT_EQ(first[i], second[i]);
  }
}

}  // namespace
}  // namespace korv
