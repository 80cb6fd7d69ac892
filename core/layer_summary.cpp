#include "core/layer_summary.hpp"

#include "core/json_write.hpp"
#include "core/layer_style.hpp"
#include "core/manual_mapping.hpp"
#include "core/utf8.hpp"

namespace korv {
namespace {

template <class T, class Write>
void optional_value(json::Writer& writer, std::string_view key, const std::optional<T>& value,
                    Write write) {
  writer.key(key);
  if (value) {
    write(*value);
  } else {
    writer.null();
  }
}

void optional_f32(json::Writer& writer, std::string_view key, std::optional<float> value) {
  optional_value(writer, key, value, [&](float v) { writer.f32(v); });
}
void optional_u32(json::Writer& writer, std::string_view key, std::optional<std::uint32_t> value) {
  optional_value(writer, key, value, [&](std::uint32_t v) { writer.u64(v); });
}
void optional_bool(json::Writer& writer, std::string_view key, std::optional<bool> value) {
  optional_value(writer, key, value, [&](bool v) { writer.boolean(v); });
}
void optional_text(json::Writer& writer, std::string_view key,
                   const std::optional<std::string>& value) {
  write_optional_text_field(writer, key, value);
}

}  // namespace

LayerSummary make_layer_summary(LayerId id, std::string_view name, LayerKind kind, bool visible,
                                std::optional<std::string_view> style_json,
                                std::uint64_t row_count) {
  LayerStyle style = LayerStyle::deserialize(style_json);
  return LayerSummary{
      .id = id,
      .name = std::string(name),
      .kind = kind,
      .visible = visible,
      .row_count = row_count,
      .arrow_color_idx = style.arrow_color_idx,
      .sensor_stroke_color = std::move(style.sensor_stroke_color),
      .sensor_stroke_width = style.sensor_stroke_width,
      .sensor_fill_enabled = style.sensor_fill_enabled,
      .sensor_radius_mode = std::move(style.sensor_radius_mode),
      .sensor_radius_meters = style.sensor_radius_meters,
      .sensor_type = std::move(style.sensor_type),
      .sensor_model = std::nullopt,
      .boundary_fill_enabled = style.boundary_fill_enabled,
      .boundary_line_width = style.boundary_line_width,
      .boundary_color_idx = style.boundary_color_idx,
      .annotation_visible = style.annotation_visible,
      .boundary_has_text = std::nullopt,
  };
}

void write_layer_summary(json::Writer& writer, const LayerSummary& s) {
  writer.begin_object();
  writer.key("id").i64(s.id.value);
  writer.key("name").string(s.name);
  writer.key("kind").string(as_str(s.kind));
  writer.key("visible").boolean(s.visible);
  writer.key("rowCount").u64(s.row_count);
  optional_u32(writer, "arrowColorIdx", s.arrow_color_idx);
  optional_text(writer, "sensorStrokeColor", s.sensor_stroke_color);
  optional_f32(writer, "sensorStrokeWidth", s.sensor_stroke_width);
  optional_bool(writer, "sensorFillEnabled", s.sensor_fill_enabled);
  optional_text(writer, "sensorRadiusMode", s.sensor_radius_mode);
  optional_f32(writer, "sensorRadiusMeters", s.sensor_radius_meters);
  optional_text(writer, "sensorType", s.sensor_type);
  optional_text(writer, "sensorModel", s.sensor_model);
  optional_bool(writer, "boundaryFillEnabled", s.boundary_fill_enabled);
  optional_f32(writer, "boundaryLineWidth", s.boundary_line_width);
  optional_u32(writer, "boundaryColorIdx", s.boundary_color_idx);
  optional_bool(writer, "annotationVisible", s.annotation_visible);
  optional_bool(writer, "boundaryHasText", s.boundary_has_text);
  writer.end_object();
}

std::string layer_summary_json(const LayerSummary& summary) {
  std::string out;
  json::Writer writer(out);
  write_layer_summary(writer, summary);
  return out;
}

std::string layer_summaries_json(std::span<const LayerSummary> summaries) {
  std::string out;
  json::Writer writer(out);
  writer.begin_array();
  for (const auto& summary : summaries) write_layer_summary(writer, summary);
  writer.end_array();
  return out;
}

bool has_text_beyond_white_space(std::string_view text) { return !trim_white_space(text).empty(); }

}  // namespace korv
