/*
 * Looks up a layer, checks that its kind suits the command, and sends counts and boxes to the
 * store call for that kind. The kind checks and the attribute parser report AppError, while the
 * count, box and style functions hand back the store's CoreError. Nothing is cached, so each call
 * asks the store again.
 */
#include "tiles/layer_access.hpp"

#include <string>

#include "storage/project_store.hpp"

namespace korv {
namespace {

// Converts the store's error to an AppError, so both kind checks below share one error type.
std::expected<LayerRecord, AppError> read_layer(const ProjectStore& store, LayerId layer) {
  auto row = store.get_layer(layer);
  if (!row) return std::unexpected(app_error_from_storage(std::move(row.error())));
  return std::move(*row);
}

AppError wrong_kind(std::string_view command, const LayerRecord& row,
                    std::string_view expected_text) {
  return AppError::internal(std::string(command) + ": layer " + std::to_string(row.id.value) +
                            " is " + std::string(debug_name(row.kind)) + ", expected " +
                            std::string(expected_text));
}

}  // namespace

std::expected<LayerRecord, AppError> require_layer_kind(const ProjectStore& store, LayerId layer,
                                                        LayerKind expected,
                                                        std::string_view command) {
  auto row = read_layer(store, layer);
  // A failed read is returned as it is; testing it first also keeps row->kind from being read when
  // there is no row.
  if (!row || row->kind == expected) return row;
  return std::unexpected(wrong_kind(command, *row, as_str(expected)));
}

std::expected<LayerRecord, AppError> require_point_layer(const ProjectStore& store, LayerId layer,
                                                         std::string_view command) {
  auto row = read_layer(store, layer);
  if (!row || is_point_layer(row->kind)) return row;
  return std::unexpected(wrong_kind(command, *row, "a point layer"));
}

// `kind` must be the layer's own: it alone selects the store call and is not compared with the
// stored row.
std::expected<std::int64_t, CoreError> count_layer_rows_by_kind(const ProjectStore& store,
                                                                LayerKind kind, LayerId layer) {
  switch (kind) {
    case LayerKind::Wind:
      return store.count_wind_samples(layer);
    case LayerKind::Boundaries:
      return store.count_boundary_features(layer);
    case LayerKind::Plumes:
      return store.count_plumes(layer);
    // Both kinds leave the switch for the shared sensor_point count below.
    case LayerKind::Sensor:
    case LayerKind::Leaks:
      break;
  }
  return store.count_sensor_points(layer);
}

// Chooses by kind as the row count does, with the same demand on the caller.
std::expected<std::optional<LayerBbox>, CoreError> layer_bbox_by_kind(const ProjectStore& store,
                                                                      LayerKind kind,
                                                                      LayerId layer) {
  switch (kind) {
    case LayerKind::Wind:
      return store.wind_layer_bbox(layer);
    case LayerKind::Boundaries:
      return store.boundary_layer_bbox(layer);
    case LayerKind::Plumes:
      return store.plume_layer_bbox(layer);
    case LayerKind::Sensor:
    case LayerKind::Leaks:
      break;
  }
  return store.sensor_layer_bbox(layer);
}

std::expected<ColorAttribute, AppError> parse_color_attribute(
    std::optional<std::string_view> text) {
  // An absent text selects the default, but an empty one matches no name and is an error.
  if (!text || *text == "value") return ColorAttribute::Value;
  if (*text == "altitude") return ColorAttribute::Altitude;
  if (*text == "alt_ttf") return ColorAttribute::AltTtf;
  return std::unexpected(AppError::internal("unknown color attribute: " + std::string(*text)));
}

// Reads, changes and writes back in separate store calls, so a change made in between by someone
// else would be overwritten.
std::expected<void, CoreError> update_layer_style(
    const ProjectStore& store, LayerId layer,
    const std::function<void(LayerStyle&)>& replace_owned) {
  auto row = store.get_layer(layer);
  if (!row) return std::unexpected(std::move(row.error()));
  std::optional<std::string_view> stored;
  if (row->style_json) stored = *row->style_json;
  LayerStyle style = LayerStyle::deserialize(stored);
  // Works on the style just read, so fields the callback leaves alone keep their stored values.
  replace_owned(style);
  const std::optional<std::string> text = style.stored_text();
  // `written` only views `text`, which must therefore live until set_layer_style returns.
  std::optional<std::string_view> written;
  if (text) written = *text;
  return store.set_layer_style(layer, written);
}

}  // namespace korv
