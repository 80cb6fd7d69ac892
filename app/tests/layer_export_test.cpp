// layer_export over the bus on a fixture project: the refusals, every file
// against its golden, geometry faults and how the chosen file is replaced.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "app/commands/export/csv_export.hpp"
#include "app/commands/export/kml_export.hpp"
#include "app/tests/export_testing.hpp"
#include "app/tests/layer_edit_testing.hpp"
#include "core/export_text.hpp"

namespace korv::testing {
namespace {

namespace fs = std::filesystem;

// The reply is compared as whole text, so rowsWritten has to be its only field and a bare number:
// for 3 rows the payload is {"rowsWritten":3}.
std::string rows_reply(std::uint64_t rows) {
  return ok_reply(R"({"rowsWritten":)" + std::to_string(rows) + "}");
}

// gtest constructs a new fixture for each test, so layer ids and output files from one test are
// not seen by the next.
class LayerExport : public ExportProjectTest {
 protected:
  // This initializer runs after the base class constructor, so make_export_layers may rely on what
  // the base has set up.
  ExportLayers layers = make_export_layers();
};

TEST_F(LayerExport, RefusalsTouchNothing) {
  // Six of the cases name this existing file as their target, so a refusal that came only after
  // the target had been replaced would have something to destroy.
  const fs::path earlier = out_dir / "earlier.csv";
  write_file(earlier, "what was there before\n");
  struct Case {
    LayerId layer;
    std::string format;
    fs::path path;
    std::string reply;
  };
  // The format is folded to lower case for ASCII letters only and is not trimmed. "KmL" followed
  // by the two UTF-8 bytes of a capital E with acute comes back as "kml" with those bytes
  // unchanged, and " csv" keeps its space, hence the two spaces in its message. The last two cases
  // have a valid layer and format and fail on the path alone: a missing parent folder gives os
  // error 2, a folder as target gives os error 21.
  const Case cases[] = {
      {layers.plumes, "geojson", earlier,
       error_reply("Internal", "internal: Plumes layers cannot be exported to geojson (supported: csv, kml)")},
      {layers.sensor, "kml", earlier,
       error_reply("Internal", "internal: Sensor layers cannot be exported to kml (supported: csv)")},
      {layers.boundaries, "csv", earlier,
       error_reply("Internal", "internal: Boundaries layers cannot be exported to csv (supported: kml)")},
      {layers.sensor, " csv", earlier,
       error_reply("Internal", "internal: Sensor layers cannot be exported to  csv (supported: csv)")},
      {layers.leaks, "KmL\xC3\x89", earlier,
       error_reply("Internal", "internal: Leaks layers cannot be exported to kml\xC3\x89 (supported: csv, kml)")},
      {LayerId{77}, "csv", earlier, error_reply("Core", "core: layer not found: LayerId(77)")},
      {layers.sensor, "csv", out_dir / "absent" / "x.csv",
       error_reply("Io", "io: No such file or directory (os error 2)")},
      {layers.sensor, "csv", out_dir.path(), error_reply("Io", "io: Is a directory (os error 21)")},
  };
  // Taken once, after earlier.csv exists, and compared after each case, so a leftover is reported
  // at the case that caused it.
  const auto before = folder_listing(out_dir.path());
  for (const Case& test_case : cases) {
    EXPECT_EQ(export_layer(test_case.layer, test_case.format, test_case.path), test_case.reply)
        << test_case.format;
    EXPECT_EQ(folder_listing(out_dir.path()), before) << test_case.format;
  }

  // Closing the project has to come last, since the cases above need its layers. The layer and
  // format used next are a pair that exports well while a project is open, so only the missing
  // project can cause the refusal.
  ASSERT_TRUE(take_active_project(*state));
  EXPECT_EQ(export_layer(layers.sensor, "csv", earlier),
            error_reply("NoActiveProject", "no project is currently open"));
  EXPECT_EQ(folder_listing(out_dir.path()), before);
}

TEST_F(LayerExport, FilesEqualTheirGoldens) {
  struct Case {
    LayerId layer;
    std::string format;
    std::string golden;
    std::uint64_t rows;
  };
  // "CSV" and "Kml" show that a format is accepted in any case. The empty layers answer 0 rows and
  // still produce a file, which must equal its golden like the others.
  const Case cases[] = {
      {layers.sensor, "CSV", "sensor.csv", 3},
      {layers.sensor_empty, "csv", "sensor_empty.csv", 0},
      {layers.sensor_blank_extras, "csv", "sensor_blank_extras.csv", 1},
      {layers.wind, "csv", "wind.csv", 2},
      {layers.plumes, "csv", "plumes.csv", 3},
      {layers.plumes, "Kml", "plumes.kml", 3},
      {layers.boundaries, "kml", "boundaries.kml", 5},
      {layers.boundaries_empty, "kml", "boundaries_empty.kml", 0},
      {layers.leaks, "csv", "leaks.csv", 2},
      {layers.leaks, "kml", "leaks.kml", 2},
      {layers.leaks_first_removed, "kml", "leaks_first_removed.kml", 1},
  };
  for (const Case& test_case : cases) {
    // Each golden name occurs once in the table, so no export overwrites another and the file
    // count after the loop can be compared with the number of cases.
    const fs::path path = out_dir / test_case.golden;
    EXPECT_EQ(export_layer(test_case.layer, test_case.format, path), rows_reply(test_case.rows))
        << test_case.golden;
    const std::string written = read_file(path);
    EXPECT_EQ(written, export_golden(test_case.golden)) << test_case.golden;
    // A golden that itself held a carriage return or a byte order mark would pass the comparison
    // above; these two checks rule that out on the written bytes.
    EXPECT_EQ(written.find('\r'), std::string::npos) << test_case.golden;
    EXPECT_FALSE(written.starts_with("\xEF\xBB\xBF")) << test_case.golden;
    if (path.extension() == ".kml") {
      // With --noout xmllint prints no document and its exit status tells whether the XML parsed.
      // The tool has to be on the PATH: if the shell cannot find it the status is not 0 and the
      // test fails. The quotes keep a path with spaces in one argument.
      EXPECT_EQ(std::system(("xmllint --noout '" + path.string() + "'").c_str()), 0) << test_case.golden;
    }
  }
  EXPECT_EQ(folder_listing(out_dir.path()).size(), std::size(cases)) << "no temporary is left";
}

// Enough rows to be read, formatted and written in many pieces at once:
// every stored row comes once, in idx order, in the file's one format.
TEST_F(LayerExport, LongSensorLayerKeepsEveryRowInOrder) {
  const LayerId sensor = layer("Long", LayerKind::Sensor);
  std::vector<SensorPointRecord> points;
  for (int i = 0; i < 10'000; ++i) {
    // Each row moves by a millionth of a degree, so swapped or repeated rows change the text. The
    // value is absent for multiples of 3: row 3 has none, row 4 has 1.0.
    SensorPointRecord point = sensor_point(47.0 + i * 1e-6, 8.0 - i * 1e-6, i % 3 ? std::optional(i * 0.25) : std::nullopt);
    point.ts_ms = 1709211909042 + i * 100;
    point.heading = i % 360;
    // The text holds commas and quotes, so it comes out right only if the CSV field is escaped.
    // Rows divisible by 5 keep the extras that sensor_point gave them.
    if (i % 5 != 0) point.extras = R"({"row":)" + std::to_string(i) + R"(,"note":"a, \"b\""})";
    // Must follow the line above, because it overrides it: row 7 first gets JSON and ends with an
    // empty string, which is a present but blank value and not the same as no extras.
    if (i % 7 == 0) point.extras = "";
    points.push_back(point);
  }
  write_points(sensor, points);
  // The expected text is built from the rows as read back, not from `points`, so anything storing
  // does to a number is on both sides and only the export is under test.
  const auto stored = with_store([&](ProjectStore& store) { return store.read_sensor_points(sensor); });
  ASSERT_TRUE(stored);
  std::string expected = "lat,lon,timestamp,altitude,alt_ttf,pitch,roll,heading,ground_speed,value,extras_json\n";
  for (const auto& [idx, point] : *stored) {
    // Numbers and times go through the shared text helpers, so this test is about row order,
    // column order and separators; the text of a single number is pinned by the goldens.
    expected += json::plain_number(point.lat) + ',' + json::plain_number(point.lon) + ',' + export_time_text(point.ts_ms);
    // The order of this list has to match the header above, from altitude to value. The comma is
    // added for each entry, present or not, so the later columns do not shift.
    for (const auto& measured : {point.altitude, point.alt_ttf, point.pitch, point.roll, point.heading,
                                 point.ground_speed, point.value}) {
      expected += ',' + optional_number_text(measured);
    }
    expected += ',';
    // Without extras the row ends right after the comma; with extras, even blank ones,
    // append_csv_field decides how the field is written.
    if (point.extras) append_csv_field(expected, *point.extras);
    expected += '\n';
  }
  const fs::path path = out_dir / "long.csv";
  EXPECT_EQ(export_layer(sensor, "csv", path), rows_reply(points.size()));
  EXPECT_EQ(read_file(path), expected);
}

TEST_F(LayerExport, UnusableGeometryFailsAndKeepsTheEarlierFile) {
  std::vector<std::byte> big_endian = encode_wkb_polygon(std::vector<Ring>{square_ring(0, 0, 1)});
  // The first byte of WKB gives the byte order, 1 for little-endian and 0 for big-endian. Only
  // this marker changes; the rest stays little-endian, so the reader must refuse on the marker
  // alone.
  big_endian[0] = std::byte{0};
  std::vector<std::byte> point_type = encode_wkb_polygon(std::vector<Ring>{square_ring(0, 0, 1)});
  // Bytes 1 to 4 hold the geometry type, low byte first. Turning the polygon's 3 into 1 makes it a
  // point, which is the number the message quotes.
  point_type[1] = std::byte{1};
  struct Case {
    LayerKind kind;
    std::vector<std::byte> wkb;
    std::string message;
  };
  const Case cases[] = {
      {LayerKind::Boundaries, {}, "format: io: failed to fill whole buffer"},
      {LayerKind::Plumes, big_endian, "format: kml parse error: only little-endian WKB is supported"},
      {LayerKind::Boundaries, point_type, "format: kml parse error: unsupported WKB type 1"},
  };
  const fs::path earlier = out_dir / "earlier.kml";
  write_file(earlier, "what was there before\n");
  const auto before = folder_listing(out_dir.path());
  for (const Case& test_case : cases) {
    // Each case gets a layer of its own, so its export meets one good and one bad feature and
    // nothing from the cases before.
    const LayerId id = layer(test_case.message, test_case.kind);
    // A good feature first: the fault comes after the file has been written to.
    const std::vector<std::byte> good = encode_wkb_polygon(std::vector<Ring>{square_ring(0, 0, 1)});
    const char* table = "boundary_feature";
    if (test_case.kind == LayerKind::Boundaries) {
      // Both rows start with usable geometry so that the row writer accepts them; the name "bad"
      // is how the UPDATE below finds the one to spoil.
      write_rows(id, test_case.kind, {boundary(good, "good"), boundary(good, "bad")});
    } else {
      write_rows(id, test_case.kind, {plume(good, "good", 47.0), plume(good, "bad", 47.0)});
      table = "plume";
    }
    // The row writer stores no empty geometry; the faults go in by hand.
    std::string hex;
    for (const std::byte b : test_case.wkb) {
      // High half first, then low half: byte 0x1f becomes "1f". An empty geometry leaves the
      // string empty, and x'' is then a blob of zero length.
      hex += "0123456789abcdef"[std::to_integer<int>(b) >> 4];
      hex += "0123456789abcdef"[std::to_integer<int>(b) & 15];
    }
    // The connection lock lives inside this lambda and is released when it returns, before the
    // export below needs the store.
    with_store([&](ProjectStore& store) {
      auto locked = store.lock_connection();
      ASSERT_TRUE(locked);
      // The condition names no layer, so the third case also rewrites the first case's bad row in
      // the same table. That does not matter, because the first layer has already been exported.
      ASSERT_TRUE(locked->connection().execute(std::string("UPDATE ") + table + " SET geom_wkb = x'" +
                                               hex + "' WHERE name = 'bad'"));
    });
    EXPECT_EQ(export_layer(id, "kml", earlier), error_reply("Format", test_case.message));
    EXPECT_EQ(folder_listing(out_dir.path()), before) << test_case.message;
  }
}

TEST_F(LayerExport, ReplacesTheChosenFileWhole) {
  // A longer earlier file goes whole and its permission bits stay.
  const fs::path longer = out_dir / "longer.csv";
  // If the export wrote over the old bytes without cutting the file, a tail of x would remain and
  // the golden comparison would fail.
  write_file(longer, std::string(10000, 'x'));
  // With the common umask 022 a new file would be 0644, so finding 0640 afterwards shows that the
  // mode was carried over from the old file.
  ASSERT_EQ(::chmod(longer.c_str(), 0640), 0);
  EXPECT_EQ(export_layer(layers.leaks, "csv", longer), rows_reply(2));
  EXPECT_EQ(read_file(longer), export_golden("leaks.csv"));
  struct stat info {};
  ASSERT_EQ(::stat(longer.c_str(), &info), 0);
  // The mask drops the file type from st_mode and keeps the permission, set-id and sticky bits.
  EXPECT_EQ(info.st_mode & 07777, 0640u);

  // Through a link: the file it names is replaced, the link stays.
  fs::create_directory(out_dir / "real");
  const fs::path linked = out_dir / "real" / "data.csv";
  write_file(linked, "old");
  // A relative link target is resolved from the folder that holds the link, here out_dir, not from
  // the working directory.
  fs::create_symlink("real/data.csv", out_dir / "link.csv");
  EXPECT_EQ(export_layer(layers.leaks, "csv", out_dir / "link.csv"), rows_reply(2));
  // is_symlink looks at the entry itself. Renaming a finished file onto link.csv would have left a
  // regular file here and the old text in real/data.csv.
  EXPECT_TRUE(fs::is_symlink(out_dir / "link.csv"));
  EXPECT_EQ(read_file(linked), export_golden("leaks.csv"));

  // No extension is added; a new file is 0666 less the umask.
  const mode_t mask = ::umask(027);
  // The umask belongs to the whole process, so it is put back straight after the export and before
  // any check. 0666 without the bits of 027 is 0640, the mode expected below.
  EXPECT_EQ(export_layer(layers.leaks, "kml", out_dir / "out"), rows_reply(2));
  ::umask(mask);
  EXPECT_EQ(read_file(out_dir / "out"), export_golden("leaks.kml"));
  ASSERT_EQ(::stat((out_dir / "out").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0640u);
  // The folder "real" counts as one entry and the data.csv inside it is not listed.
  EXPECT_EQ(folder_listing(out_dir.path()).size(), 4u) << "longer.csv, real, link.csv and out only";
}

TEST(KmlTexts, PlacemarksAndGeometry) {
  const auto placemark_text = [](const KmlFeature& feature) {
    std::string out;
    XmlWriter xml(out);
    append_feature_placemark(xml, feature);
    return out;
  };
  const std::string ring_props = "<extrude>0</extrude><tessellate>0</tessellate><altitudeMode>clampToGround</altitudeMode>";
  // Positions are written as longitude, latitude without altitude, one per line, and the last
  // repeats the first to close the ring.
  const std::string square = "<LinearRing>" + ring_props + "<coordinates>0,0\n1,0\n1,1\n0,0</coordinates></LinearRing>";
  const std::string square_polygon = "<Polygon>" + ring_props + "<outerBoundaryIs>" + square + "</outerBoundaryIs></Polygon>";
  const PolygonRings one_square = {square_ring(0, 0, 1)};
  struct Case {
    KmlFeature feature;
    std::string text;
  };
  // An absent name leaves the element out, while an empty one writes an empty element. One polygon
  // stands directly in the placemark; none or several are wrapped in MultiGeometry. The first ring
  // is the outer boundary and all later rings share a single innerBoundaryIs. A polygon without
  // rings still gets its outer LinearRing, but with no coordinates element.
  const Case cases[] = {
      {{{one_square}, std::nullopt, std::nullopt}, "<Placemark>" + square_polygon + "</Placemark>"},
      {{{one_square}, "", std::nullopt}, "<Placemark><name></name>" + square_polygon + "</Placemark>"},
      {{{one_square, one_square}, R"(& < > " ')", "a\nb"},
       "<Placemark><name>&amp; &lt; &gt; &quot; &apos;</name><description>a\nb</description><MultiGeometry>" +
           square_polygon + square_polygon + "</MultiGeometry></Placemark>"},
      {{{}, std::nullopt, std::nullopt}, "<Placemark><MultiGeometry></MultiGeometry></Placemark>"},
      {{{PolygonRings{}}, std::nullopt, std::nullopt},
       "<Placemark><Polygon>" + ring_props + "<outerBoundaryIs><LinearRing>" + ring_props +
           "</LinearRing></outerBoundaryIs></Polygon></Placemark>"},
      {{{{square_ring(0, 0, 1), square_ring(0, 0, 1), square_ring(0, 0, 1)}}, std::nullopt, std::nullopt},
       "<Placemark><Polygon>" + ring_props + "<outerBoundaryIs>" + square +
           "</outerBoundaryIs><innerBoundaryIs>" + square + square +
           "</innerBoundaryIs></Polygon></Placemark>"},
  };
  for (const Case& test_case : cases) EXPECT_EQ(placemark_text(test_case.feature), test_case.text);

  std::string out;
  XmlWriter xml(out);
  // The index counts from 0 and the name from 1. The point is given as latitude 47.25, longitude
  // 8.5, and the coordinates come out the other way round.
  append_leak_placemark(xml, leak_placemark(0, sensor_point(47.25, 8.5, 523.5)));
  EXPECT_EQ(out,
            "<Placemark><name>Leak 1</name><description>value: 523.5</description><Point><extrude>0</extrude>"
            "<altitudeMode>clampToGround</altitudeMode><coordinates>8.5,47.25</coordinates></Point></Placemark>");
  // The largest 32-bit index must be widened before 1 is added; in 32 bits the name would wrap
  // round to "Leak 0". This point has no value, so it has no description either.
  const LeakPlacemark last = leak_placemark(4294967295u, sensor_point(1e-7, -0.0));
  EXPECT_EQ(last.name, "Leak 4294967296");
  EXPECT_EQ(last.description, std::nullopt);
}

TEST(KmlTexts, PlumeDescriptions) {
  PlumeRow plume;
  // Rates are shown with two decimals and the spread with none: 12.3456 gives 12.35 and 35.4 gives
  // 35%. The mean is not set yet and reads n/a.
  plume.flow_rate_kg_per_hour = 12.3456;
  plume.flow_rate_min_kg_per_hour = 3.1;
  plume.flow_rate_max_kg_per_hour = 20.0;
  plume.flow_rate_spread_pct = 35.4;
  EXPECT_EQ(plume_description(plume),
            "Flow rate (median): 12.35 kg/hr\nmean n/a, min 3.10 kg/hr, max 20.00 kg/hr, spread 35%");
  plume.flow_rate_spread_pct.reset();
  // 0.125 is exact in binary and lies halfway between 0.12 and 0.13. The expected 0.12 comes from
  // rounding ties to the even digit; rounding halves up would give 0.13.
  plume.flow_rate_mean_kg_per_hour = 0.125;
  EXPECT_EQ(plume_description(plume),
            "Flow rate (median): 12.35 kg/hr\nmean 0.12 kg/hr, min 3.10 kg/hr, max 20.00 kg/hr, spread n/a");
  // Without the median the whole text is replaced, although mean, minimum and maximum are still
  // set.
  plume.flow_rate_kg_per_hour.reset();
  EXPECT_EQ(plume_description(plume), "Flow rate: not computed");
}

}  // namespace
}  // namespace korv::testing
