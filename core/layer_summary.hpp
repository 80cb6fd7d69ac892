#pragma once

// What the front end knows of one layer: its row, its row count, its style
// and two facts taken from its contents.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/layer.hpp"

namespace korv {

namespace json {
class Writer;
}

struct LayerSummary {
  LayerId id;
  std::string name;
  LayerKind kind = LayerKind::Sensor;
  bool visible = true;
  std::uint64_t row_count = 0;
  std::optional<std::uint32_t> arrow_color_idx;
  std::optional<std::string> sensor_stroke_color;
  std::optional<float> sensor_stroke_width;
  std::optional<bool> sensor_fill_enabled;
  std::optional<std::string> sensor_radius_mode;
  std::optional<float> sensor_radius_meters;
  std::optional<std::string> sensor_type;
  // The template of the first source file naming one; sensor layers only.
  std::optional<std::string> sensor_model;
  std::optional<bool> boundary_fill_enabled;
  std::optional<float> boundary_line_width;
  std::optional<std::uint32_t> boundary_color_idx;
  std::optional<bool> annotation_visible;
  // Whether any boundary feature has a name; boundaries layers only.
  std::optional<bool> boundary_has_text;

  friend bool operator==(const LayerSummary&, const LayerSummary&) = default;
};

// The layer's own fields and style; an absent or unreadable style text gives
// every style field absent. `sensor_model` and `boundary_has_text` stay absent.
LayerSummary make_layer_summary(LayerId id, std::string_view name, LayerKind kind, bool visible,
                                std::optional<std::string_view> style_json,
                                std::uint64_t row_count);

// One object, every key present, no white space.
void write_layer_summary(json::Writer& writer, const LayerSummary& summary);
std::string layer_summary_json(const LayerSummary& summary);
// "[{…},{…}]"
std::string layer_summaries_json(std::span<const LayerSummary> summaries);

// Whether the text keeps a character once Unicode white space is trimmed
// from both ends.
bool has_text_beyond_white_space(std::string_view text);

}  // namespace korv
