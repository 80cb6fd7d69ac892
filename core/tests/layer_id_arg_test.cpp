// {layerId} read from an object or a one-element array.

#include <gtest/gtest.h>

#include <string>

#include "core/json.hpp"
#include "core/layer_id_arg.hpp"

namespace korv {
namespace {

// Extra keys in an object are ignored, but extra array elements are refused. A float is refused
// even when whole, and 9223372036854775808 is one above the int64 maximum, so it parses but
// doesn't fit.
TEST(LayerIdArg, ReadsObjectOrOneElementArray) {
  struct Case { std::string json; std::string expected; };  // the id, or the error text
  const Case cases[] = {
      {R"({"layerId":4})", "4"},
      {"[4]", "4"},
      {R"({"layerId":4,"x":1})", "4"},
      {"{}", "missing field `layerId`"},
      {"[]", "invalid length 0, expected struct LayerIdArg with 1 element"},
      {"[4,5]", "invalid length 2, expected fewer elements in array"},
      {R"({"layerId":4.0})", "invalid type: floating point `4.0`, expected i64"},
      {R"({"layerId":9223372036854775808})", "invalid value: integer `9223372036854775808`, expected i64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto value = json::parse(c.json);
    ASSERT_TRUE(value);
    auto read = LayerIdArg::deserialize(*value);
    // Success and failure are both turned into text, so one expected column serves both.
    EXPECT_EQ(read ? std::to_string(read->layer_id.value) : read.error(), c.expected);
  }
}

}  // namespace
}  // namespace korv
