/*
 * Checks the JSON text made for layer summaries and the test for text beyond white space.
 * make_layer_summary combines a layer's own values with its optional stored style text, and
 * layer_summary_json writes the result with a fixed set of keys. layer_summaries_json joins such
 * texts into one array. A style that cannot be read gives the same summary as no style.
 */
#include "core/layer_summary.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace korv {
namespace {

// The keys stand in the reverse of the order in which a style writes them, so the expected text
// shows that the stored order has no influence. The radius of 1e39 overflows a float and is
// therefore expected as null.
const std::string kStyle =
    R"({"sensorType":"tdlas","annotationVisible":true,"boundaryColorIdx":3,"boundaryLineWidth":2,)"
    R"("boundaryFillEnabled":false,"sensorRadiusMeters":1e39,"sensorRadiusMode":"meters",)"
    R"("sensorFillEnabled":true,"sensorStrokeWidth":0.1,"sensorStrokeColor":"#d72020",)"
    R"("arrowColorIdx":4})";

// Unlike a serialized style, a summary writes its absent fields too, as null, so a consumer finds
// the same keys in each summary.
const std::string kNoStyle =
    R"({"id":7,"name":"Q \"1\"","kind":"sensor","visible":false,"rowCount":42,)"
    R"("arrowColorIdx":null,"sensorStrokeColor":null,"sensorStrokeWidth":null,)"
    R"("sensorFillEnabled":null,"sensorRadiusMode":null,"sensorRadiusMeters":null,)"
    R"("sensorType":null,"sensorModel":null,"boundaryFillEnabled":null,"boundaryLineWidth":null,)"
    R"("boundaryColorIdx":null,"annotationVisible":null,"boundaryHasText":null})";

TEST(LayerSummary, Text) {
  const struct {
    std::optional<std::string> style;
    std::string written;
  } cases[] = {
      {kStyle, R"({"id":7,"name":"Q \"1\"","kind":"sensor","visible":false,"rowCount":42,)"
               R"("arrowColorIdx":4,"sensorStrokeColor":"#d72020","sensorStrokeWidth":0.1,)"
               R"("sensorFillEnabled":true,"sensorRadiusMode":"meters","sensorRadiusMeters":null,)"
               R"("sensorType":"tdlas","sensorModel":null,"boundaryFillEnabled":false,)"
               R"("boundaryLineWidth":2.0,"boundaryColorIdx":3,"annotationVisible":true,)"
               R"("boundaryHasText":null})"},
      {std::nullopt, kNoStyle},
      {"{not json", kNoStyle},
      {R"({"arrowColorIdx":-1})", kNoStyle},
  };
  // The sensor model and the boundary text flag are null even with a full style, because the style
  // has no such fields.
  for (const auto& [style, written] : cases) {
    const auto summary =
        make_layer_summary(LayerId{7}, "Q \"1\"", LayerKind::Sensor, false, style, 42);
    EXPECT_EQ(layer_summary_json(summary), written) << style.value_or("(none)");
  }
}

TEST(LayerSummary, ListHasNoWhiteSpace) {
  std::vector<LayerSummary> summaries = {
      make_layer_summary(LayerId{1}, "a", LayerKind::Wind, true, std::nullopt, 0),
      make_layer_summary(LayerId{2}, "b", LayerKind::Leaks, true, std::nullopt, 5)};
  // These two are set by hand after the summary is made. An empty model must be written as an
  // empty string and a false flag as false; neither may turn into null.
  summaries[1].sensor_model = "";
  summaries[1].boundary_has_text = false;
  const std::string text = layer_summaries_json(summaries);
  EXPECT_EQ(text,
            "[" + layer_summary_json(summaries[0]) + "," + layer_summary_json(summaries[1]) + "]");
  EXPECT_NE(text.find(R"("sensorModel":"",)"), std::string::npos);
  EXPECT_NE(text.find(R"("boundaryHasText":false})"), std::string::npos);
  // The names used here hold no spaces, so a space found in the text could only come from the
  // writer.
  EXPECT_EQ(text.find(' '), std::string::npos);
  EXPECT_EQ(layer_summaries_json({}), "[]");
}

TEST(LayerSummary, TextBeyondWhiteSpace) {
  // White space is judged by code point, not by byte, so the multi-byte spaces count as blank. A
  // byte such as 0xFF, which cannot occur in UTF-8, counts as text.
  const struct {
    std::string text;
    bool has_text;
  } cases[] = {
      {"", false},
      {" \t\r\n\v\f", false},
      {"\xC2\xA0\xE3\x80\x80 ", false},  // U+00A0, U+3000
      {"\xC2\x85\xE1\x9A\x80\xE2\x80\x8A\xE2\x80\xA8\xE2\x80\xAF\xE2\x81\x9F", false},
      {" x ", true},
      {"\xE2\x80\x8B", true},  // U+200B is not white space
      {"\xC3\xA9", true},
      {"\xFF", true},
  };
  for (const auto& [text, has_text] : cases) {
    EXPECT_EQ(has_text_beyond_white_space(text), has_text) << text;
  }
}

}  // namespace
}  // namespace korv
