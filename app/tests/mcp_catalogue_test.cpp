/*
 * Pins the tool catalogue that clients receive, once as a whole and once in detail. The first test
 * compares the serialised list byte for byte with a golden file. The second parses the same text,
 * checks the tool names and their order, and then looks up single schema fragments by JSON pointer
 * and compares their text. A change to any tool therefore needs the golden file updated, and often
 * the tables here as well.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>
#include <vector>

#include "app/mcp/catalogue.hpp"
#include "core/json.hpp"
#include "testsupport/testsupport.hpp"

namespace korv::testing {
namespace {

using json::Value;

// The "tools/list" result as the dispatcher writes it.
std::string tools_list_result() { return "{\"tools\":" + json::to_text(Value(tools_list())) + "}"; }

// Stops at the first unequal byte, or at the end of the shorter text when one is a prefix of the
// other. It then shows up to 80 bytes of each from at most 40 bytes earlier: a difference at byte
// 100 shows bytes 60 to 139. The start never passes either end, so substr stays in range.
std::string first_difference(const std::string& actual, const std::string& expected) {
  std::size_t at = 0;
  while (at < actual.size() && at < expected.size() && actual[at] == expected[at]) ++at;
  const std::size_t from = at < 40 ? 0 : at - 40;
  return "first difference at byte " + std::to_string(at) + ":\n  actual   …" +
         actual.substr(from, 80) + "\n  expected …" + expected.substr(from, 80);
}

// Joins in the object's own iteration order, so a comparison with the result checks order as well
// as membership. An empty object gives an empty string.
std::string joined_keys(const Value& object) {
  std::string out;
  for (const auto& [key, member] : object.items()) out += (out.empty() ? "" : ",") + key;
  return out;
}

// Every number outside strings, as written.
std::vector<std::string> number_tokens(std::string_view text) {
  std::vector<std::string> out;
  for (std::size_t at = 0; at < text.size();) {
    // The cast below matters because the text holds raw UTF-8, whose bytes may be negative as
    // char, and isdigit is undefined for those.
    const char c = text[at];
    if (c == '"') {
      for (++at; at < text.size() && text[at] != '"'; ++at) {
        // Steps over the escaped character, so that \" does not end the string and expose digits
        // inside a description.
        if (text[at] == '\\') ++at;
      }
      ++at;
    } else if (c == '-' || std::isdigit(static_cast<unsigned char>(c))) {
      // Takes the longest run of number characters without checking its form, so 1.5e3 comes out
      // as one token.
      const std::size_t start = at;
      while (at < text.size() &&
             std::string_view("-+.eE0123456789").find(text[at]) != std::string_view::npos) {
        ++at;
      }
      out.emplace_back(text.substr(start, at - start));
    } else {
      ++at;
    }
  }
  return out;
}

// Property schemas carry no description, down through overrides and items.
void expect_no_description(const Value& schema, const std::string& where) {
  // The path grows with each level, so a failure reads like "run_plume_q/overrides/nPlanes". Only
  // schemas are tested, not the properties map itself, so a property that happened to be named
  // "description" would be allowed.
  EXPECT_FALSE(schema.contains("description")) << where;
  if (schema.contains("properties")) {
    for (const auto& [name, property] : schema.at("properties").items()) {
      expect_no_description(property, where + "/" + name);
    }
  }
  if (schema.contains("items")) expect_no_description(schema.at("items"), where + "/items");
}

TEST(McpCatalogue, ToolsListEqualsTheGoldenText) {
  // Compared exactly, so even a trailing newline in the golden file would fail the test.
  const std::string golden = read_file(fixture_path("mcp/tools_list.json"));
  // Built afresh on every call, and the same each time.
  for (int call = 0; call < 2; ++call) {
    const std::string actual = tools_list_result();
    EXPECT_EQ(actual.size(), golden.size());
    // Compared inside EXPECT_TRUE so that a failure prints the short excerpt and not both complete
    // texts.
    EXPECT_TRUE(actual == golden) << first_difference(actual, golden);
  }
}

TEST(McpCatalogue, ToolsAndSchemas) {
  const std::string text = tools_list_result();
  const auto parsed = json::parse(text);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().display();
  // Refers into parsed, which has to stay alive for the rest of the test.
  const Value& tools = parsed->at("tools");

  const std::vector<std::string> names = {"project_info",
                                          "project_open",
                                          "prewarm_tiles",
                                          "list_layers",
                                          "list_layer_files",
                                          "layer_bbox",
                                          "layer_value_quantiles",
                                          "layer_columns",
                                          "layer_sample_rows",
                                          "layer_wind_geojson",
                                          "list_templates",
                                          "list_algorithms",
                                          "run_lateral_correction",
                                          "run_leak_detection",
                                          "run_plume_q",
                                          "run_track_segmentation"};
  // Stops here on a wrong count, because the lookups below use positions in names as positions in
  // tools.
  ASSERT_EQ(tools.size(), names.size());
  std::vector<std::string> listed;
  for (const auto& tool : tools) {
    listed.push_back(tool.at("name").get<std::string>());
    EXPECT_EQ(joined_keys(tool), "description,inputSchema,name") << listed.back();
    expect_no_description(tool.at("inputSchema"), listed.back());
  }
  EXPECT_EQ(listed, names);
  // The definitions and the list agree on names and order.
  const auto definitions = tool_definitions();
  ASSERT_EQ(definitions.size(), names.size());
  for (std::size_t index = 0; index < names.size(); ++index) {
    EXPECT_EQ(definitions[index].name, names[index]);
  }
  // Finds a tool by its place in the expected list, so "layer_bbox" gives index 5. This holds only
  // while the listed order matches names. A name not in the list gives names.size(), one past the
  // last tool.
  auto tool = [&](std::string_view name) -> const Value& {
    return tools.at(
        static_cast<std::size_t>(std::find(names.begin(), names.end(), name) - names.begin()));
  };

  const std::string no_arguments =
      R"({"additionalProperties":false,"properties":{},"type":"object"})";
  const std::string overrides = "/inputSchema/properties/overrides";
  // The pointer starts at the tool's own entry. The text is compact JSON in the first table and
  // comma-joined member names in the second.
  struct Case {
    std::string_view tool;
    std::string pointer;
    std::string text;
  };
  // The rows separate optional from required layers: windLayerId may be null for
  // run_leak_detection, but run_plume_q requires it and accepts integers only.
  const Case cases[] = {
      {"project_info", "/inputSchema", no_arguments},
      {"list_layers", "/inputSchema", no_arguments},
      {"list_templates", "/inputSchema", no_arguments},
      {"list_algorithms", "/inputSchema", no_arguments},
      {"prewarm_tiles", "/inputSchema",
       R"({"additionalProperties":false,"properties":{"layerId":{"minimum":1,"type":"integer"}},"type":"object"})"},
      {"layer_bbox", "/inputSchema",
       R"({"additionalProperties":false,"properties":{"layerId":{"minimum":1,"type":"integer"}},"required":["layerId"],"type":"object"})"},
      {"project_open", "/inputSchema/required", R"(["name"])"},
      {"layer_value_quantiles", "/inputSchema/properties/quantiles",
       R"({"items":{"maximum":1,"minimum":0,"type":"number"},"type":"array"})"},
      {"layer_sample_rows", "/inputSchema/properties/n",
       R"({"maximum":1000,"minimum":1,"type":"integer"})"},
      {"run_lateral_correction", "/inputSchema/properties/outputLayerName",
       R"({"type":["string","null"]})"},
      {"run_lateral_correction", "/inputSchema/properties/skipInvalid",
       R"({"default":true,"type":"boolean"})"},
      {"run_lateral_correction", "/inputSchema/required", R"(["sourceLayerId"])"},
      {"run_leak_detection", "/inputSchema/properties/windLayerId",
       R"({"minimum":1,"type":["integer","null"]})"},
      {"run_leak_detection", "/inputSchema/properties/boundaryLayerId",
       R"({"minimum":1,"type":["integer","null"]})"},
      {"run_leak_detection", "/inputSchema/required", R"(["sourceLayerId"])"},
      {"run_leak_detection", overrides + "/properties/thresholdPpmM", R"({"type":"number"})"},
      {"run_plume_q", "/inputSchema/required", R"(["sourceLayerId","windLayerId","plumeLayerId"])"},
      {"run_plume_q", "/inputSchema/properties/windLayerId", R"({"minimum":1,"type":"integer"})"},
      {"run_plume_q", overrides + "/properties/minMeanAngleDeg",
       R"({"maximum":90,"minimum":0,"type":"number"})"},
      {"run_track_segmentation", overrides + "/properties/scanLineGapFillTolerance",
       R"({"exclusiveMinimum":1,"type":"number"})"},
      {"run_track_segmentation", "/inputSchema/properties/outputLayerName",
       R"({"type":["string","null"]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + c.pointer);
    const Value::json_pointer pointer(c.pointer);
    ASSERT_TRUE(tool(c.tool).contains(pointer));
    // Comparing serialised text also pins how numbers are written: a minimum of 1.0 would not
    // equal 1.
    EXPECT_EQ(json::to_text(tool(c.tool).at(pointer)), c.text);
  }

  // Which members an object has, in written order.
  const Case key_cases[] = {
      {"run_leak_detection", "/inputSchema/properties",
       "boundaryLayerId,overrides,sourceLayerId,windLayerId"},
      {"run_leak_detection", overrides + "/properties",
       "dbscanEpsM,dbscanMinSamples,downwindConeFullWidthDeg,secondaryMaxDistanceM,"
       "secondaryMaxFraction,"
       "spatialPrecisionBufferM,thresholdPpmM,windPositionDClampM,windSkipThresholdMs"},
      {"run_lateral_correction", "/inputSchema/properties",
       "outputLayerName,skipInvalid,sourceLayerId"},
      {"run_plume_q", "/inputSchema/properties",
       "overrides,plumeLayerId,sourceLayerId,windLayerId"},
      {"run_plume_q", overrides + "/properties",
       "backgroundQuantile,binWidthM,bufferM,minMeanAngleDeg,minSamples,minWindSpeedMs,nPlanes"},
      {"run_track_segmentation", "/inputSchema/properties",
       "outputLayerName,overrides,sourceLayerId"},
      {"run_track_segmentation", overrides + "/properties",
       "headingMaxDeviationDeg,headingMinDeviationDeg,minPatternScanLines,offsetMaxOverlapM,"
       "phaseMaxDeviationM,phaseMinDeviationM,scanLineGapFillTolerance"},
      // Every overrides object is closed and requires nothing.
      {"run_leak_detection", overrides, "additionalProperties,properties,type"},
      {"run_plume_q", overrides, "additionalProperties,properties,type"},
      {"run_track_segmentation", overrides, "additionalProperties,properties,type"},
  };
  for (const auto& c : key_cases) {
    SCOPED_TRACE(std::string(c.tool) + c.pointer);
    const Value::json_pointer pointer(c.pointer);
    ASSERT_TRUE(tool(c.tool).contains(pointer));
    EXPECT_EQ(joined_keys(tool(c.tool).at(pointer)), c.text);
    // The key list proves that additionalProperties is present and "required" is absent; the value
    // false, which closes the object, needs this separate check.
    if (c.pointer == overrides) {
      EXPECT_EQ(tool(c.tool).at(pointer).at("additionalProperties"), Value(false));
    }
  }

  // Numbers are plain integers; the descriptions keep their characters as
  // raw UTF-8.
  for (const auto& token : number_tokens(text)) {
    // A minus sign is left out of the set, so -5 would pass while 1.0 or 1e3 fails.
    EXPECT_EQ(token.find_first_of(".eE+"), std::string::npos) << token;
  }
  EXPECT_EQ(text.find("\\u"), std::string::npos);
  // Each of these has to occur somewhere in the text, which shows that the characters really are
  // there unescaped and were not dropped or replaced.
  for (std::string_view character : {"—", "–", "≤", "→", "§", "ε", "·", "θ", "|sin θ|"}) {
    EXPECT_NE(text.find(character), std::string::npos) << character;
  }
}

}  // namespace
}  // namespace korv::testing
