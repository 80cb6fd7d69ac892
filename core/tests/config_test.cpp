/*
 * Holds the configuration's default text, its JSON form and its refusals to exact bytes and
 * messages. The same defaults are written out three times here, as YAML lines, as one JSON string
 * and as a filled record, and the tests compare the program's output with each. A change to a
 * default or a field therefore has to be made in all three, and it also moves the expected sizes
 * and many error columns. Most refusal cases are small edits of the JSON string, so their columns
 * count from its start.
 */
#include "core/config.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "core/decode.hpp"
#include "core/yaml.hpp"
#include "testsupport/testsupport.hpp"

namespace korv {
namespace {

// The expected text, line by line and without line ends, so that joined_lines can add the ending
// under test. Comments, blank lines and the spacing before each trailing comment are compared too,
// not just the values.
constexpr std::string_view kDefaultLines[] = {
    "# Korvel configuration defaults.",
    "# This text holds every tunable parameter of the program.",
    "# Each project takes a copy of these values when it is first opened;",
    "# from then on the copy belongs to the project.",
    "# A key that the configuration does not define, or a missing key,",
    "# makes this text fail to parse.",
    "",
    "ingest:  # CSV ingest",
    "  header_window_lines: 50",
    "  batch_size: 50000",
    "",
    "sensor_display:  # colouring of sensor points",
    "  palette_kind: rainbow  # rainbow | blackhot",
    "  palette_min_source: quantile  # quantile | fixed",
    "  palette_min_quantile: 0.05",
    "  palette_max_quantile: 0.95",
    "",
    "wind_display:  # wind arrows",
    "  arrow_zoom_anchor: 14",
    "  arrow_pixels_per_speed_at_anchor: 25.0",
    "  arrow_speed_for_anchor_ms: 5.0",
    "",
    "boundary_display:  # boundary polygons",
    "  fill_opacity: 0.25",
    "  outline_opacity: 1.0",
    "",
    "tiles:  # vector tiles",
    "  zoom_cutoff: 14",
    "  grid_cell_size_deg: 0.001",
    "",
    "leak_detection:  # leak detection runs",
    "  threshold_ppm_m: 300.0",
    "  dbscan_eps_m: 15.0",
    "  dbscan_min_samples: 1",
    "  wind_skip_threshold_ms: 1.0",
    "  wind_position_d_clamp_m: 1.0",
    "  downwind_cone_full_width_deg: 120.0",
    "  secondary_max_distance_m: 100.0",
    "  secondary_max_fraction: 0.5",
    "  spatial_precision_buffer_m: 15.0",
    "",
    "wind_solver:  # wind estimation and the QC wind checks",
    "  window_length_s: 180.0",
    "  window_step_s: 30.0",
    "  heading_diversity_gate: 0.4",
    "  min_altitude_m: 15.0",
    "  min_ground_speed_ms: 0.5",
    "  min_tilt_deg: 3.0",
    "  wind_speed_correction: 1.0",
};

// The exact bytes to_json must write for the defaults: no spaces, sections and fields in a fixed
// order, and whole doubles with their fraction, as in 300.0. The edits in the tests below rely on
// fragments such as 0.001 and 50000 occurring once in it.
constexpr std::string_view kSnapshot =
    R"({"ingest":{"header_window_lines":50,"batch_size":50000},)"
    R"("sensor_display":{"palette_kind":"rainbow","palette_min_source":"quantile","palette_min_quantile":0.05,"palette_max_quantile":0.95},)"
    R"("wind_display":{"arrow_zoom_anchor":14,"arrow_pixels_per_speed_at_anchor":25.0,"arrow_speed_for_anchor_ms":5.0},)"
    R"("boundary_display":{"fill_opacity":0.25,"outline_opacity":1.0},)"
    R"("tiles":{"zoom_cutoff":14,"grid_cell_size_deg":0.001},)"
    R"("leak_detection":{"threshold_ppm_m":300.0,"dbscan_eps_m":15.0,"dbscan_min_samples":1,"wind_skip_threshold_ms":1.0,"wind_position_d_clamp_m":1.0,"downwind_cone_full_width_deg":120.0,"secondary_max_distance_m":100.0,"secondary_max_fraction":0.5,"spatial_precision_buffer_m":15.0},)"
    R"("wind_solver":{"window_length_s":180.0,"window_step_s":30.0,"heading_diversity_gate":0.4,"min_altitude_m":15.0,"min_ground_speed_ms":0.5,"min_tilt_deg":3.0,"wind_speed_correction":1.0}})";

// The ending follows the last line as well, so the result finishes with a line end.
std::string joined_lines(std::string_view line_end) {
  std::string out;
  for (std::string_view line : kDefaultLines) {
    out += line;
    out += line_end;
  }
  return out;
}

// The record as the configuration table states it, written out by hand.
AppConfig table_defaults() {
  AppConfig config{};
  config.ingest.header_window_lines = 50;
  config.ingest.batch_size = 50000;
  config.sensor_display.palette_kind = PaletteKind::Rainbow;
  config.sensor_display.palette_min_source = PaletteMinSource::Quantile;
  config.sensor_display.palette_min_quantile = 0.05;
  config.sensor_display.palette_max_quantile = 0.95;
  config.wind_display.arrow_zoom_anchor = 14;
  config.wind_display.arrow_pixels_per_speed_at_anchor = 25.0;
  config.wind_display.arrow_speed_for_anchor_ms = 5.0;
  config.boundary_display.fill_opacity = 0.25;
  config.boundary_display.outline_opacity = 1.0;
  config.tiles.zoom_cutoff = 14;
  config.tiles.grid_cell_size_deg = 0.001;
  // These two lists fill the fields by position, in the order of the YAML lines above. Several
  // neighbours share a value, such as the two 1.0 entries after the count 1, so a swap between
  // them would go unnoticed here.
  config.leak_detection = {300.0, 15.0, 1, 1.0, 1.0, 120.0, 100.0, 0.5, 15.0};
  config.wind_solver = {180.0, 30.0, 0.4, 15.0, 0.5, 3.0, 1.0};
  return config;
}

using testing::replaced;

// Turns either outcome into text, so that an input which is wrongly accepted shows up as "(read)"
// in a failed comparison instead of an access to a missing error.
std::string shown(const std::expected<AppConfig, CoreError>& result) {
  return result ? std::string("(read)") : result.error().display();
}

TEST(ConfigDefaults, EmbeddedBytesAreTheCrlfText) {
  const std::string_view embedded = config_defaults_text();
  // 49 lines with two bytes of ending each; the same text with bare LF would be 1400 bytes. The
  // size check makes such a conversion easy to recognise.
  EXPECT_EQ(embedded.size(), 1449u);
  EXPECT_EQ(embedded, joined_lines("\r\n"));
  for (std::size_t at = 0; at < embedded.size(); ++at) {
    if (embedded[at] == '\n') {
      // The at > 0 test comes first because an LF at the very start has no byte before it to look
      // at.
      ASSERT_TRUE(at > 0 && embedded[at - 1] == '\r') << "lone LF at " << at;
    }
  }
}

TEST(ConfigDefaults, ReadToTheTableOnEveryCall) {
  const AppConfig expected = table_defaults();
  // The second round shows that reading the defaults once leaves nothing behind that changes the
  // next result.
  for (int call = 0; call < 2; ++call) {
    auto config = AppConfig::defaults();
    ASSERT_TRUE(config) << config.error().display();
    // Sections are compared one at a time so that a failure names the section that differs. The
    // doubles are compared exactly, since both sides come from the same decimal literals.
    EXPECT_EQ(config->ingest, expected.ingest);
    EXPECT_EQ(config->sensor_display, expected.sensor_display);
    EXPECT_EQ(config->wind_display, expected.wind_display);
    EXPECT_EQ(config->boundary_display, expected.boundary_display);
    EXPECT_EQ(config->tiles, expected.tiles);
    EXPECT_EQ(config->leak_detection, expected.leak_detection);
    EXPECT_EQ(config->wind_solver, expected.wind_solver);
  }
  // Fails the build if either enumeration grows beyond one byte.
  static_assert(sizeof(PaletteKind) == 1 && sizeof(PaletteMinSource) == 1);
}

TEST(ConfigSnapshot, DefaultsWriteTheSnapshotAndReadBack) {
  auto config = AppConfig::defaults();
  ASSERT_TRUE(config);
  auto text = config->to_json();
  ASSERT_TRUE(text);
  // The length is checked apart from the content, as the columns expected further down depend on
  // it: text added after the snapshot and one space is reported at column 882.
  EXPECT_EQ(text->size(), 880u);
  EXPECT_EQ(*text, kSnapshot);
  auto back = AppConfig::from_json(*text);
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(*back, *config);
  // Writing the record that was read back must give the same bytes, so a value survives any number
  // of such passes unchanged.
  EXPECT_EQ(back->to_json().value(), *text);
}

// Covers the doubles whose written form is special: a large exponent gets a plus sign, a small one
// is kept short, and NaN has no JSON number and becomes null.
TEST(ConfigSnapshot, WriterNumberForms) {
  struct Case {
    double cell_size;
    std::string_view written;
  };
  const Case cases[] = {
      {1e16, "1e+16"},
      {2.5e-7, "2.5e-7"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
  };
  for (const Case& c : cases) {
    AppConfig config = table_defaults();
    config.tiles.grid_cell_size_deg = c.cell_size;
    const std::string text = config.to_json().value();
    // The closing brace pins the end of the number, as this field is the last in its section.
    // Without it, a longer number with the same beginning would also match.
    EXPECT_NE(text.find(R"("grid_cell_size_deg":)" + std::string(c.written) + "}"),
              std::string::npos)
        << text;
    auto back = AppConfig::from_json(text);
    // NaN can be written but not read back, because an f64 field refuses null. The case is picked
    // by its text, since NaN does not compare equal even to itself. The value starts at column
    // 411, so the four letters of null end at 414.
    if (c.written == "null") {
      ASSERT_FALSE(back);
      EXPECT_EQ(back.error().display(),
                "storage error: invalid type: null, expected f64 at line 1 column 414");
    } else {
      ASSERT_TRUE(back) << back.error().display();
      EXPECT_EQ(back->tiles.grid_cell_size_deg, c.cell_size);
    }
  }
}

// Builds the configuration as an array of sections without their names. Position alone tells the
// reader which section is which, so the order here has to be that of the snapshot; the sections
// themselves remain objects.
std::string array_form_of_sections() {
  const AppConfig config = table_defaults();
  return "[" + decode::to_json(config.ingest) + "," + decode::to_json(config.sensor_display) + "," +
         decode::to_json(config.wind_display) + "," + decode::to_json(config.boundary_display) +
         "," + decode::to_json(config.tiles) + "," + decode::to_json(config.leak_detection) + "," +
         decode::to_json(config.wind_solver) + "]";
}

// Puts whitespace around the text and after each comma, colon and opening bracket, using all four
// characters JSON allows. It does not track quotes, which works because no string in the snapshot
// contains one of those characters.
std::string spread_out(std::string_view text) {
  std::string out = " \t\r\n";
  for (char c : text) {
    out += c;
    if (c == ',' || c == ':' || c == '{' || c == '[') out += "\r\n\t ";
  }
  return out + "\n\t ";
}

TEST(ConfigSnapshot, ReadsEveryAcceptedForm) {
  struct Case {
    std::string_view name;
    std::string text;
    AppConfig expected;
  };
  // These two records differ from the defaults in one field each, so their cases prove that the
  // edited value was read and not replaced by a default.
  AppConfig unit_cell = table_defaults();
  unit_cell.tiles.grid_cell_size_deg = 1.0;
  AppConfig blackhot = table_defaults();
  blackhot.sensor_display.palette_kind = PaletteKind::Blackhot;
  const std::string tiles = R"("tiles":{"zoom_cutoff":14,"grid_cell_size_deg":0.001},)";
  // Takes the tiles section out of its place and puts it first with its two fields swapped, so the
  // order changes at both levels.
  const std::string reordered =
      replaced(replaced(kSnapshot, tiles, ""), R"({"ingest")",
               R"({"tiles":{"grid_cell_size_deg":0.001,"zoom_cutoff":14},"ingest")");
  const Case cases[] = {
      {"other order", reordered, table_defaults()},
      {"whitespace", spread_out(kSnapshot), table_defaults()},
      {"top-level array", array_form_of_sections(), table_defaults()},
      {"section as array",
       replaced(kSnapshot, R"({"zoom_cutoff":14,"grid_cell_size_deg":0.001})", "[14,0.001]"),
       table_defaults()},
      {"integer for f64", replaced(kSnapshot, "0.001", "1"), unit_cell},
      {"variant as object", replaced(kSnapshot, R"("rainbow")", R"({"blackhot":null})"), blackhot},
  };
  // The last two cases show the looser side of the reader: the integer 1 is taken as 1.0, and a
  // variant may be given as an object whose single key holds null.
  for (const Case& c : cases) {
    auto config = AppConfig::from_json(c.text);
    ASSERT_TRUE(config) << c.name << ": " << config.error().display();
    EXPECT_EQ(*config, c.expected) << c.name;
  }
}

TEST(ConfigSnapshot, RefusesWithPlacedMessages) {
  struct Case {
    std::string text;
    std::string_view message;
  };
  const std::string sections = array_form_of_sections();
  // Cuts the last section off at its leading comma and closes the array again, giving 610
  // characters. The length error is placed at that closing bracket.
  const std::string six_sections =
      sections.substr(0, sections.rfind(R"(,{"window_length_s")")) + "]";
  // The same cut on the object form leaves 695 characters. A missing field is noticed only when
  // the object closes, so column 695 is the final brace.
  const std::string without_wind_solver =
      std::string(kSnapshot.substr(0, kSnapshot.find(R"(,"wind_solver")"))) + "}";
  // Columns count from 1 and mostly mark the last character read. In the snapshot 50000 starts at
  // column 50, so the ten digits of 4294967296 end at 59 and -1 ends at 51. An unknown or repeated
  // key is reported at its closing quote, before its value is looked at. Surplus array elements
  // and text after the end are reported where they begin.
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {without_wind_solver, "missing field `wind_solver` at line 1 column 695"},
      {replaced(kSnapshot, R"("grid_cell_size_deg":0.001)", R"("grid_cell_size_deg":0.001,"x":1)"),
       "unknown field `x`, expected `zoom_cutoff` or `grid_cell_size_deg` at line 1 column 419"},
      {replaced(kSnapshot, R"({"ingest")", R"({"x":1,"ingest")"),
       "unknown field `x`, expected one of `ingest`, `sensor_display`, `wind_display`, "
       "`boundary_display`, `tiles`, `leak_detection`, `wind_solver` at line 1 column 4"},
      {replaced(kSnapshot, R"("zoom_cutoff":14)", R"("zoom_cutoff":14.0)"),
       "invalid type: floating point `14.0`, expected u32 at line 1 column 390"},
      {replaced(kSnapshot, "50000", "4294967296"),
       "invalid value: integer `4294967296`, expected u32 at line 1 column 59"},
      {replaced(kSnapshot, "50000", "-1"),
       "invalid value: integer `-1`, expected u32 at line 1 column 51"},
      {replaced(kSnapshot, R"("rainbow")", R"("Blackhot")"),
       "unknown variant `Blackhot`, expected `rainbow` or `blackhot` at line 1 column 99"},
      {replaced(kSnapshot, R"("rainbow")", R"({"blackhot":1})"),
       "invalid type: integer `1`, expected unit at line 1 column 102"},
      {replaced(kSnapshot, R"("rainbow")", "{}"), "expected value at line 1 column 91"},
      {replaced(kSnapshot, R"("rainbow")", R"({"rainbow":null,"blackhot":null})"),
       "expected value at line 1 column 104"},
      {six_sections,
       "invalid length 6, expected struct AppConfig with 7 elements at line 1 column 610"},
      {replaced(kSnapshot, R"({"zoom_cutoff":14,"grid_cell_size_deg":0.001})", "[14]"),
       "invalid length 1, expected struct TilesConfig with 2 elements at line 1 column 375"},
      {sections.substr(0, sections.size() - 1) + ",{}]",
       "trailing characters at line 1 column 782"},
      {replaced(kSnapshot, "0.001}", "0.001,}"), "trailing comma at line 1 column 417"},
      {std::string(kSnapshot) + " x", "trailing characters at line 1 column 882"},
      {replaced(kSnapshot, R"("tiles":)",
                R"("tiles":{"zoom_cutoff":1,"grid_cell_size_deg":1},"tiles":)"),
       "duplicate field `tiles` at line 1 column 419"},
      {replaced(kSnapshot, "0.001", "1e400"), "number out of range at line 1 column 415"},
      {replaced(kSnapshot, "300.0", R"("300")"),
       R"(invalid type: string "300", expected f64 at line 1 column 458)"},
      {"5", "invalid type: integer `5`, expected struct AppConfig at line 1 column 1"},
      {replaced(
           kSnapshot,
           R"({"palette_kind":"rainbow","palette_min_source":"quantile","palette_min_quantile":0.05,"palette_max_quantile":0.95})",
           "null"),
       "invalid type: null, expected struct SensorDisplayConfig at line 1 column 77"},
  };
  for (const Case& c : cases) {
    // The prefix is added here because from_json reports each reader failure as a storage error,
    // whatever its cause.
    EXPECT_EQ(shown(AppConfig::from_json(c.text)), "storage error: " + std::string(c.message))
        << c.text;
  }
}

// Empty YAML fails on the first missing field, while empty JSON is refused as an early end of
// input. The message carries no position here. Wrapping must keep the reader's error reachable by
// its type, which the last check confirms.
TEST(ConfigDefaults, FailuresAreStorageHoldingTheYamlError) {
  auto config = yaml::decode<AppConfig>("");
  ASSERT_FALSE(config);
  const CoreError error = CoreError::storage(config.error());
  ASSERT_TRUE(error.is<CoreError::Storage>());
  EXPECT_EQ(error.display(), "storage error: missing field `ingest`");
  ASSERT_NE(error.get<CoreError::Storage>()->inner.find<yaml::Error>(), nullptr);
}

}  // namespace
}  // namespace korv
