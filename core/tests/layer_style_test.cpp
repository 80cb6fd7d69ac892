#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>

#include "core/layer_style.hpp"

namespace korv {
namespace {

TEST(LayerStyleReader, UnreadableTextsGiveTheDefaultStyle) {
  const std::optional<std::string> texts[] = {
      std::nullopt,
      "",
      "null",
      "[]",
      " ",
      R"({"arrowColorIdx":-1,"sensorType":"tdlas"})",
      R"({"arrowColorIdx":1.5,"sensorType":"tdlas"})",
      R"({"arrowColorIdx":1e2,"sensorType":"tdlas"})",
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
  const LayerStyle style = LayerStyle::deserialize(
      R"( {"future":{"nested":[1,{"x":null}]},"arrowColorIdx":4294967295,"sensorStrokeWidth":3,)"
      R"("sensorFillEnabled":false,"boundaryLineWidth":1e39,"sensorRadiusMeters":null,)"
      R"("annotationVisible":true,"sensorStrokeColor":"#d72020"} )");
  EXPECT_EQ(style.arrow_color_idx, 4294967295u);
  EXPECT_EQ(style.sensor_stroke_width, 3.0f);
  EXPECT_EQ(style.sensor_fill_enabled, false);
  EXPECT_EQ(style.boundary_line_width, std::numeric_limits<float>::infinity());
  EXPECT_EQ(style.sensor_radius_meters, std::nullopt);
  EXPECT_EQ(style.annotation_visible, true);
  EXPECT_EQ(style.sensor_stroke_color, "#d72020");
  EXPECT_EQ(style.sensor_type, std::nullopt);
}

TEST(LayerStyleReader, ArrayFormReadsPositionally) {
  EXPECT_EQ(LayerStyle::deserialize("[4]").arrow_color_idx, 4u);
  const LayerStyle eleven = LayerStyle::deserialize(
      R"([null,null,null,null,null,null,null,null,7,null,"tdlas"])");
  EXPECT_EQ(eleven.boundary_color_idx, 7u);
  EXPECT_EQ(eleven.sensor_type, "tdlas");
  EXPECT_EQ(eleven.arrow_color_idx, std::nullopt);
}

}  // namespace
}  // namespace korv
