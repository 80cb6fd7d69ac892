#pragma once

// A layer's display settings, stored as JSON text in its style_json.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korv {

// Every field is optional; the default has all of them absent.
struct LayerStyle {
  std::optional<std::uint32_t> arrow_color_idx;      // "arrowColorIdx"
  std::optional<std::string> sensor_stroke_color;    // "sensorStrokeColor"
  std::optional<float> sensor_stroke_width;          // "sensorStrokeWidth"
  std::optional<bool> sensor_fill_enabled;           // "sensorFillEnabled"
  std::optional<std::string> sensor_radius_mode;     // "sensorRadiusMode"
  std::optional<float> sensor_radius_meters;         // "sensorRadiusMeters"
  std::optional<bool> boundary_fill_enabled;         // "boundaryFillEnabled"
  std::optional<float> boundary_line_width;          // "boundaryLineWidth"
  std::optional<std::uint32_t> boundary_color_idx;   // "boundaryColorIdx"
  std::optional<bool> annotation_visible;            // "annotationVisible"
  std::optional<std::string> sensor_type;            // "sensorType"

  // Never fails: no text, or any text that does not read whole as a style,
  // gives the default style.
  static LayerStyle deserialize(std::optional<std::string_view> text);
  // One compact object of the present fields in declaration order; floats as
  // their shortest f32 digits ("3.0"), a non-finite one as null. The default
  // style is "{}".
  std::string serialize() const;
  // What style_json holds for this style: NULL when every field is absent,
  // never the empty object.
  std::optional<std::string> stored_text() const;

  bool is_default() const { return *this == LayerStyle{}; }
  friend bool operator==(const LayerStyle&, const LayerStyle&) = default;
};

}  // namespace korv
