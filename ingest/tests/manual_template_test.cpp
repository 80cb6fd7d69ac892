/*
 * Turns hand-made column mappings into templates and checks both forms they take: the object built
 * in memory and the YAML text kept in a folder. Two helpers supply a minimal sensor mapping and a
 * filled wind mapping, which the tests extend on their own copies. The first tests look at
 * building and writing separately; then the written text goes through parse_template and must
 * equal the built object. The last ones go through the disk, saving and then listing, or failing
 * to save and leaving nothing behind.
 */
#include "ingest/manual_template.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "ingest/template_listing.hpp"
#include "testsupport/testsupport.hpp"

namespace korv {
namespace {

namespace fs = std::filesystem;

// Latitude and longitude are the only columns set, so a field a test finds beyond these two comes
// from that test's own lines.
ManualMapping sensor_mapping() {
  ManualMapping mapping;
  mapping.layer_kind = LayerKindHint::Sensor;
  mapping.latitude = "Lat";
  mapping.longitude = "Lon";
  return mapping;
}

// Starts from the sensor mapping and overrides its kind, so the position columns stay "Lat" and
// "Lon" in wind cases too.
ManualMapping full_wind_mapping() {
  ManualMapping mapping = sensor_mapping();
  mapping.layer_kind = LayerKindHint::Wind;
  mapping.wind_speed = "Speed";
  mapping.wind_direction = "Dir";
  mapping.wind_height = "H";
  return mapping;
}

// Checks the in-memory path field by field, because the read-back test further down uses this
// result as its yardstick.
TEST(ManualTemplate, TemplateFromMapping) {
  ManualMapping sensor = sensor_mapping();
  sensor.primary_value = "CH4";
  sensor.date = ColumnTime{"D", "yyyy-MM-dd"};
  sensor.time = ColumnTime{"T", "HH:mm:ss"};
  sensor.ground_speed = "GS";
  auto built = template_from_manual_mapping(sensor, "Survey", "^Lat,");
  ASSERT_TRUE(built) << built.error().display();
  EXPECT_EQ(built->name, "Survey");
  EXPECT_EQ(built->layer_kind, LayerKindHint::Sensor);
  EXPECT_EQ(built->source, TemplateSource::User);
  EXPECT_EQ(built->match_regex, "^Lat,");
  // The mapping has no sensor type to offer, so the template must leave it unset rather than
  // derive one from the "CH4" column.
  EXPECT_FALSE(built->sensor_type);
  EXPECT_EQ(built->primary_value, "CH4");
  // A mapping says nothing about the file format, so the builder supplies a fixed one: header row,
  // comma between fields, point as decimal separator.
  EXPECT_EQ(built->file_format, (FileFormat{true, U',', std::nullopt, U'.'}));
  EXPECT_EQ(built->data_mapping.latitude, (ColumnRef{"Lat", std::nullopt}));
  // The pattern chosen for a date or time column travels with its header; plain columns such as
  // "GS" get no format.
  EXPECT_EQ(built->data_mapping.date, (ColumnRef{"D", "yyyy-MM-dd"}));
  EXPECT_EQ(built->data_mapping.time, (ColumnRef{"T", "HH:mm:ss"}));
  EXPECT_EQ(built->data_mapping.ground_speed, (ColumnRef{"GS", std::nullopt}));
  EXPECT_FALSE(built->data_mapping.altitude);
  // For a sensor mapping the primary value is also the single data value, with nothing but its
  // header filled in.
  EXPECT_EQ(built->data_mapping.data_values, (std::vector<DataValue>{{"CH4", {}, {}}}));
  EXPECT_FALSE(built->skip_lines_to);
  EXPECT_FALSE(built->row_filter);

  // A wind mapping keeps its primary value on the template but reads no data value.
  ManualMapping wind = full_wind_mapping();
  wind.primary_value = "CH4";
  auto wind_built = template_from_manual_mapping(wind, "", "");
  ASSERT_TRUE(wind_built);
  EXPECT_EQ(wind_built->name, "");
  EXPECT_EQ(wind_built->primary_value, "CH4");
  EXPECT_TRUE(wind_built->data_mapping.data_values.empty());
  EXPECT_EQ(wind_built->data_mapping.wind_speed, (ColumnRef{"Speed", std::nullopt}));

  // Only the regex is checked: a wind mapping without speed columns builds.
  ManualMapping no_speed = sensor_mapping();
  no_speed.layer_kind = LayerKindHint::Wind;
  EXPECT_TRUE(template_from_manual_mapping(no_speed, "x", ""));

  // An unclosed group cannot compile, so the build fails as a value the caller can inspect. The
  // name passed in appears in the message, which is how a user tells which template is meant.
  auto bad = template_from_manual_mapping(sensor, std::string(kManualMappingTemplateName), "(");
  ASSERT_FALSE(bad);
  ASSERT_TRUE(bad.error().is<IngestError::InvalidRegex>());
  // Only the start is compared, since the reason after the colon is the regex engine's wording.
  EXPECT_TRUE(bad.error().display().starts_with("invalid regex in template 'Manual mapping': "))
      << bad.error().display();
}

// Pins the exact text, so a change in key order, indentation or quoting shows up here even when
// the reader would still accept it.
TEST(ManualTemplate, SavedTextLayout) {
  ManualMapping mapping = sensor_mapping();
  mapping.primary_value = "CH4";
  mapping.date = ColumnTime{"D", "yyyy-MM-dd"};
  mapping.time = ColumnTime{"T", "HH:mm:ss"};
  mapping.roll = "R";
  mapping.altitude = "Alt";
  // Columns come out in alphabetical order of their keys, not in the order they were set: roll is
  // assigned before altitude here but written after it. Unset columns such as pitch leave no key
  // at all, and the two separators are quoted.
  EXPECT_EQ(manual_mapping_to_yaml(mapping, "Survey 2024/05 (B)", "^Lat,Lon"),
            "name: Survey 2024/05 (B)\n"
            "file-type: CSV\n"
            "layer-kind: sensor\n"
            "primary-value: CH4\n"
            "match-regex: ^Lat,Lon\n"
            "file-format:\n"
            "  has-header: true\n"
            "  separator: ','\n"
            "  decimal-separator: '.'\n"
            "data-mapping:\n"
            "  altitude:\n"
            "    header: Alt\n"
            "  data-values:\n"
            "  - header: CH4\n"
            "  date:\n"
            "    header: D\n"
            "    format: yyyy-MM-dd\n"
            "  latitude:\n"
            "    header: Lat\n"
            "  longitude:\n"
            "    header: Lon\n"
            "  roll:\n"
            "    header: R\n"
            "  time:\n"
            "    header: T\n"
            "    format: HH:mm:ss\n");

  // Neither a sensor mapping without a value nor a wind mapping with one
  // writes primary-value or data-values; an empty regex is ''.
  ManualMapping wind = full_wind_mapping();
  wind.primary_value = "CH4";
  for (const auto& [m, kind] : {std::pair{sensor_mapping(), "sensor"}, std::pair{wind, "wind"}}) {
    SCOPED_TRACE(kind);
    const std::string text = manual_mapping_to_yaml(m, "n", "");
    EXPECT_EQ(text.find("primary-value"), std::string::npos);
    EXPECT_EQ(text.find("data-values"), std::string::npos);
    // The line break belongs to the searched text: it proves that nothing follows the empty quotes
    // on that line.
    EXPECT_NE(text.find("match-regex: ''\n"), std::string::npos);
    EXPECT_NE(text.find(std::string("layer-kind: ") + kind + "\n"), std::string::npos);
  }
  // One search over three neighbouring entries checks the order too: direction, height, speed,
  // although the helper sets speed first.
  EXPECT_NE(manual_mapping_to_yaml(wind, "n", "").find("  wind-direction:\n    header: Dir\n"
                                                       "  wind-height:\n    header: H\n"
                                                       "  wind-speed:\n    header: Speed\n"),
            std::string::npos);
}

// Ties the two paths together: a mapping saved and loaded later must behave like the one applied
// directly, so the whole objects are compared and a field dropped by the writer fails the test.
TEST(ManualTemplate, SavedTextReadsBackAsTheSameTemplate) {
  ManualMapping mapping = full_wind_mapping();
  mapping.date = ColumnTime{"D", "yyyy/MM/dd HH:mm:ss.SSS"};
  mapping.heading = "Heading";
  mapping.pitch = "Pitch";
  mapping.altitude = "Alt";
  ManualMapping sensor = sensor_mapping();
  // The colon has no space after it, so YAML reads it as part of the text and not as a key.
  sensor.primary_value = "GAS:Methane";
  sensor.time = ColumnTime{"T", "HH:mm"};
  for (const auto& m : {mapping, sensor}) {
    const std::string text = manual_mapping_to_yaml(m, "Survey 2024/05 (B)", "^Lat,Lon");
    auto parsed = parse_template(text, TemplateSource::User);
    ASSERT_TRUE(parsed) << parsed.error().display() << "\n" << text;
    auto built = template_from_manual_mapping(m, "Survey 2024/05 (B)", "^Lat,Lon");
    ASSERT_TRUE(built);
    EXPECT_EQ(*parsed, *built);
  }
}

// Column names come from users' files and may look like any YAML construct. Each text must return
// as the same string, not as a number, boolean, null, list or comment.
TEST(ManualTemplate, ScalarsRoundTripThroughTheTemplateReader) {
  const std::vector<std::string> texts = {
      "123", "true", "~", "null", "", "- a", "a: b", "#x", "it's", "say \"hi\"", "\"q", " lead",
      "trail ", "é·m", "1.5", "0x1F", ".inf", "[x]", "{y}", "a\nb", "a\tb", "\\d+", "yes", "No",
      "a #b", "a:", "?x", "&a", "*a", "!t", "%x", "@x", "`x", "|", ">", "a\r\nb", "\x01",
      "\u2028", "\u00a0x", "-", "---", "...", "0o17", "+1", "-.5", "1e3", "NaN", "'", "''",
      "Lat,Lon", "x: ", "\\", "a,b", "Überflug"};
  for (const auto& text : texts) {
    SCOPED_TRACE("text: " + text);
    ManualMapping mapping = sensor_mapping();
    // The same text goes into a header, the primary value, a date format and, where it compiles,
    // the regex, so each of these places has to quote it properly.
    mapping.latitude = text;
    mapping.primary_value = text;
    mapping.date = ColumnTime{text, text};
    // These few are no valid pattern; they still round-trip as column names.
    const bool pattern = text != "?x" && text != "*a" && text != "+1" && text != "\\";
    // With "x" in place of a pattern that does not compile, the reader gets past the regex and the
    // column names can still be compared.
    const std::string regex = pattern ? text : "x";
    const std::string yaml = manual_mapping_to_yaml(mapping, "T", regex);
    auto parsed = parse_template(yaml, TemplateSource::User);
    ASSERT_TRUE(parsed) << parsed.error().display() << "\n" << yaml;
    EXPECT_EQ(parsed->data_mapping.latitude.header, text);
    EXPECT_EQ(parsed->primary_value, text);
    EXPECT_EQ(parsed->data_mapping.date, (ColumnRef{text, text}));
    EXPECT_EQ(parsed->match_regex, regex);
  }
  // A round trip would also pass if everything were quoted, so these pairs fix which style is
  // chosen. Text stays plain where YAML would read it back unchanged, as with it's. Single quotes
  // cover text that would change type or start with a special character, and a lone ' becomes ''''
  // because it is doubled inside them. Double quotes are used for control characters, which need
  // escapes.
  struct Form {
    const char* text;
    const char* written;
  };
  for (const Form& form : std::vector<Form>{{"123", "'123'"},
                                            {"true", "'true'"},
                                            {"", "''"},
                                            {"~", "'~'"},
                                            {"it's", "it's"},
                                            {"#x", "'#x'"},
                                            {" lead", "' lead'"},
                                            {"'", "''''"},
                                            {"é·m", "é·m"},
                                            {"\\d+", "\\d+"},
                                            {"a\nb", "\"a\\nb\""},
                                            {"a\tb", "\"a\\tb\""},
                                            {"\x01", "\"\\x01\""}}) {
    EXPECT_EQ(yaml_string_scalar(form.text), form.written) << form.text;
  }
}

// Characters other than ASCII letters, digits, '-', '_' and '.' each become one underscore,
// counted by character and not by byte: the two-byte Ü gives one, and 日本 gives two. Replacing the
// slash keeps "../x" a single file name inside the folder. An empty name yields ".yaml" here;
// refusing it is left to the save.
TEST(ManualTemplate, FileNames) {
  struct Case {
    const char* name;
    const char* file;
  };
  for (const Case& c : std::vector<Case>{{"Survey 2024/05 (B)", "Survey_2024_05__B_.yaml"},
                                         {"Überflug", "_berflug.yaml"},
                                         {"a.yaml", "a.yaml.yaml"},
                                         {"", ".yaml"},
                                         {"A-z_0.9", "A-z_0.9.yaml"},
                                         {"日本", "__.yaml"},
                                         {"../x", ".._x.yaml"}}) {
    EXPECT_EQ(user_template_file_name(c.name), c.file) << c.name;
  }
}

// The file name loses information, so two template names can share one file; the later save then
// wins and the list must show a single template.
TEST(ManualTemplate, SavedTemplatesAreListedAndReplaced) {
  testing::TempDir app_data;
  const fs::path folder = app_data / "templates";
  ManualMapping mapping = sensor_mapping();
  mapping.primary_value = "CH4";

  // The result is an optional warning: empty means the template was saved. The folder does not
  // exist beforehand, so the save has to create it.
  auto first = save_mapping_as_user_template(folder, mapping, "Survey 2024/05 (B)", "^Lat,");
  EXPECT_FALSE(first) << *first;
  ASSERT_TRUE(fs::is_regular_file(folder / "Survey_2024_05__B_.yaml"));
  auto listed = load_user_templates(folder);
  ASSERT_TRUE(listed) << listed.error().display();
  ASSERT_EQ(listed->size(), 1u);
  // The listed name comes from the YAML text, since the file name could not give back the slash
  // and the brackets.
  EXPECT_EQ(listed->front().name, "Survey 2024/05 (B)");
  EXPECT_EQ(listed->front().source, TemplateSource::User);

  // "Survey 2024_05 (B)" maps to the same file and replaces it whole.
  auto second = save_user_template(folder, "Survey 2024_05 (B)",
                                   manual_mapping_to_yaml(sensor_mapping(), "Survey 2024_05 (B)", ""));
  ASSERT_TRUE(second) << second.error().display();
  EXPECT_EQ(*second, folder / "Survey_2024_05__B_.yaml");
  listed = load_user_templates(folder);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().name, "Survey 2024_05 (B)");
  // Counts raw directory entries, because the listing alone would not reveal a leftover file
  // beside the template.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
}

// A failed save comes back as a warning for the user instead of an error, and it must leave no
// folder or file behind.
TEST(ManualTemplate, UnsavedTemplatesGiveWarningsAndWriteNothing) {
  testing::TempDir app_data;
  testing::write_file(app_data / "blocked", "a file where the folder would be");
  // This mapping builds without complaint, as shown in the first test, but a saved copy could not
  // be loaded again, so saving must refuse it.
  ManualMapping no_speed = sensor_mapping();
  no_speed.layer_kind = LayerKindHint::Wind;
  struct Case {
    const char* name;
    fs::path folder;
    ManualMapping mapping;
    std::string template_name;
    std::string warning_start;
  };
  const std::vector<Case> cases = {
      {"templates is a file", app_data / "blocked", sensor_mapping(), "A", "template not saved: io: "},
      {"under a file", app_data / "blocked" / "templates", sensor_mapping(), "A",
       "template not saved: io: "},
      {"unloadable wind template", app_data / "t1", no_speed, "Tripod",
       "template not saved: template 'Tripod' is invalid: WIND layer template requires "
       "data-mapping.wind-speed and data-mapping.wind-direction"},
      {"empty name", app_data / "t2", sensor_mapping(), "",
       "template not saved: the template name is empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto warning = save_mapping_as_user_template(c.folder, c.mapping, c.template_name, "");
    ASSERT_TRUE(warning);
    // The io cases end in the system's own wording, so only the part up to it is fixed.
    EXPECT_TRUE(warning->starts_with(c.warning_start)) << *warning;
    // For t1 and t2 nothing blocks the path, so this shows that the name and the template are
    // checked before the folder is created.
    EXPECT_FALSE(fs::is_directory(c.folder));
  }
  // The lower-level function reports a typed error with the reason, where
  // save_mapping_as_user_template gives only warning text.
  auto io = save_user_template(app_data / "blocked", "A", "name: A\n");
  ASSERT_FALSE(io);
  EXPECT_TRUE(io.error().is<IngestError::Io>());
  EXPECT_EQ(testing::read_file(app_data / "blocked"), "a file where the folder would be");
}

}  // namespace
}  // namespace korv
