#pragma once

// How a single-layer command reaches its layer: the kind checks with their
// fixed texts, the row count and box whatever the kind, and the colour
// attribute a view selects. The caller holds the active-project lock.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string_view>

#include "core/app_error.hpp"
#include "core/color_attribute.hpp"
#include "core/core_error.hpp"
#include "core/layer.hpp"
#include "core/layer_style.hpp"
#include "storage/layers.hpp"

namespace korv {

class ProjectStore;

// Sensor and leaks layers keep their rows in sensor_point.
constexpr bool is_point_layer(LayerKind kind) {
  return kind == LayerKind::Sensor || kind == LayerKind::Leaks;
}

// The layer's row when its kind is `expected`; otherwise Internal
// "{command}: layer {id} is {Kind}, expected {kind}". A missing layer is the
// store's LayerNotFound.
std::expected<LayerRecord, AppError> require_layer_kind(const ProjectStore& store, LayerId layer,
                                                        LayerKind expected,
                                                        std::string_view command);
// As above for sensor or leaks: "… expected a point layer".
std::expected<LayerRecord, AppError> require_point_layer(const ProjectStore& store, LayerId layer,
                                                         std::string_view command);

// The kind's own table and R*Tree; the store's error unchanged.
std::expected<std::int64_t, CoreError> count_layer_rows_by_kind(const ProjectStore& store,
                                                                LayerKind kind, LayerId layer);
// None when the layer's index has no entry.
std::expected<std::optional<LayerBbox>, CoreError> layer_bbox_by_kind(const ProjectStore& store,
                                                                      LayerKind kind,
                                                                      LayerId layer);

// None is value; otherwise exactly "value", "altitude" or "alt_ttf", byte for
// byte, else Internal "unknown color attribute: {text}".
std::expected<ColorAttribute, AppError> parse_color_attribute(std::optional<std::string_view> text);

// The storing rule of every style setter: the stored style (an unreadable
// text counts as none), `replace_owned` sets the fields the command owns, and
// the result is stored as NULL when every field is absent, else as its text.
std::expected<void, CoreError> update_layer_style(
    const ProjectStore& store, LayerId layer,
    const std::function<void(LayerStyle&)>& replace_owned);

}  // namespace korv
