/*
 * Checks how a LayerStyle is read from its stored JSON text and written back. Reading goes through
 * deserialize, which takes an optional text and reports no error: what it cannot read becomes the
 * default style. Writing goes through serialize, which leaves absent fields out, and stored_text,
 * which gives no text at all for a default style. The writer cases build their styles by reading,
 * so a reader fault can also show up there.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "core/layer_style.hpp"

namespace korv {
namespace {

TEST(LayerStyleReader, UnreadableTextsGiveTheDefaultStyle) {
  // One bad value or repeated key costs the whole style, not just its own field: with
  // arrowColorIdx at -1, the valid sensorType is dropped too. The index must be written as a plain
  // integer, so 1.0 and 1e2 are refused although their values are whole. 4294967296 is 2^32, one
  // more than 32 bits hold. The array of twelve elements is one longer than the eleven fields.
  const std::optional<std::string> texts[] = {
      std::nullopt,
      "",
      "null",
      "[]",
      " ",
      R"({"arrowColorIdx":-1,"sensorType":"tdlas"})",
      R"({"arrowColorIdx":1.5,"sensorType":"tdlas"})",
      R"({"arrowColorIdx":1e2,"sensorType":"tdlas"})",
      R"({"arrowColorIdx":1.0,"sensorType":"tdlas"})",
      R"({"annotationVisible":true}{})",
      R"({"sensorStrokeWidth":"3"})",
      R"({"arrowColorIdx":4294967296,"sensorType":"tdlas"})",
      R"({"arrowColorIdx":1,"arrowColorIdx":2})",
      R"({"sensorFillEnabled":1})",
      R"({"sensorType":"tdlas"}{"arrowColorIdx":1})",
      R"({"sensorType":5})",
      R"([1,null,null,null,null,null,null,null,null,null,null,null])",
      "\"tdlas\"",
  };
  for (const auto& text : texts) {
    EXPECT_TRUE(LayerStyle::deserialize(text).is_default()) << text.value_or("<NULL>");
  }
}

TEST(LayerStyleReader, ReadsKnownKeysAndSkipsUnknownOnes) {
  // The text is split over several raw strings that the compiler joins, and the blanks around the
  // object are accepted. The value under the unknown key is nested, so the reader has to step over
  // a whole subtree. 4294967295 is 2^32 - 1, the largest index that fits.
  const LayerStyle style = LayerStyle::deserialize(
      R"( {"future":{"nested":[1,{"x":null}]},"arrowColorIdx":4294967295,"sensorStrokeWidth":3,)"
      R"("sensorFillEnabled":false,"boundaryLineWidth":1e39,"sensorRadiusMeters":null,)"
      R"("annotationVisible":true,"sensorStrokeColor":"#d72020"} )");
  EXPECT_EQ(style.arrow_color_idx, 4294967295u);
  EXPECT_EQ(style.sensor_stroke_width, 3.0f);
  EXPECT_EQ(style.sensor_fill_enabled, false);
  // 1e39 is beyond the largest float, about 3.4e38, and becomes infinity instead of making the
  // read fail.
  EXPECT_EQ(style.boundary_line_width, std::numeric_limits<float>::infinity());
  EXPECT_EQ(style.sensor_radius_meters, std::nullopt);
  EXPECT_EQ(style.annotation_visible, true);
  EXPECT_EQ(style.sensor_stroke_color, "#d72020");
  EXPECT_EQ(style.sensor_type, std::nullopt);
}

TEST(LayerStyleReader, ArrayFormReadsPositionally) {
  EXPECT_EQ(LayerStyle::deserialize("[4]").arrow_color_idx, 4u);
  // Elements are matched to fields by declaration order: the 7 at position nine is the boundary
  // colour index, and position eleven is the sensor type. A null element leaves its field absent.
  const LayerStyle eleven = LayerStyle::deserialize(
      R"([null,null,null,null,null,null,null,null,7,null,"tdlas"])");
  EXPECT_EQ(eleven.boundary_color_idx, 7u);
  EXPECT_EQ(eleven.sensor_type, "tdlas");
  EXPECT_EQ(eleven.arrow_color_idx, std::nullopt);
}

TEST(LayerStyleReader, ArrayOfTwoFillsTheFirstTwoFields) {
  // An array may stop early; the fields past its end stay absent.
  const LayerStyle style = LayerStyle::deserialize(R"([7,"#000000"])");
  EXPECT_EQ(style.arrow_color_idx, 7u);
  EXPECT_EQ(style.sensor_stroke_color, "#000000");
  EXPECT_EQ(style.sensor_stroke_width, std::nullopt);
}

TEST(LayerStyleWriter, WritesPresentFieldsAsShortestFloats) {
  // Whole floats gain a ".0", so 3 is written as 3.0, while integer fields such as arrowColorIdx
  // stay bare. Unknown keys are lost on rewriting.
  const struct {
    std::string stored;
    std::string written;
  } cases[] = {
      {R"({"sensorStrokeWidth":3})", R"({"sensorStrokeWidth":3.0})"},
      {R"({"sensorStrokeWidth":0.1})", R"({"sensorStrokeWidth":0.1})"},
      {R"({"boundaryLineWidth":1e39})", R"({"boundaryLineWidth":null})"},
      {"{}", "{}"},
      {R"({"sensorType":"a\"b","future":1,"arrowColorIdx":0})",
       R"({"arrowColorIdx":0,"sensorType":"a\"b"})"},
      // Declaration order, whatever the stored order.
      {R"({"sensorType":"sniffer","annotationVisible":true,"boundaryColorIdx":4294967295,)"
       R"("boundaryLineWidth":2.5,"boundaryFillEnabled":false,"sensorRadiusMeters":30,)"
       R"("sensorRadiusMode":"meters","sensorFillEnabled":true,"sensorStrokeWidth":1e-7,)"
       R"("sensorStrokeColor":"#ffeb3b","arrowColorIdx":8})",
       R"({"arrowColorIdx":8,"sensorStrokeColor":"#ffeb3b","sensorStrokeWidth":1e-7,)"
       R"("sensorFillEnabled":true,"sensorRadiusMode":"meters","sensorRadiusMeters":30.0,)"
       R"("boundaryFillEnabled":false,"boundaryLineWidth":2.5,"boundaryColorIdx":4294967295,)"
       R"("annotationVisible":true,"sensorType":"sniffer"})"},
  };
  for (const auto& [stored, written] : cases) {
    const LayerStyle style = LayerStyle::deserialize(stored);
    EXPECT_EQ(style.serialize(), written) << stored;
    // What was written reads back as the same style, except a non-finite
    // float, which was written null and so comes back absent.
    LayerStyle expected = style;
    if (expected.boundary_line_width && std::isinf(*expected.boundary_line_width)) {
      expected.boundary_line_width.reset();
    }
    EXPECT_EQ(LayerStyle::deserialize(written), expected) << written;
  }
}

TEST(LayerStyleWriter, StoredTextIsNullOnlyForTheDefault) {
  EXPECT_EQ(LayerStyle{}.stored_text(), std::nullopt);
  LayerStyle style;
  // A field set to false is still present, so the style is no longer the default and has a text.
  style.annotation_visible = false;
  EXPECT_EQ(style.stored_text(), R"({"annotationVisible":false})");
}

}  // namespace
}  // namespace korv
