/*
 * Pins the YAML reader through the records it fills: the application config, one of its sections,
 * an enum, and two records declared here. Most tests are tables that pair a text with the exact
 * message expected, including the field path and the line and column. Accepted texts are compared
 * as whole values instead. The last tests bound the work done for nested aliases and deep nesting,
 * where a short text could otherwise cost enormous time or stack.
 */
#include "core/yaml.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.hpp"
#include "core/json.hpp"
#include "testsupport/testsupport.hpp"
#include "testsupport/bounded_run.hpp"

namespace korv {
namespace {

// Gives each test its own copy to edit. The text has CRLF line ends, so patterns that span a line
// end must contain \r\n.
std::string defaults_text() { return std::string(config_defaults_text()); }

using testing::replaced;

// Folds a result into one string, so a row that should fail but is read shows "(read)" against the
// expected message.
template <class T>
std::string shown(const std::expected<T, yaml::Error>& result) {
  return result ? std::string("(read)") : result.error().display();
}

TEST(YamlConfig, RefusesOnePlaceChangesOfTheDefaults) {
  struct Case {
    std::string text;
    std::string_view message;
  };
  const std::string text = defaults_text();
  // Spelled exactly as in the defaults, comment and CRLF included, since it serves both as the
  // text to replace and as the repeated section.
  const std::string tiles_section =
      "tiles:  # vector tiles\r\n  zoom_cutoff: 14\r\n  grid_cell_size_deg: 0.001\r\n";
  const Case cases[] = {
      {replaced(text, "\ntiles:", "\nTiles:"),
       "unknown field `Tiles`, expected one of `ingest`, `sensor_display`, `wind_display`, "
       "`boundary_display`, `tiles`, `leak_detection`, `wind_solver` at line 27 column 1"},
      {replaced(text, "  zoom_cutoff: 14\r\n", ""),
       "tiles: missing field `zoom_cutoff` at line 28 column 3"},
      {replaced(text, "  zoom_cutoff: 14\r\n  grid_cell_size_deg: 0.001\r\n", ""),
       "tiles: missing field `zoom_cutoff` at line 27 column 7"},
      {replaced(text, tiles_section, "tiles: [14, 0.001]\r\n"),
       "tiles: invalid type: sequence, expected struct TilesConfig at line 27 column 8"},
      {replaced(text, "zoom_cutoff: 14\r", "zoom_cutoff: 14.0\r"),
       "tiles.zoom_cutoff: invalid type: floating point `14.0`, expected u32 at line 28 column 16"},
      {replaced(text, "zoom_cutoff: 14\r", "zoom_cutoff: \"14\"\r"),
       "tiles.zoom_cutoff: invalid type: string \"14\", expected u32 at line 28 column 16"},
      {replaced(text, "batch_size: 50000", "batch_size: 4294967296"),
       "ingest.batch_size: invalid value: integer `4294967296`, expected u32 at line 10 column 15"},
      {replaced(text, "palette_kind: rainbow", "palette_kind: Rainbow"),
       "sensor_display.palette_kind: unknown variant `Rainbow`, expected `rainbow` or `blackhot` "
       "at line 13 column 17"},
      {text + "\r\n" + tiles_section, "duplicate field `tiles` at line 8 column 1"},
      {text + "---\r\n" + text,
       "deserializing from YAML containing more than one document is not supported"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(shown(yaml::decode<AppConfig>(c.text)), c.message);
    // Wrapped as a storage error, the message keeps its path and place behind the prefix.
    auto held = CoreError::storage(yaml::decode<AppConfig>(c.text).error());
    EXPECT_EQ(held.display(), "storage error: " + std::string(c.message));
  }
}

// A text without content is read as an empty record and fails on the first required field; a
// sequence fails on its type. The sequence begins at the very first byte, and such a fault is
// shown without line and column.
TEST(YamlConfig, EmptyTextAndRootSequenceFailWithoutPlace) {
  EXPECT_EQ(shown(yaml::decode<AppConfig>("")), "missing field `ingest`");
  EXPECT_EQ(shown(yaml::decode<AppConfig>("# only a comment\n\n")), "missing field `ingest`");
  EXPECT_EQ(shown(yaml::decode<AppConfig>("- 1")),
            "invalid type: sequence, expected struct AppConfig");
}

// Each row edits the text and applies the matching change to the built-in defaults. Comparing
// whole configs also catches an edit that disturbs some other field.
TEST(YamlConfig, ReadsTheAcceptedVariations) {
  struct Case {
    std::string_view name;
    std::string text;
    // A plain function pointer, so the lambdas in the table cannot capture anything.
    void (*adjust)(AppConfig&);
  };
  const std::string text = defaults_text();
  // The same text without carriage returns must give the same config.
  std::string lf_text;
  for (char c : text) {
    if (c != '\r') lf_text += c;
  }
  const Case cases[] = {
      {"largest u32", replaced(text, "batch_size: 50000", "batch_size: 4294967295"),
       [](AppConfig& c) { c.ingest.batch_size = 4294967295u; }},
      {"integer for f64", replaced(text, "grid_cell_size_deg: 0.001", "grid_cell_size_deg: 1"),
       [](AppConfig& c) { c.tiles.grid_cell_size_deg = 1.0; }},
      {"quoted variant", replaced(text, "palette_kind: rainbow", "palette_kind: \"blackhot\""),
       [](AppConfig& c) { c.sensor_display.palette_kind = PaletteKind::Blackhot; }},
      {"infinity", replaced(text, "threshold_ppm_m: 300.0", "threshold_ppm_m: -.inf"),
       [](AppConfig& c) { c.leak_detection.threshold_ppm_m = -INFINITY; }},
      {"LF line ends", lf_text, [](AppConfig&) {}},
      {"comments and blank lines",
       replaced(text, "tiles:  # vector tiles\r\n",
                "\r\n# tiles next\r\ntiles:  # vector tiles\r\n\r\n  # inside\r\n"),
       [](AppConfig&) {}},
      {"flow mapping and quoted keys",
       replaced(text,
                "tiles:  # vector tiles\r\n  zoom_cutoff: 14\r\n  grid_cell_size_deg: 0.001\r\n",
                "'tiles': {\"zoom_cutoff\": 12, grid_cell_size_deg: 2.5e-3}\r\n"),
       [](AppConfig& c) {
         // Sets both fields in declaration order: zoom_cutoff, then grid_cell_size_deg, where
         // 2.5e-3 in the text is 0.0025.
         c.tiles = {12, 0.0025};
       }},
  };
  for (const Case& c : cases) {
    AppConfig expected = AppConfig::defaults().value();
    c.adjust(expected);
    auto config = yaml::decode<AppConfig>(c.text);
    // Must be an ASSERT, because the next check dereferences the result.
    ASSERT_TRUE(config) << c.name << ": " << config.error().display();
    EXPECT_EQ(*config, expected) << c.name;
  }
}

// Scalar typing as YAML's core schema has it, against one u32 and one f64.
TEST(YamlConfig, ScalarForms) {
  struct Case {
    std::string_view value;
    std::string_view u32_result;  // zoom_cutoff
    std::string_view f64_result;  // grid_cell_size_deg
  };
  // Refusals differ in kind: -1 has a form the u32 field takes but is out of range, hence "invalid
  // value", while 0x10 and +5 are recognised as integers and still refused as "invalid type". For
  // the f64 field +5 is read but 0x10 is not. A leading zero or quotes make a string, and an empty
  // value or ~ is a unit value, which neither field accepts.
  const Case cases[] = {
      {"0", "(read)", "(read)"},
      {"-1", "invalid value: integer `-1`, expected u32", "(read)"},
      {"1e3", "invalid type: floating point `1000.0`, expected u32", "(read)"},
      {"'7'", "invalid type: string \"7\", expected u32",
       "invalid type: string \"7\", expected f64"},
      {"", "invalid type: unit value, expected u32", "invalid type: unit value, expected f64"},
      {"~", "invalid type: unit value, expected u32", "invalid type: unit value, expected f64"},
      {"true", "invalid type: boolean `true`, expected u32",
       "invalid type: boolean `true`, expected f64"},
      {"0x10", "invalid type: integer `16`, expected u32",
       "invalid type: integer `16`, expected f64"},
      {"+5", "invalid type: integer `5`, expected u32", "(read)"},
      {"012", "invalid type: string \"012\", expected u32",
       "invalid type: string \"012\", expected f64"},
      {".nan", "invalid type: floating point `NaN`, expected u32", "(read)"},
      {"abc", "invalid type: string \"abc\", expected u32",
       "invalid type: string \"abc\", expected f64"},
      {"[1]", "invalid type: sequence, expected u32", "invalid type: sequence, expected f64"},
  };
  for (const Case& c : cases) {
    // The other field always gets a valid 1, so a failure can come only from the value under test.
    const std::string u32_text =
        "{zoom_cutoff: " + std::string(c.value) + ", grid_cell_size_deg: 1}";
    const std::string f64_text =
        "{zoom_cutoff: 1, grid_cell_size_deg: " + std::string(c.value) + "}";
    auto u32_read = yaml::decode<TilesConfig>(u32_text);
    auto f64_read = yaml::decode<TilesConfig>(f64_text);
    // Compares the bare message without path and place, which would differ between the two fields.
    EXPECT_EQ(u32_read ? "(read)" : u32_read.error().message, c.u32_result) << c.value;
    EXPECT_EQ(f64_read ? "(read)" : f64_read.error().message, c.f64_result) << c.value;
  }
}

TEST(YamlConfig, KeysAndVariantShapes) {
  struct Case {
    std::string_view text;
    std::string_view message;
  };
  const Case cases[] = {
      {"{zoom_cutoff: 1, zoom_cutoff: 2, grid_cell_size_deg: x}", "duplicate field `zoom_cutoff`"},
      {"# first\nzoom_cutoff: 1\nzoom_cutoff: x\n",
       "duplicate field `zoom_cutoff` at line 2 column 1"},
      {"? [a]\n: 1\n", "invalid type: sequence, expected field identifier at line 1 column 3"},
      {"zoom_cutoff: 1\ngrid_cell_size_deg: 1\nextra: 2\n",
       "unknown field `extra`, expected `zoom_cutoff` or `grid_cell_size_deg` at line 3 column 1"},
      // A fault met by the decoder before the malformed part wins, as when streaming.
      {"zoom_cutoff: 1\ngrid_cell_size_deg: [1\n",
       "grid_cell_size_deg: invalid type: sequence, expected f64 at line 2 column 21"},
      {"zoom_cutoff: 1\ngrid_cell_size_deg: 1\n- x\n",
       "did not find expected key at line 3 column 1"},
      {"zoom_cutoff: 1\ngrid_cell_size_deg: 1\n---\n[\n",
       "deserializing from YAML containing more than one document is not supported"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(shown(yaml::decode<TilesConfig>(c.text)), c.message) << c.text;

  // A variant is given as a plain or quoted scalar; a mapping or sequence is refused even when it
  // holds a valid variant name.
  EXPECT_EQ(shown(yaml::decode<PaletteKind>("{blackhot: 1}")),
            "invalid type: map, expected a YAML tag starting with '!'");
  EXPECT_EQ(shown(yaml::decode<PaletteKind>("[blackhot]")),
            "invalid type: sequence, expected a YAML tag starting with '!'");
  EXPECT_EQ(yaml::decode<PaletteMinSource>("'fixed'").value(), PaletteMinSource::Fixed);
}

// Test-local records exercising the other field types and aliases.
struct Point {
  std::int64_t x = 0;
  std::int64_t y = 0;
  bool operator==(const Point&) const = default;
};
// Found by argument-dependent lookup through Tag<Point>, so it has to stay in the namespace of
// Point. Its return type is deduced, so the definition must also come before the first decode that
// uses it.
auto describe(decode::Tag<Point>) {
  return decode::strict_record("Point", decode::field("x", &Point::x),
                               decode::field("y", &Point::y));
}

struct Shape {
  std::string name;
  std::optional<std::string> note;
  std::vector<Point> points;
  bool closed = false;
  float scale = 0.0f;
  json::Value extra;
};
// A field with a third argument falls back to that default when its key is absent. Of the others,
// name is required and note, being optional, may be left out. The fallback for scale is 1.0, not
// the 0.0 of the member initializer. Unknown keys are skipped.
auto describe(decode::Tag<Shape>) {
  return decode::lenient_record(
      "Shape", decode::field("name", &Shape::name), decode::field("note", &Shape::note),
      decode::field("points", &Shape::points, std::vector<Point>{}),
      decode::field("closed", &Shape::closed, false), decode::field("scale", &Shape::scale, 1.0f),
      decode::field("extra", &Shape::extra, json::Value()));
}

TEST(YamlRecords, EveryFieldKindAndAliasedItems) {
  // The target type decides what a scalar means: ~ stays the text "~" for a string field, but
  // becomes null inside the free-form value, and null leaves the optional note empty. An alias
  // stands for a full copy of the anchored node, so the list gets three equal points from one
  // definition. The unknown key holds an alias too, to show that skipping copes with it.
  auto shape = yaml::decode<Shape>(
      "name: ~\n"
      "note: null\n"
      "points:\n"
      "  - &corner {x: -3, y: 4}\n"
      "  - *corner\n"
      "  - *corner\n"
      "ignored: {deep: [*corner]}\n"
      "closed: True\n"
      "scale: 0.5\n"
      "extra: {a: [1, -2, 2.5, 'q', 0x1F, ~, false]}\n");
  ASSERT_TRUE(shape) << shape.error().display();
  EXPECT_EQ(shape->name, "~");
  EXPECT_FALSE(shape->note);
  ASSERT_EQ(shape->points.size(), 3u);
  EXPECT_EQ(shape->points[1], shape->points[0]);
  EXPECT_EQ(shape->points[2], (Point{-3, 4}));
  EXPECT_TRUE(shape->closed);
  EXPECT_EQ(shape->scale, 0.5f);
  // The free-form value keeps the scalar types: 0x1F arrives as the integer 31, and the quoted q
  // stays a string.
  EXPECT_EQ(json::to_text(shape->extra), R"({"a":[1,-2,2.5,"q",31,null,false]})");
}

TEST(YamlRecords, FaultsCarryListPaths) {
  struct Case {
    std::string_view text;
    std::string_view message;
  };
  // Paths join field names with dots and list positions with brackets, counted from 0, so the
  // second point is points[1]. A missing y is placed at the opening brace of its mapping, while
  // the bad y is placed at the value q. The word yes is a string here, not a boolean.
  const Case cases[] = {
      {"name: a\npoints:\n  - {x: 1, y: 2}\n  - {x: 1}\n",
       "points[1]: missing field `y` at line 4 column 5"},
      {"name: a\npoints:\n  - x: 1\n    y: q\n",
       "points[0].y: invalid type: string \"q\", expected i64 at line 4 column 8"},
      {"name: a\nclosed: yes\n",
       "closed: invalid type: string \"yes\", expected a boolean at line 2 column 9"},
      {"name: [a]\n", "name: invalid type: sequence, expected a string at line 1 column 7"},
      {"name: a\npoints: {x: 1}\n",
       "points: invalid type: map, expected a sequence at line 2 column 9"},
      {"name: a\npoints: *nowhere\n", "unknown anchor at line 2 column 9"},
      {"name: a\nextra: {k: 1, k: 2}\n",
       "extra: duplicate entry with key \"k\" at line 2 column 8"},
  };
  for (const Case& c : cases) EXPECT_EQ(shown(yaml::decode<Shape>(c.text)), c.message) << c.text;
}

TEST(YamlLimits, NestedAliasesHitTheRepetitionLimitQuickly) {
  std::string text = "extra:\n- &a [x,x,x,x,x,x,x,x,x]\n";
  // Each level lists the one before it nine times. Level a holds 9 items, b stands for 81, and i,
  // the ninth, for 9^9 or 387,420,489.
  for (char level = 'b'; level <= 'i'; ++level) {
    const std::string previous = std::string("*") + static_cast<char>(level - 1);
    text += std::string("- &") + level + " [";
    for (int item = 0; item < 9; ++item) text += (item == 0 ? "" : ",") + previous;
    text += "]\n";
  }
  // The name is the one field that must be present, so the skipped variant below could not be read
  // without this line.
  text += "name: n\n";
  // Shows that the input itself is small, so any large cost would come from expanding aliases.
  ASSERT_LT(text.size(), 400u);
  const auto started = testing::thread_cpu_now();
  auto shape = yaml::decode<Shape>(text);
  const auto elapsed = testing::thread_cpu_now() - started;
  ASSERT_FALSE(shape);
  EXPECT_EQ(shape.error().message, "repetition limit exceeded");
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer build runs several times slower; the bound is there to show
  // no exponential expansion, not to time the reader.
  EXPECT_LT(elapsed, std::chrono::milliseconds(1000));
#else
  EXPECT_LT(elapsed, std::chrono::milliseconds(100));
#endif

  // An alias inside its own anchored node ends at a limit, not in a loop.
  auto recursive = yaml::decode<Shape>("name: n\nextra: &a [*a]\n");
  // Either limit is accepted below; what matters is that the reading ends with an error.
  ASSERT_FALSE(recursive);
  EXPECT_TRUE(recursive.error().message == "recursion limit exceeded" ||
              recursive.error().message == "repetition limit exceeded")
      << recursive.error().display();

  // Skipping the same nodes under an unknown key expands nothing.
  std::string skipped = text;
  // Renames the leading key from extra to other, both five letters, and leaves anchors and aliases
  // as they were. The record does not know the new key.
  skipped.replace(0, 5, "other");
  EXPECT_TRUE(yaml::decode<Shape>(skipped)) << shown(yaml::decode<Shape>(skipped));
}

TEST(YamlLimits, NestingDepth) {
  // Needs at least one level. The root mapping takes the first, so nested(128) writes 127 opening
  // brackets.
  auto nested = [](int levels) {
    // The root mapping is the first level.
    return "name: n\nextra: " + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "\n";
  };
  EXPECT_TRUE(yaml::decode<Shape>(nested(128))) << shown(yaml::decode<Shape>(nested(128)));
  auto too_deep = yaml::decode<Shape>(nested(129));
  ASSERT_FALSE(too_deep);
  EXPECT_EQ(too_deep.error().message, "recursion limit exceeded");
  // The key, colon and blank take 7 columns, so bracket number k stands at column 7 + k. The 128th
  // bracket opens level 129, the first one refused.
  EXPECT_EQ(too_deep.error().place, (TextPlace{2, 7 + 128}));
}

}  // namespace
}  // namespace korv
