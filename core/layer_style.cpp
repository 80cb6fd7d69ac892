#include "core/layer_style.hpp"

#include "core/decode.hpp"
#include "core/float_narrow.hpp"
#include "core/json_write.hpp"

namespace korv {
namespace {

// The stored form; floats are read as f64 and narrowed here, so a value
// beyond float's range becomes an infinity rather than an undefined cast.
struct StoredStyle {
  std::optional<std::uint32_t> arrow_color_idx;
  std::optional<std::string> sensor_stroke_color;
  std::optional<double> sensor_stroke_width;
  std::optional<bool> sensor_fill_enabled;
  std::optional<std::string> sensor_radius_mode;
  std::optional<double> sensor_radius_meters;
  std::optional<bool> boundary_fill_enabled;
  std::optional<double> boundary_line_width;
  std::optional<std::uint32_t> boundary_color_idx;
  std::optional<bool> annotation_visible;
  std::optional<std::string> sensor_type;
};

// Every field may be left out, also at the end of the array form.
auto describe(decode::Tag<StoredStyle>) {
  using R = StoredStyle;
  return decode::lenient_record(
      "LayerStyle", decode::field("arrowColorIdx", &R::arrow_color_idx, std::nullopt),
      decode::field("sensorStrokeColor", &R::sensor_stroke_color, std::nullopt),
      decode::field("sensorStrokeWidth", &R::sensor_stroke_width, std::nullopt),
      decode::field("sensorFillEnabled", &R::sensor_fill_enabled, std::nullopt),
      decode::field("sensorRadiusMode", &R::sensor_radius_mode, std::nullopt),
      decode::field("sensorRadiusMeters", &R::sensor_radius_meters, std::nullopt),
      decode::field("boundaryFillEnabled", &R::boundary_fill_enabled, std::nullopt),
      decode::field("boundaryLineWidth", &R::boundary_line_width, std::nullopt),
      decode::field("boundaryColorIdx", &R::boundary_color_idx, std::nullopt),
      decode::field("annotationVisible", &R::annotation_visible, std::nullopt),
      decode::field("sensorType", &R::sensor_type, std::nullopt));
}

void write_present(json::Writer& writer, std::string_view key,
                   const std::optional<std::uint32_t>& value) {
  if (value) writer.key(key).u64(*value);
}
void write_present(json::Writer& writer, std::string_view key,
                   const std::optional<std::string>& value) {
  if (value) writer.key(key).string(*value);
}
void write_present(json::Writer& writer, std::string_view key, const std::optional<float>& value) {
  if (value) writer.key(key).f32(*value);
}
void write_present(json::Writer& writer, std::string_view key, const std::optional<bool>& value) {
  if (value) writer.key(key).boolean(*value);
}

std::optional<float> narrowed(std::optional<double> value) {
  if (!value) return std::nullopt;
  return narrow_to_f32(*value);
}

}  // namespace

LayerStyle LayerStyle::deserialize(std::optional<std::string_view> text) {
  if (!text) return {};
  auto stored = decode::from_json<StoredStyle>(*text);
  if (!stored) return {};
  return LayerStyle{
      .arrow_color_idx = stored->arrow_color_idx,
      .sensor_stroke_color = std::move(stored->sensor_stroke_color),
      .sensor_stroke_width = narrowed(stored->sensor_stroke_width),
      .sensor_fill_enabled = stored->sensor_fill_enabled,
      .sensor_radius_mode = std::move(stored->sensor_radius_mode),
      .sensor_radius_meters = narrowed(stored->sensor_radius_meters),
      .boundary_fill_enabled = stored->boundary_fill_enabled,
      .boundary_line_width = narrowed(stored->boundary_line_width),
      .boundary_color_idx = stored->boundary_color_idx,
      .annotation_visible = stored->annotation_visible,
      .sensor_type = std::move(stored->sensor_type),
  };
}

std::string LayerStyle::serialize() const {
  std::string out;
  json::Writer writer(out);
  writer.begin_object();
  write_present(writer, "arrowColorIdx", arrow_color_idx);
  write_present(writer, "sensorStrokeColor", sensor_stroke_color);
  write_present(writer, "sensorStrokeWidth", sensor_stroke_width);
  write_present(writer, "sensorFillEnabled", sensor_fill_enabled);
  write_present(writer, "sensorRadiusMode", sensor_radius_mode);
  write_present(writer, "sensorRadiusMeters", sensor_radius_meters);
  write_present(writer, "boundaryFillEnabled", boundary_fill_enabled);
  write_present(writer, "boundaryLineWidth", boundary_line_width);
  write_present(writer, "boundaryColorIdx", boundary_color_idx);
  write_present(writer, "annotationVisible", annotation_visible);
  write_present(writer, "sensorType", sensor_type);
  writer.end_object();
  return out;
}

std::optional<std::string> LayerStyle::stored_text() const {
  if (is_default()) return std::nullopt;
  return serialize();
}

}  // namespace korv
