/*
 * Feeds KML, built as strings or written into a temporary directory, to kml_to_features and
 * read_kml_features and checks what comes back. A successful read is judged by its features (name,
 * WKB geometry, latitude and longitude box) and by the warnings for geometry that was passed over;
 * a failed one by its displayed error text. Small helpers flatten a result into plain vectors, so
 * one EXPECT_EQ compares contents and order together. The table-driven tests use an empty error or
 * an empty box to choose which branch of the loop checks a row.
 */
#include "ingest/kml_features.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "ingest/ingest_app_error.hpp"
#include "ingest/wkb/wkb.hpp"
#include "testsupport/testsupport.hpp"
#include "zip_builder.hpp"
#include "testsupport/bounded_run.hpp"

namespace korv {
namespace {

using testing::TempDir;
using testing::write_file;

// Goes through the application error, so the expected strings carry its "format: " prefix in front
// of the reader's own message.
std::string error_text(const IngestError& error) { return app_error_from_ingest(error).display(); }

// A feature without a name shows as "(none)", which differs from the "(unnamed)" that the warnings
// use.
std::vector<std::string> names_of(const KmlFeatures& read) {
  std::vector<std::string> names;
  for (const auto& feature : read.features) names.push_back(feature.name.value_or("(none)"));
  return names;
}

// Keeps the order of read.ignored, so a comparison also fails when the right warnings come in the
// wrong order.
std::vector<std::string> warnings_of(const KmlFeatures& read) {
  std::vector<std::string> warnings;
  for (const auto& ignored : read.ignored) warnings.push_back(ignored_warning(ignored));
  return warnings;
}

// std::byte neither converts to nor compares with integers, so the bytes are copied out to let
// tests compare them with plain numbers.
std::vector<unsigned char> bytes_of(const std::vector<std::byte>& wkb) {
  std::vector<unsigned char> bytes;
  for (auto b : wkb) bytes.push_back(static_cast<unsigned char>(b));
  return bytes;
}

// The walk's fixture: nested folders with every kind of placemark.
std::string walk_kml(bool altitudes) {
  // Turns "4,0" into "4,0,10" when altitudes are wanted. The polygon rings all pass through here,
  // while some points and lines below are fixed text without altitude in both variants.
  auto c = [altitudes](std::string xy) { return altitudes ? xy + ",10" : xy; };
  // Puts one coordinate on each line with leading spaces, so the reader has to split on newlines
  // as well as blanks.
  auto ring = [&](std::vector<std::string> points) {
    std::string text = "<LinearRing><coordinates>\n";
    for (auto& p : points) text += "  " + c(p) + "\n";
    return text + "</coordinates></LinearRing>";
  };
  // The rings passed in here are three points long and do not repeat the first point, unlike the
  // closed rings of 'Field A'.
  auto polygon = [&](std::vector<std::string> outer) {
    return "<Polygon><outerBoundaryIs>" + ring(std::move(outer)) + "</outerBoundaryIs></Polygon>";
  };
  // The colour "zzzz" and the altitude mode "nonsense" are not valid KML values and must not make
  // the read fail. The polygon placed straight in a Folder, and the placemarks 'No geometry' and
  // 'Empty', must leave neither a feature nor a warning.
  return R"(<?xml version="1.0" encoding="UTF-8"?>
<kml xmlns="http://www.opengis.net/kml/2.2"><Document><name>site</name>
<Style id="s"><LineStyle><color>zzzz</color></LineStyle></Style>
<Folder><name>outer</name><Folder><name>inner</name>
  <Placemark><name>Field A</name><Polygon><altitudeMode>nonsense</altitudeMode>
    <outerBoundaryIs>)" +
         ring({"0,0", "4,0", "4,4", "0,4", "0,0"}) + "</outerBoundaryIs><innerBoundaryIs>" +
         ring({"1,1", "2,1", "2,5", "1,1"}) + R"(</innerBoundaryIs></Polygon></Placemark>
  <Placemark><name>Pair</name><MultiGeometry>)" +
         polygon({"10,10", "11,10", "11,11"}) + polygon({"20,-5", "21,-5", "21,-4"}) +
         R"(</MultiGeometry></Placemark>
</Folder>
<Placemark><name>P1</name><Point><coordinates>)" +
         c("1,2") + R"(</coordinates></Point></Placemark>
<Placemark><LineString><coordinates>1,2 3,4</coordinates></LineString></Placemark>
<Placemark><name>Mix</name><MultiGeometry><Point><coordinates>1,2</coordinates></Point>
  <LineString><coordinates>1,2 3,4</coordinates></LineString></MultiGeometry></Placemark>
</Folder>
<Placemark><name>Both</name><MultiGeometry>)" +
         polygon({"30,30", "31,30", "31,31"}) + R"(<Point><coordinates>5,5</coordinates></Point>
</MultiGeometry></Placemark>
<Folder>)" + polygon({"40,40", "41,40", "41,41"}) + R"(</Folder>
<Placemark><name>No geometry</name></Placemark>
<Placemark><name>Empty</name><MultiGeometry></MultiGeometry></Placemark>
</Document></kml>
)";
}

// Once a placemark has a polygon, its other geometry goes unreported: 'Both' also holds a Point
// but gives no warning. 'Mix' holds a Point and then a LineString and gives a single warning,
// which names the LineString.
TEST(KmlWalk, PolygonPlacemarksBecomeFeaturesAndTheRestWarnings) {
  auto read = kml_to_features(walk_kml(true));
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_EQ(names_of(*read), (std::vector<std::string>{"Field A", "Pair", "Both"}));
  EXPECT_EQ(warnings_of(*read),
            (std::vector<std::string>{"ignored Point on 'P1'", "ignored LineString on '(unnamed)'",
                                      "ignored LineString on 'Mix'"}));

  // 'Field A' has a closed outer ring of five points and one hole, so decoding must give one
  // polygon of two rings. The index [1][2] picks the hole's third point, "2,5".
  const auto& field = read->features[0];
  auto field_rings = decode_wkb_polygons(field.geom_wkb);
  ASSERT_TRUE(field_rings);
  ASSERT_EQ(field_rings->size(), 1u);
  ASSERT_EQ((*field_rings)[0].size(), 2u);  // outer ring, then the hole
  EXPECT_EQ((*field_rings)[0][0].size(), 5u);
  EXPECT_EQ((*field_rings)[0][1][2].y, 5.0);
  // Byte 0 of WKB is the byte order and byte 1 the low byte of the type. Type 3 is Polygon, so a
  // single polygon is not wrapped in a MultiPolygon.
  EXPECT_EQ(bytes_of(field.geom_wkb)[1], 3);
  EXPECT_EQ((std::vector<double>{field.min_lat, field.max_lat, field.min_lon, field.max_lon}),
            (std::vector<double>{0, 5, 0, 4}));  // the hole reaches latitude 5

  // The nine bytes are the WKB header in little-endian order: byte order 1, type 6 for
  // MultiPolygon, then a count of 2. The size is asserted first because begin() + 9 would be out
  // of range on a shorter vector.
  const auto& pair = read->features[1];
  auto pair_bytes = bytes_of(pair.geom_wkb);
  ASSERT_GE(pair_bytes.size(), 9u);
  EXPECT_EQ(std::vector<unsigned char>(pair_bytes.begin(), pair_bytes.begin() + 9),
            (std::vector<unsigned char>{1, 6, 0, 0, 0, 2, 0, 0, 0}));
  // The box spans both polygons: latitudes 10 to 11 and -5 to -4 give -5 to 11, and longitudes 10
  // to 11 and 20 to 21 give 10 to 21.
  EXPECT_EQ((std::vector<double>{pair.min_lat, pair.max_lat, pair.min_lon, pair.max_lon}),
            (std::vector<double>{-5, 11, 10, 21}));

  // Whole features are compared, so an altitude that leaked into the WKB would show up here as
  // well as one that disturbed the box. The sizes are asserted equal first, since the loop indexes
  // both vectors.
  auto flat = kml_to_features(walk_kml(false));
  ASSERT_TRUE(flat);
  ASSERT_EQ(flat->features.size(), read->features.size());
  for (std::size_t i = 0; i < flat->features.size(); ++i) {
    EXPECT_EQ(flat->features[i], read->features[i]) << "altitudes change feature " << i;
  }
}

// The name comes in pieces: blank text, a CDATA section whose "<field>" is literal, and text with
// an entity to decode. Only the outer whitespace goes; the space between the pieces stays.
TEST(KmlWalk, NamesJoinTextAndCdataAndAreTrimmed) {
  auto read = kml_to_features(R"(<Placemark><name>
      <![CDATA[North <field>]]> &amp; more  </name><Point><coordinates>1,2</coordinates></Point></Placemark>)");
  ASSERT_TRUE(read);
  EXPECT_EQ(warnings_of(*read), (std::vector<std::string>{"ignored Point on 'North <field> & more'"}));
}

// Good and bad polygons alternate with a Point, so the test shows that a skipped polygon does not
// end the walk and that both kinds of warning share one list in document order.
TEST(KmlWalk, EmptyAndNanPolygonsAreSkippedWithAWarningInOrder) {
  auto read = kml_to_features(R"(<Document>
  <Placemark><name>Good1</name><Polygon><outerBoundaryIs><LinearRing><coordinates>
    1,1 nan,3 2,2</coordinates></LinearRing></outerBoundaryIs></Polygon></Placemark>
  <Placemark><name>Bad</name><Polygon><outerBoundaryIs><LinearRing><coordinates>
    nan,nan NaN,1</coordinates></LinearRing></outerBoundaryIs></Polygon></Placemark>
  <Placemark><name>P</name><Point><coordinates>1,2</coordinates></Point></Placemark>
  <Placemark><Polygon><outerBoundaryIs><LinearRing></LinearRing></outerBoundaryIs></Polygon></Placemark>
  <Placemark><name>Good2</name><Polygon><outerBoundaryIs><LinearRing><coordinates>
    5,5 6,6</coordinates></LinearRing></outerBoundaryIs></Polygon></Placemark>
</Document>)");
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_EQ(names_of(*read), (std::vector<std::string>{"Good1", "Good2"}));
  EXPECT_EQ(warnings_of(*read),
            (std::vector<std::string>{"ignored empty Polygon on 'Bad'", "ignored Point on 'P'",
                                      "ignored empty Polygon on '(unnamed)'"}));
  // The coordinate "nan,3" still counts for its latitude: max_lat is 3, although the fully finite
  // coordinates reach only 2. The longitudes come from 1 and 2 alone.
  const auto& good = read->features[0];
  // The NaN longitude leaves the box as the finite coordinates give it.
  EXPECT_EQ((std::vector<double>{good.min_lat, good.max_lat, good.min_lon, good.max_lon}),
            (std::vector<double>{1, 3, 1, 2}));
}

// Infinity is treated more strictly than NaN: one infinite part removes the whole coordinate from
// the box, including its finite half.
TEST(KmlWalk, CoordinatesWithAnInfinitePartStayOutOfTheBox) {
  struct Case {
    const char* coordinates;
    std::vector<double> box;  // min_lat, max_lat, min_lon, max_lon; empty: skipped
  };
  // 1e400 is too large for a double and must act as infinity, not as a parse error. In the last
  // row "1e400,5" and "2,-inf" drop out, leaving "0,0" and "4,2", hence latitudes 0 to 2 and
  // longitudes 0 to 4. "nan,1 2,nan" has a finite latitude and a finite longitude, but in
  // different coordinates, and is still skipped.
  const Case cases[] = {
      {"inf,inf inf,inf", {}},
      {"-inf,1 inf,2", {}},
      {"1,1e400 2,1e400 3,-1e400", {}},
      {"inf,1 5,inf", {}},
      {"nan,1 2,nan", {}},
      {"0,0 1e400,5 4,2 2,-inf", {0, 2, 0, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.coordinates);
    auto read = kml_to_features(std::string("<Placemark><name>P</name><Polygon><outerBoundaryIs><LinearRing>"
                                            "<coordinates>") +
                                c.coordinates + "</coordinates></LinearRing></outerBoundaryIs></Polygon></Placemark>");
    ASSERT_TRUE(read) << read.error().display();
    if (c.box.empty()) {
      EXPECT_TRUE(read->features.empty());
      EXPECT_EQ(warnings_of(*read), (std::vector<std::string>{"ignored empty Polygon on 'P'"}));
      // A skipped polygon has no feature, so the checks below, which read features[0], must not
      // run for it.
      continue;
    }
    ASSERT_EQ(read->features.size(), 1u);
    const auto& feature = read->features[0];
    EXPECT_EQ((std::vector<double>{feature.min_lat, feature.max_lat, feature.min_lon, feature.max_lon}), c.box);
  }
}

// Pins the exact error texts, and the loose input that must still be read: no kml root, prefixed
// element names, and numbers such as "+1.5", ".5" and "1E-3".
TEST(KmlText, ReaderErrorsAndAcceptedShapes) {
  struct Case {
    const char* label;
    std::string text;
    std::string error;  // empty: reads, giving `features` features
    // Defaults to zero so that rows expecting an error can leave it out.
    std::size_t features = 0;
  };
  const std::string polygon =
      "<Polygon><outerBoundaryIs><LinearRing><coordinates>1,2 3,4 5,6</coordinates></LinearRing>"
      "</outerBoundaryIs></Polygon>";
  auto placemark_with = [](std::string coordinates) {
    return "<Placemark><Polygon><outerBoundaryIs><LinearRing><coordinates>" + coordinates +
           "</coordinates></LinearRing></outerBoundaryIs></Polygon></Placemark>";
  };
  // In "1,2 5" the second coordinate has no comma and no latitude, which is reported as an empty
  // coordinate, whereas the "a" of "a,5" is reported as a bad number.
  const Case cases[] = {
      {"empty", "", "format: kml parse error: kml parse: No KML elements found"},
      {"text only", "PK\n", "format: kml parse error: kml parse: No KML elements found"},
      {"comment only", "<!-- none -->", "format: kml parse error: kml parse: No KML elements found"},
      {"no outer boundary", "<Placemark><Polygon><innerBoundaryIs/></Polygon></Placemark>",
       "format: kml parse error: kml parse: Geometry is invalid: Polygon must have an outer boundary"},
      {"bad number", placemark_with("1,2 a,5"),
       "format: kml parse error: kml parse: Error parsing number from: a"},
      {"lone number", placemark_with("1,2 5"), "format: kml parse error: kml parse: Coordinate empty"},
      {"two top-level placemarks", "<Placemark>" + polygon.substr(0) + "</Placemark><Placemark>" + polygon +
                                       "</Placemark>",
       "", 2},
      {"prefixed elements",
       "<?xml version=\"1.0\"?>\n<kml:kml xmlns:kml=\"http://www.opengis.net/kml/2.2\"><kml:Document>"
       "<kml:Placemark><kml:name>A</kml:name><kml:Polygon><kml:outerBoundaryIs><kml:LinearRing>"
       "<kml:coordinates>1,2 3,4</kml:coordinates></kml:LinearRing></kml:outerBoundaryIs></kml:Polygon>"
       "</kml:Placemark></kml:Document></kml:kml>",
       "", 1},
      {"signs and exponents", placemark_with("+1.5,-2e1,3 .5,1E-3"), "", 1},
  };
  for (const auto& c : cases) {
    auto read = kml_to_features(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(read) << c.label << ": " << read.error().display();
      EXPECT_EQ(read->features.size(), c.features) << c.label;
    } else {
      ASSERT_FALSE(read) << c.label;
      EXPECT_EQ(error_text(read.error()), c.error) << c.label;
    }
  }
  // Only the start of the message is compared; the detail after "malformed XML: " is left open and
  // is printed if the check fails.
  auto unclosed = kml_to_features("<kml><Document><Placemark></Document></kml>");
  ASSERT_FALSE(unclosed);
  EXPECT_TRUE(error_text(unclosed.error())
                  .starts_with("format: kml parse error: kml parse: Encountered malformed XML: "))
      << error_text(unclosed.error());
}

// `levels` elements named `name`, each inside the one before, around `core`.
std::string nested(std::string_view name, std::size_t levels, std::string_view core = "") {
  std::string text;
  // One level costs "<name>" plus "</name>", that is 2 * size + 5 bytes: 17 for "Folder".
  // Reserving up front avoids repeated regrowth when a million levels are built, about 17 MB.
  text.reserve(levels * (2 * name.size() + 5) + core.size());
  for (std::size_t level = 0; level < levels; ++level) text.append("<").append(name).append(">");
  text += core;
  for (std::size_t level = 0; level < levels; ++level) text.append("</").append(name).append(">");
  return text;
}

// The limit has to stop the walk long before the deepest rows could exhaust the stack, so they
// must return an ordinary error.
TEST(KmlText, NestingBeyondAThousandLevelsIsRefusedNotACrash) {
  const std::string placemark =
      "<Placemark><Polygon><outerBoundaryIs><LinearRing><coordinates>1,2 3,4 5,6</coordinates>"
      "</LinearRing></outerBoundaryIs></Polygon></Placemark>";
  const std::string polygon =
      "<Polygon><outerBoundaryIs><LinearRing><coordinates>1,2 3,4 5,6</coordinates></LinearRing>"
      "</outerBoundaryIs></Polygon>";
  const std::string refused = "format: kml parse error: kml parse: elements nested deeper than 1000";
  struct Case {
    const char* label;
    std::string text;
    std::string error;  // empty: one feature
  };
  // With 998 folders, the placemark and the polygon make exactly 1,000. In the mixed row 600
  // folders alone would pass, but 600 + 1 + 600 + 1 is 1,202. Elements the reader has no use for
  // do not count, so 100,000 nested ExtendedData are accepted.
  const Case cases[] = {
      // Each folder, the placemark and its polygon are a level each.
      {"1,000 levels", nested("Folder", 998, placemark), ""},
      {"1,001 levels", nested("Folder", 999, placemark), refused},
      {"15,000 folders", nested("Folder", 15'000, placemark), refused},
      {"50,000 folders", nested("Folder", 50'000), refused},
      {"1,000,000 folders", nested("Folder", 1'000'000), refused},
      {"20,000 multi-geometries", "<Placemark>" + nested("MultiGeometry", 20'000, polygon) + "</Placemark>", refused},
      {"folders and multi-geometries counted together",
       nested("Folder", 600, "<Placemark>" + nested("MultiGeometry", 600, polygon) + "</Placemark>"), refused},
      {"100,000 elements it does not read", placemark + nested("ExtendedData", 100'000), ""},
  };
  for (const auto& c : cases) {
    auto read = kml_to_features(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(read) << c.label << ": " << read.error().display();
      EXPECT_EQ(read->features.size(), 1u) << c.label;
    } else {
      ASSERT_FALSE(read) << c.label;
      EXPECT_EQ(error_text(read.error()), c.error) << c.label;
    }
  }
  // The same limit must hold for text that arrives through an archive member.
  TempDir dir;
  write_file(dir / "deep.kmz", testing::build_zip({{"doc.kml", nested("Folder", 15'000, placemark)}}));
  auto member = read_kml_features(dir / "deep.kmz");
  ASSERT_FALSE(member);
  EXPECT_EQ(error_text(member.error()), refused);
}

// Entities declared in a DOCTYPE must come out as their literal reference.
TEST(KmlText, DoctypeEntitiesAreNeitherFetchedNorExpanded) {
  TempDir dir;
  // The file really exists, so a reader that did resolve the entity would put its content in the
  // name and fail the check.
  write_file(dir / "secret.txt", "TOP-SECRET");
  std::string xxe = "<?xml version=\"1.0\"?>\n<!DOCTYPE kml [<!ENTITY xxe SYSTEM \"file://" +
                    (dir / "secret.txt").string() + "\">]>\n<kml><Placemark><name>&xxe;</name>" +
                    "<Polygon><outerBoundaryIs><LinearRing><coordinates>1,2 3,4</coordinates>"
                    "</LinearRing></outerBoundaryIs></Polygon></Placemark></kml>";
  auto read = kml_to_features(xxe);
  ASSERT_TRUE(read) << read.error().display();
  ASSERT_EQ(read->features.size(), 1u);
  EXPECT_EQ(read->features[0].name, "&xxe;");

  std::string laughs = "<?xml version=\"1.0\"?>\n<!DOCTYPE kml [\n<!ENTITY lol \"lol\">\n";
  // Each level refers ten times to the one before, so expanding "&lol9;" would give 10^9 copies of
  // "lol", about 3 GB.
  for (int level = 1; level <= 9; ++level) {
    std::string previous = level == 1 ? "lol" : "lol" + std::to_string(level - 1);
    laughs += "<!ENTITY lol" + std::to_string(level) + " \"";
    for (int i = 0; i < 10; ++i) laughs += "&" + previous + ";";
    laughs += "\">\n";
  }
  laughs += "]>\n<kml><Placemark><name>&lol9;</name><Point><coordinates>1,2</coordinates></Point>"
            "</Placemark></kml>";
  // The clock is read right around the call, so building the text is not counted towards the 200
  // ms.
  auto started = testing::thread_cpu_now();
  auto bomb = kml_to_features(laughs);
  auto elapsed = testing::thread_cpu_now() - started;
  ASSERT_TRUE(bomb) << bomb.error().display();
  EXPECT_EQ(warnings_of(*bomb), (std::vector<std::string>{"ignored Point on '&lol9;'"}));
  EXPECT_LT(elapsed, std::chrono::milliseconds(200));
}

// The extension plays no part: an archive named .kml and plain text named .kmz are both read.
TEST(KmlFile, KindComesFromTheFirstBytes) {
  TempDir dir;
  const std::string kml =
      "<Placemark><name>A</name><Polygon><outerBoundaryIs><LinearRing><coordinates>1,2 3,4"
      "</coordinates></LinearRing></outerBoundaryIs></Polygon></Placemark>";
  struct Case {
    const char* file;
    std::string content;
    std::string error;  // empty: one feature
  };
  // "PK" and a newline alone go to the KML parser, while longer text that starts with "PK" goes to
  // the archive reader and fails there. In the last row the byte 0xE9 is followed by "<", which is
  // not a valid UTF-8 sequence.
  const Case cases[] = {
      {"zip.kml", testing::build_zip({{"doc.kml", kml}}), ""},
      {"text.kmz", kml, ""},
      {"pk.kmz", "PK\n", "format: kml parse error: kml parse: No KML elements found"},
      {"empty.kml", "", "format: kml parse error: kml parse: No KML elements found"},
      {"pk-text.kmz", "PK is not an archive\n",
       "format: kml parse error: invalid Zip archive: Could not find EOCD"},
      {"latin1.kml", "<Placemark><name>caf\xe9</name></Placemark>",
       "format: io: stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    write_file(dir / c.file, c.content);
    auto read = read_kml_features(dir / c.file);
    if (c.error.empty()) {
      ASSERT_TRUE(read) << c.file << ": " << read.error().display();
      EXPECT_EQ(names_of(*read), std::vector<std::string>{"A"}) << c.file;
    } else {
      ASSERT_FALSE(read) << c.file;
      EXPECT_EQ(error_text(read.error()), c.error) << c.file;
    }
  }
  // Nothing was written under this name, so opening it fails with error 2, ENOENT.
  auto missing = read_kml_features(dir / "missing.kml");
  ASSERT_FALSE(missing);
  EXPECT_EQ(error_text(missing.error()), "format: io: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace korv
