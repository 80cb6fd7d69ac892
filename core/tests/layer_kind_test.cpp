/*
 * Checks how layer kinds convert to and from text, and how they are decoded by two routes: from an
 * already parsed JSON value, or straight from JSON text. Both routes accept a plain string or an
 * object whose single key is the kind and whose value is null. They differ in their errors: the
 * direct route adds a line and column, and it words some refusals differently.
 */
#include <gtest/gtest.h>

#include "core/decode.hpp"
#include "core/json.hpp"
#include "core/layer.hpp"

namespace korv {
namespace {

TEST(LayerKind, TextForms) {
  const struct {
    LayerKind kind;
    std::string_view stored;
    std::string_view debug;
  } cases[] = {{LayerKind::Sensor, "sensor", "Sensor"},
               {LayerKind::Wind, "wind", "Wind"},
               {LayerKind::Boundaries, "boundaries", "Boundaries"},
               {LayerKind::Plumes, "plumes", "Plumes"},
               {LayerKind::Leaks, "leaks", "Leaks"}};
  for (const auto& [kind, stored, debug] : cases) {
    EXPECT_EQ(as_str(kind), stored);
    EXPECT_EQ(debug_name(kind), debug);
    EXPECT_EQ(parse_layer_kind(stored), kind);
    // The JSON form is the stored name in quotes, not the debug name.
    EXPECT_EQ(decode::to_json(kind), "\"" + std::string(stored) + "\"");
  }
}

// Names must match the stored spelling exactly, including case. The object form needs exactly one
// key, so both an empty object and one with two keys are refused with the same message.
TEST(LayerKind, DeserializeFromValue) {
  // Kept as a std::string so that the literals in the table can be joined to it with +.
  const std::string unknown_tail =
      ", expected one of `sensor`, `wind`, `boundaries`, `plumes`, `leaks`";
  const struct {
    std::string text;
    std::string outcome;  // the kind's stored name, or the message
  } cases[] = {
      {R"("wind")", "wind"},
      {R"({"wind":null})", "wind"},
      {R"("leaks")", "leaks"},
      {R"("Sensor")", "unknown variant `Sensor`" + unknown_tail},
      {R"("SENSOR")", "unknown variant `SENSOR`" + unknown_tail},
      {R"({"Wind":null})", "unknown variant `Wind`" + unknown_tail},
      {R"({"wind":1})", "invalid type: integer `1`, expected unit"},
      {R"({"wind":null,"leaks":null})", "invalid value: map, expected map with a single key"},
      {R"({})", "invalid value: map, expected map with a single key"},
      {"5", "invalid type: integer `5`, expected string or map"},
      {"[]", "invalid type: sequence, expected string or map"},
  };
  for (const auto& [text, outcome] : cases) {
    auto value = json::parse(text);
    ASSERT_TRUE(value.has_value());
    auto kind = decode::from_value<LayerKind>(*value);
    EXPECT_EQ(kind ? std::string(as_str(*kind)) : kind.error().display(), outcome) << text;
  }
}

// The place shows how far reading had got: an unknown name is reported at its closing quote,
// column 8 for "Sensor". A second key is refused at column 12, the end of the first null, and an
// object without keys at its closing brace.
TEST(LayerKind, DeserializeStraightFromText) {
  const struct {
    std::string text;
    std::string outcome;
  } cases[] = {
      {R"( "wind" )", "wind"},
      {R"({ "wind" : null })", "wind"},
      {R"("Sensor")",
       "unknown variant `Sensor`, expected one of `sensor`, `wind`, `boundaries`, `plumes`, "
       "`leaks` at line 1 column 8"},
      {R"({"wind":1})", "invalid type: integer `1`, expected unit at line 1 column 9"},
      {R"({"wind":null,"leaks":null})", "expected value at line 1 column 12"},
      {R"({})", "expected value at line 1 column 2"},
      {"5", "expected value at line 1 column 1"},
      {"[]", "expected value at line 1 column 1"},
  };
  for (const auto& [text, outcome] : cases) {
    auto kind = decode::from_json<LayerKind>(text);
    EXPECT_EQ(kind ? std::string(as_str(*kind)) : kind.error().display(), outcome) << text;
  }
}

}  // namespace
}  // namespace korv
