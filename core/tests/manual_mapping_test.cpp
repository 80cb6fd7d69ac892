/*
 * Checks how a manual column mapping is read from parsed JSON, which texts are refused with which
 * message, and how the mapping is written for storage. Test texts go through json::parse first and
 * then through ManualMapping::deserialize, which gives either a mapping or an error. The tables
 * compare one string per case, either the stored text or the error message. The exact stored form
 * is pinned by the StoredText test, and the other tests build on the same writer.
 */
#include "core/manual_mapping.hpp"

#include <gtest/gtest.h>

#include "core/json.hpp"

namespace korv {
namespace {

json::Value parsed(std::string_view text) {
  auto value = json::parse(text);
  // ASSERT_TRUE cannot be used in a function that returns a value, so a bad text is recorded as a
  // failure and a default value lets the test go on.
  EXPECT_TRUE(value.has_value()) << text;
  return value ? *value : json::Value();
}

// Folds success and refusal into one string. A case that should be accepted but is refused then
// shows its error message in the failure output.
std::string outcome_of(std::string_view text) {
  auto mapping = ManualMapping::deserialize(parsed(text));
  return mapping ? manual_mapping_stored_text(*mapping) : mapping.error().display();
}

// Fills only the three fields a mapping cannot do without; the rest keep their defaults, which are
// written as null.
ManualMapping required_only(LayerKindHint kind, std::string lat, std::string lon) {
  ManualMapping mapping;
  mapping.layer_kind = kind;
  mapping.latitude = std::move(lat);
  mapping.longitude = std::move(lon);
  return mapping;
}

TEST(ManualMapping, AcceptedForms) {
  const std::string wind_lat_lon =
      manual_mapping_stored_text(required_only(LayerKindHint::Wind, "Lat", "Lon"));
  ManualMapping with_date = required_only(LayerKindHint::Sensor, "a", "b");
  with_date.date = ColumnTime{"d", "yyyy-MM-dd"};
  // The kind may be a plain string or an object with the kind as its single key and null as its
  // value. A null optional field equals a missing one, and unknown keys are skipped whatever they
  // hold. In array form the elements follow declaration order and the optional ones at the end may
  // be left out; the date may itself be an array inside either form.
  const struct {
    std::string text;
    std::string stored;
  } cases[] = {
      {R"({"layerKind":"wind","latitude":"Lat","longitude":"Lon"})", wind_lat_lon},
      {R"({"layerKind":{"wind":null},"latitude":"Lat","longitude":"Lon"})", wind_lat_lon},
      {R"({"layerKind":"wind","latitude":"Lat","longitude":"Lon","roll":null})", wind_lat_lon},
      {R"({"layerKind":"wind","latitude":"Lat","longitude":"Lon","x":{"y":[1,true]},"zz":5})",
       wind_lat_lon},
      {R"(["sensor","a","b",["d","yyyy-MM-dd"]])", manual_mapping_stored_text(with_date)},
      {R"({"layerKind":"sensor","latitude":"a","longitude":"b","date":["d","yyyy-MM-dd"]})",
       manual_mapping_stored_text(with_date)},
  };
  for (const auto& [text, stored] : cases) EXPECT_EQ(outcome_of(text), stored) << text;

  auto from_array = ManualMapping::deserialize(parsed(R"(["sensor","lat","lon"])"));
  auto from_object = ManualMapping::deserialize(
      parsed(R"({"layerKind":"sensor","latitude":"lat","longitude":"lon"})"));
  ASSERT_TRUE(from_array.has_value());
  ASSERT_TRUE(from_object.has_value());
  // Compares the mappings themselves, not their texts, so a difference that the writer would hide
  // is still seen.
  EXPECT_EQ(*from_array, *from_object);
  EXPECT_EQ(*from_array, required_only(LayerKindHint::Sensor, "lat", "lon"));
}

TEST(ManualMapping, RefusedWithExactMessages) {
  // Has no braces, so that a case can add one more member and close the object itself.
  const std::string base = R"("layerKind":"wind","latitude":"Lat","longitude":"Lon")";
  // Three values and twelve nulls make fifteen elements, one more than the fourteen fields.
  const std::string fifteen =
      R"(["sensor","a","b",null,null,null,null,null,null,null,null,null,null,null,null])";
  // When several fields are missing, the first in declaration order is named: an object with only
  // layerKind lacks both coordinates, but the message speaks of latitude. An array that is too
  // short names the full count of 14, although only the first three elements are required.
  const struct {
    std::string text;
    std::string message;
  } cases[] = {
      // the record
      {R"({"latitude":"a","longitude":"b"})", "missing field `layerKind`"},
      {R"({"layerKind":"wind"})", "missing field `latitude`"},
      {R"(["sensor","a"])", "invalid length 2, expected struct ManualMapping with 14 elements"},
      {fifteen, "invalid length 15, expected fewer elements in array"},
      {"true", "invalid type: boolean `true`, expected struct ManualMapping"},
      // the kind
      {R"({"layerKind":"Wind","latitude":"a","longitude":"b"})",
       "unknown variant `Wind`, expected one of `sensor`, `wind`, `boundaries`"},
      {R"({"layerKind":{"wind":1},"latitude":"a","longitude":"b"})",
       "invalid type: integer `1`, expected unit"},
      {R"({"layerKind":{},"latitude":"a","longitude":"b"})",
       "invalid value: map, expected map with a single key"},
      {R"({"layerKind":3,"latitude":"a","longitude":"b"})",
       "invalid type: integer `3`, expected string or map"},
      // the fields
      {"{" + base + R"(,"roll":5})", "invalid type: integer `5`, expected a string"},
      {R"({"layerKind":"wind","latitude":null,"longitude":"b"})",
       "invalid type: null, expected a string"},
      {"{" + base + R"(,"time":{"header":"T"}})", "missing field `format`"},
      {"{" + base + R"(,"date":{}})", "missing field `header`"},
      {"{" + base + R"(,"date":"x"})", "invalid type: string \"x\", expected struct ColumnTime"},
      {"{" + base + R"(,"date":[]})",
       "invalid length 0, expected struct ColumnTime with 2 elements"},
      {"{" + base + R"(,"date":["a","b","c"]})",
       "invalid length 3, expected fewer elements in array"},
      // keys are visited in ascending byte order: altitude before roll
      {"{" + base + R"(,"roll":5,"altitude":7})", "invalid type: integer `7`, expected a string"},
  };
  for (const auto& [text, message] : cases) EXPECT_EQ(outcome_of(text), message) << text;
}

TEST(ManualMapping, ColumnTimeOnItsOwn) {
  // There are two layers here: the outer one says that reading succeeded, the inner one that no
  // column was given. A null is therefore not an error.
  auto absent = ColumnTime::deserialize(parsed("null"));
  ASSERT_TRUE(absent.has_value());
  EXPECT_FALSE(absent->has_value());
  auto given = ColumnTime::deserialize(parsed(R"({"format":"HH","header":"T","x":1})"));
  ASSERT_TRUE(given.has_value());
  // The extra parentheses keep the comma inside the braces from being taken as a separator of
  // macro arguments.
  EXPECT_EQ(*given, (ColumnTime{"T", "HH"}));
}

TEST(ManualMapping, StoredText) {
  ManualMapping wind = required_only(LayerKindHint::Wind, "Lat", "Lon");
  wind.time = ColumnTime{"Time", "HH:mm:ss"};
  wind.wind_speed = "Speed";
  wind.wind_direction = "Dir";
  // All fourteen keys are written in declaration order, with null for the absent ones, so the text
  // has the same keys for each layer kind.
  EXPECT_EQ(manual_mapping_stored_text(wind),
            R"({"layerKind":"wind","latitude":"Lat","longitude":"Lon","date":null,)"
            R"("time":{"header":"Time","format":"HH:mm:ss"},"altitude":null,"pitch":null,)"
            R"("roll":null,"heading":null,"groundSpeed":null,"windSpeed":"Speed",)"
            R"("windDirection":"Dir","windHeight":null,"primaryValue":null})");

  // The quote inside the latitude header must come out escaped, or the stored text could not be
  // parsed again.
  EXPECT_EQ(manual_mapping_stored_text(required_only(LayerKindHint::Boundaries, "la\"t", "lon")),
            R"({"layerKind":"boundaries","latitude":"la\"t","longitude":"lon","date":null,)"
            R"("time":null,"altitude":null,"pitch":null,"roll":null,"heading":null,)"
            R"("groundSpeed":null,"windSpeed":null,"windDirection":null,"windHeight":null,)"
            R"("primaryValue":null})");
}

}  // namespace
}  // namespace korv
