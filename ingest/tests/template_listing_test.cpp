/*
 * Pins down the templates that ship with the program and the way a folder of user templates is
 * listed. The first test compares the bundled list, field by field and in order, with expected
 * values written out here. The others build a folder in a TempDir, load it and check which names
 * come back, or which error does. Results test as false on failure, so they are asserted before
 * being dereferenced, and the loaded templates carry a source that tells bundled from user ones.
 */
#include "ingest/template_listing.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "ingest/ingest_app_error.hpp"
#include "testsupport/testsupport.hpp"

namespace korv {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// Builds a minimal template that loads, in which only the name varies, so a listing can be checked
// by names alone. The name goes into the YAML unquoted and must therefore be a plain scalar.
std::string user_template(std::string_view name) {
  return "name: " + std::string(name) +
         "\nfile-type: CSV\nmatch-regex: a\nfile-format: { has-header: true }\n"
         "data-mapping:\n  latitude: { header: a }\n  longitude: { header: b }\n";
}

// Keeps order and duplicates, so one comparison checks the count, the names and the sort order
// together.
std::vector<std::string> names_of(const std::vector<Template>& templates) {
  std::vector<std::string> names;
  for (const Template& t : templates) names.push_back(t.name);
  return names;
}

TEST(BuiltinTemplates, FourInTableOrderWithEveryKey) {
  auto builtins = builtin_templates();
  ASSERT_TRUE(builtins) << builtins.error().display();
  // Asserted rather than expected, because the code below indexes entries 0 to 3 and relies on
  // this order.
  ASSERT_EQ(names_of(*builtins),
            (std::vector<std::string>{
                "Pergam Falcon Plus (position CSV)", "Pergam Falcon G1/G2 (position CSV)",
                "SensorX FluX Aero (position CSV)", "E2 anemometer (tripod CSV)"}));
  for (const Template& t : *builtins) {
    EXPECT_EQ(t.source, TemplateSource::Bundled);
    EXPECT_TRUE(t.file_format.has_header);
    EXPECT_EQ(t.file_format.separator, U',');
    EXPECT_EQ(t.file_format.decimal_separator, U'.');
    EXPECT_FALSE(t.file_format.comment_prefix);
  }
  struct SensorCase {
    SensorType type;
    std::string primary;
    std::string heading;
    std::string units;
  };
  // Entry i here describes bundled template i. The first two differ only in the heading column,
  // "Heading" against "Yaw"; the third has another sensor type, value column and unit.
  const SensorCase sensors[] = {{SensorType::Tdlas, "GAS:Methane", "Heading", "ppm·m"},
                                {SensorType::Tdlas, "GAS:Methane", "Yaw", "ppm·m"},
                                {SensorType::Sniffer, "GAS:Concentration 1", "Heading", "ppm"}};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const Template& t = (*builtins)[i];
    const DataMapping& m = t.data_mapping;
    EXPECT_EQ(t.layer_kind, LayerKindHint::Sensor);
    EXPECT_EQ(t.sensor_type, sensors[i].type);
    EXPECT_EQ(t.primary_value, sensors[i].primary);
    EXPECT_EQ(m.latitude, (ColumnRef{"Latitude", std::nullopt}));
    EXPECT_EQ(m.longitude, (ColumnRef{"Longitude", std::nullopt}));
    EXPECT_EQ(m.date, (ColumnRef{"Date", "yyyy/MM/dd"}));
    EXPECT_EQ(m.time, (ColumnRef{"Time", "HH:mm:ss.SSS"}));
    EXPECT_EQ(m.altitude, (ColumnRef{"Altitude", std::nullopt}));
    EXPECT_EQ(m.pitch, (ColumnRef{"Pitch", std::nullopt}));
    EXPECT_EQ(m.roll, (ColumnRef{"Roll", std::nullopt}));
    EXPECT_EQ(m.heading, (ColumnRef{sensors[i].heading, std::nullopt}));
    EXPECT_EQ(m.ground_speed, (ColumnRef{"Velocity", std::nullopt}));
    EXPECT_FALSE(m.wind_speed || m.wind_direction || m.wind_height);
    // The one data value has the primary value as its header, so the name in primary_value does
    // refer to a mapped column.
    EXPECT_EQ(m.data_values,
              (std::vector<DataValue>{{sensors[i].primary, "METHANE", sensors[i].units}}));
    EXPECT_FALSE(t.skip_lines_to);
  }
  EXPECT_EQ((*builtins)[0].match_regex, "Pitch,Roll,Heading,Latitude,Longitude.*GAS:Methane");
  EXPECT_EQ((*builtins)[1].match_regex,
            "Pitch,Roll,Yaw,Latitude,Longitude.*ALT:Filtered Altitude,GAS:Methane,GAS:Status");
  EXPECT_EQ((*builtins)[2].match_regex,
            "Pitch,Roll,Heading,Latitude,Longitude.*GAS:Concentration 1");
  // The allowed values are texts, even though they look like numbers.
  EXPECT_EQ((*builtins)[1].row_filter, (RowFilter{"GAS:Status", {"0", "1"}}));
  EXPECT_FALSE((*builtins)[0].row_filter || (*builtins)[2].row_filter);

  const Template& wind = (*builtins)[3];
  EXPECT_EQ(wind.layer_kind, LayerKindHint::Wind);
  EXPECT_FALSE(wind.sensor_type || wind.primary_value || wind.row_filter);
  EXPECT_EQ(wind.match_regex,
            "tripod_id,latitude,longitude,height,UTC_timestamp.*wind_speed,wind_direction");
  EXPECT_EQ(wind.skip_lines_to, (SkipLinesTo{"^char,", true}));
  const DataMapping& m = wind.data_mapping;
  EXPECT_EQ(m.latitude, (ColumnRef{"latitude", std::nullopt}));
  EXPECT_EQ(m.longitude, (ColumnRef{"longitude", std::nullopt}));
  EXPECT_EQ(m.date, (ColumnRef{"UTC_timestamp", "yyyy-MM-dd HH:mm:ss"}));
  EXPECT_EQ(m.wind_speed, (ColumnRef{"wind_speed", std::nullopt}));
  EXPECT_EQ(m.wind_direction, (ColumnRef{"wind_direction", std::nullopt}));
  EXPECT_EQ(m.wind_height, (ColumnRef{"height", std::nullopt}));
  // UTC_timestamp holds date and time in one column, and its format covers both, so no separate
  // time column is mapped.
  EXPECT_FALSE(m.time || m.altitude || m.pitch || m.roll || m.heading || m.ground_speed);
  EXPECT_TRUE(m.data_values.empty());
}

TEST(UserTemplates, OnlyRegularYamlFilesOfTheFolderInNameOrder) {
  TempDir dir;
  const fs::path folder = dir / "templates";
  // A folder that does not exist counts as an empty list, not as an error.
  auto missing = load_user_templates(folder);
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->empty());

  // A directory whose own name ends in .yaml: it must neither be read as a template nor be
  // searched for the file inside it.
  fs::create_directories(folder / "x.yaml");
  write_file(folder / "x.yaml" / "inner.yaml", user_template("Inner"));
  write_file(folder / "b.yml", user_template("B"));
  write_file(folder / "a.yaml", user_template("Same"));
  write_file(folder / "a.b.yaml", user_template("Same"));
  // The link's name decides whether it is listed, not its target's: outside.txt is loaded through
  // link.yaml.
  write_file(dir / "outside.txt", user_template("Linked"));
  fs::create_symlink(dir / "outside.txt", folder / "link.yaml");
  // A link to nothing is passed over and does not fail the listing.
  fs::create_symlink(dir / "nowhere.yaml", folder / "dangling.yaml");
  // The suffix match is case-sensitive, and a file named just ".yaml" has no extension in
  // std::filesystem terms, so none of these may show up.
  for (const char* skipped : {"c.YAML", "d.txt", "e", ".yaml", "f.Yml"}) {
    write_file(folder / skipped, user_template(skipped));
  }
  auto loaded = load_user_templates(folder);
  ASSERT_TRUE(loaded) << loaded.error().display();
  // "a.b.yaml" sorts before "a.yaml" in byte order.
  EXPECT_EQ(names_of(*loaded), (std::vector<std::string>{"Same", "Same", "B", "Linked"}));
  for (const Template& t : *loaded) EXPECT_EQ(t.source, TemplateSource::User);
}

TEST(UserTemplates, OneBadFileFailsTheWholeListing) {
  struct Case {
    std::string file;
    std::string content;
    std::string message;
  };
  // The first content names itself before the YAML breaks, so the message can quote 'Broken'. The
  // second is not valid UTF-8 and fails as a reading error, without a template name.
  const std::vector<Case> cases = {
      {"bad.yaml", "name: Broken\nfile-type: [\n", "format: template 'Broken' is invalid: "},
      {"bad.yaml", "name: \xff\xfe\n", "format: io: stream did not contain valid UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    TempDir dir;
    // Good files sort before and after the bad one, so neither an earlier success nor a later one
    // may hide the failure.
    write_file(dir / "a.yaml", user_template("Good"));
    write_file(dir / c.file, c.content);
    write_file(dir / "z.yaml", user_template("Good too"));
    auto loaded = load_user_templates(dir.path());
    ASSERT_FALSE(loaded);
    EXPECT_TRUE(app_error_from_ingest(loaded.error()).display().starts_with(c.message))
        << loaded.error().display();
  }
  // A path that exists but is no folder is an error, unlike the absent folder above.
  TempDir dir;
  write_file(dir / "plain", "x");
  auto not_a_folder = load_user_templates(dir / "plain");
  ASSERT_FALSE(not_a_folder);
  EXPECT_EQ(not_a_folder.error().display(), "io: Not a directory (os error 20)");
}

}  // namespace
}  // namespace korv
