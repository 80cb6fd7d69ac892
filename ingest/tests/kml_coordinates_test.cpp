// Coordinates are read once, while the document is parsed: numbers by the
// survey files' syntax, rings of any length kept whole, and boxes that
// ignore NaN exactly as std::fmin and std::fmax do.

#include <gtest/gtest.h>
#include <math.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "ingest/ingest_app_error.hpp"
#include "ingest/kml_features.hpp"
#include "ingest/number_syntax.hpp"
#include "ingest/wkb/wkb.hpp"

namespace korv {
namespace {

std::string placemark(const std::string& coordinates) {
  return "<Placemark><Polygon><outerBoundaryIs><LinearRing><coordinates>" + coordinates +
         "</coordinates></LinearRing></outerBoundaryIs></Polygon></Placemark>";
}

// The outer ring of the only feature, or the error as the command shows it.
std::expected<Ring, std::string> outer_ring(const std::string& kml) {
  // Each failure is turned into text, so callers can compare one string whether the KML or the
  // stored geometry was at fault.
  auto read = kml_to_features(kml);
  if (!read) return std::unexpected(app_error_from_ingest(read.error()).display());
  if (read->features.size() != 1)
    return std::unexpected("features: " + std::to_string(read->features.size()));
  auto polygons = decode_wkb_polygons(read->features[0].geom_wkb);
  if (!polygons) return std::unexpected(polygons.error().display());
  // The first index picks the polygon and the second its ring, the outer one coming first.
  return (*polygons)[0][0];
}

// NaNs match when their signs do, whatever their payload; other values must match bit for bit,
// which keeps 0 and -0 apart.
bool same_number(double read, double expected) {
  if (std::isnan(expected)) return std::isnan(read) && std::signbit(read) == std::signbit(expected);
  return std::bit_cast<std::uint64_t>(read) == std::bit_cast<std::uint64_t>(expected);
}

// What the survey files' syntax gives for a part, NaN keeping its sign.
std::optional<double> survey_number(const std::string& part) {
  auto value = NumberSyntax().parse(part);
  // Negating gives the minus text a set sign bit only if parse returned a NaN whose sign bit was
  // clear.
  if (value && std::isnan(*value) && part.starts_with('-')) value = -*value;
  return value;
}

// The part is placed as the longitude of the first of two points, so a misread part would show in
// x, in y or in the point count. When the survey syntax refuses the part, the KML reader must
// refuse it too and quote it unchanged. A failed ASSERT leaves only this helper, so the caller's
// loop goes on to the next part.
void expect_read_as_survey_number(const std::string& part) {
  auto ring = outer_ring(placemark(part + ",1.5 0,0"));
  auto expected = survey_number(part);
  if (!expected) {
    ASSERT_FALSE(ring) << part;
    EXPECT_EQ(ring.error(),
              "format: kml parse error: kml parse: Error parsing number from: " + part);
    return;
  }
  ASSERT_TRUE(ring) << part << ": " << ring.error();
  ASSERT_EQ(ring->size(), 2u) << part;
  EXPECT_TRUE(same_number((*ring)[0].x, *expected)) << part << " read as " << (*ring)[0].x;
  EXPECT_EQ((*ring)[0].y, 1.5) << part;
}

TEST(KmlCoordinates, NumbersAreTheSurveySyntax) {
  // No expected values are listed, because each part is judged by what NumberSyntax makes of it.
  // The long integers test rounding: 9007199254740993 is 2^53 + 1, which a double cannot hold, so
  // it rounds to 9007199254740992.
  const char* parts[] = {"7.123456",
                         "-51.000001",
                         "0",
                         "-0",
                         "-0.0",
                         ".5",
                         "-.5",
                         "5.",
                         "00012.5000",
                         "123456789012345",
                         "1234567890123456",
                         "0.1234567890123456789",
                         "999999999999999.5",
                         "9007199254740993",
                         "+1.5",
                         "1e3",
                         "-2.5E-3",
                         "nan",
                         "-NaN",
                         "inf",
                         "-Infinity",
                         "1e400",
                         "1.2.3",
                         "1..2",
                         "-",
                         ".",
                         "",
                         "1-2",
                         "0x10"};
  for (const char* part : parts) expect_read_as_survey_number(part);
}

TEST(KmlCoordinates, RandomDecimalsMatchTheSurveySyntax) {
  // The fixed seed gives the same parts in every run, so a failure can be repeated.
  std::mt19937_64 random(20261215);
  for (int i = 0; i < 3000; ++i) {
    const int digits = 1 + static_cast<int>(random() % 18);
    std::string part = random() % 3 == 0 ? "-" : "";
    const int point = static_cast<int>(random() % (digits + 1));
    for (int d = 0; d < digits; ++d) {
      // A point is left out one time in four even where its place is reached, so integers of up to
      // 18 digits come up often.
      if (d == point && random() % 4 != 0) part += '.';
      part += static_cast<char>('0' + random() % 10);
    }
    expect_read_as_survey_number(part);
  }
}

TEST(KmlCoordinates, TupleErrorsKeepTheirOrder) {
  struct Case {
    const char* coordinates;
    const char* error;  // after "kml parse: "
  };
  // A tuple without a comma is reported as empty before its text is looked at as a number, so abc
  // gives the same error as 5. With a comma, the first bad part is named, even past the third:
  // 1,2,3,4,y names y. An empty part between or after commas is an error, not a zero.
  const Case cases[] = {
      {"5", "Coordinate empty"},
      {"abc", "Coordinate empty"},
      {"1,2 3", "Coordinate empty"},
      {"a,5", "Error parsing number from: a"},
      {"1,b", "Error parsing number from: b"},
      {"1,2,x", "Error parsing number from: x"},
      {"1,2,3,4,y", "Error parsing number from: y"},
      {"1,,2", "Error parsing number from: "},
      {"1,2,", "Error parsing number from: "},
      {",1", "Error parsing number from: "},
      {"1.2.3,4", "Error parsing number from: 1.2.3"},
      {"1,2\t\r\n3,x", "Error parsing number from: x"},
  };
  for (const auto& c : cases) {
    auto ring = outer_ring(placemark(c.coordinates));
    ASSERT_FALSE(ring) << c.coordinates;
    EXPECT_EQ(ring.error(), std::string("format: kml parse error: kml parse: ") + c.error)
        << c.coordinates;
  }
  // Spaces, tabs and line breaks all separate tuples, and those at either end add none. A tuple
  // may have two or three parts, so this text holds 1,2,3 then 4,5 then 6,7.
  auto spaced = outer_ring(placemark("\n  1,2,3\t4,5  \r\n 6,7 "));
  ASSERT_TRUE(spaced) << spaced.error();
  EXPECT_EQ(spaced->size(), 3u);
}

// Rings longer than any storage block, and enough of them to fill many.
TEST(KmlCoordinates, LongAndManyRingsKeepEveryPoint) {
  // Both the seed and the point's index go into each tuple, so a point from another ring or place
  // is likely to differ. Seed 7 at point 1234 gives 7.234,-64.007, since 1234 % 90 is 64.
  auto ring_text = [](int points, int seed) {
    std::string text;
    char tuple[64];
    for (int p = 0; p < points; ++p) {
      std::snprintf(tuple, sizeof tuple, "%d.%03d,-%d.%03d ", seed % 180, p % 1000, p % 90,
                    seed % 1000);
      text += tuple;
    }
    return text;
  };
  std::string kml = "<Document>" + placemark(ring_text(300000, 7));
  for (int i = 0; i < 2000; ++i) kml += placemark(ring_text(97 + i % 300, i));
  kml += "</Document>";
  auto read = kml_to_features(kml);
  ASSERT_TRUE(read) << read.error().display();
  ASSERT_EQ(read->features.size(), 2001u);
  for (std::size_t f = 0; f < read->features.size(); ++f) {
    // Feature 0 is the long ring, so feature f comes from loop index f - 1. Feature 302 has seed
    // 301 and 97 + 301 % 300 = 98 points. These formulas must follow the ones that built the
    // document.
    const int seed = f == 0 ? 7 : static_cast<int>(f - 1);
    const int points = f == 0 ? 300000 : 97 + seed % 300;
    auto polygons = decode_wkb_polygons(read->features[f].geom_wkb);
    ASSERT_TRUE(polygons);
    const Ring& ring = (*polygons)[0][0];
    ASSERT_EQ(ring.size(), static_cast<std::size_t>(points)) << f;
    // The step grows with p, from 1 below point 50 to 2 at 50 and 21 at 1000, so the long ring is
    // sampled along its length without parsing all its points again.
    for (int p = 0; p < points; p += 1 + p / 50) {
      char lon[32], lat[32];
      std::snprintf(lon, sizeof lon, "%d.%03d", seed % 180, p % 1000);
      std::snprintf(lat, sizeof lat, "-%d.%03d", p % 90, seed % 1000);
      // The expected value is parsed from the same text that was written, so exact equality is
      // fair; working it out by arithmetic could round differently.
      ASSERT_EQ(ring[p].x, *survey_number(lon)) << f << " point " << p;
      ASSERT_EQ(ring[p].y, *survey_number(lat)) << f << " point " << p;
    }
  }
}

// The library's own functions, called: the compiler's inline expansion of
// std::fmin may settle a tie of 0 and -0 the other way.
double (*volatile library_fmin)(double, double) = ::fmin;
// Being volatile, the pointer is read again at each call, so the compiler cannot assume its target
// and expand the function inline.
double (*volatile library_fmax)(double, double) = ::fmax;

TEST(KmlCoordinates, BoxWidensAsFminAndFmaxDo) {
  constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const std::vector<std::vector<double>> sequences = {
      {0.0, -0.0}, {-0.0, 0.0},        {0.0, -0.0, 0.0},  {kNan, 1.0, kNan, -2.0},
      {kNan},      {-kInf, kInf, 3.0}, {-0.0, kNan, 0.0}, {5.0, 5.0, -0.0, 0.0, -0.0}};
  for (const auto& values : sequences) {
    auto box = LatLonBox::empty();
    auto fold = LatLonBox::empty();
    for (double value : values) {
      // Longitude gets the negated value, so one sequence tries both orders of a signed-zero tie:
      // 0 then -0 for latitude is -0 then 0 for longitude.
      box.include(value, -value);
      // The whole point is skipped, not just the infinite part: -inf, inf, 3 must leave a box
      // holding only latitude 3 and longitude -3.
      if (std::isinf(value)) continue;  // a coordinate with an infinite part stays out
      fold.min_lat = library_fmin(fold.min_lat, value);
      fold.max_lat = library_fmax(fold.max_lat, value);
      fold.min_lon = library_fmin(fold.min_lon, -value);
      fold.max_lon = library_fmax(fold.max_lon, -value);
    }
    // A plain == would accept 0 for -0 and miss the ties this test is about. For NaN, 1, NaN, -2
    // both boxes run from -2 to 1 in latitude and from -1 to 2 in longitude.
    EXPECT_TRUE(same_number(box.min_lat, fold.min_lat) && same_number(box.max_lat, fold.max_lat) &&
                same_number(box.min_lon, fold.min_lon) && same_number(box.max_lon, fold.max_lon))
        << "sequence of " << values.size() << " starting " << values[0];
  }
}

}  // namespace
}  // namespace korv
