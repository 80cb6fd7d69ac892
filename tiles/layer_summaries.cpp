/*
 * Builds the summaries that describe layers: one for each layer of a project, or one for a layer
 * just created. Listing reads the layer rows, counts each layer's rows through the call for its
 * kind, and then adds details for sensor and boundary layers. Both paths meet in
 * build_layer_summary, and the first store error ends either of them.
 */
#include "tiles/layer_summaries.hpp"

#include "storage/boundaries.hpp"
#include "storage/project_store.hpp"
#include "tiles/layer_access.hpp"

namespace korv {
namespace {

// The template of the first file, in file order, that names one; an empty
// name counts.
std::expected<std::optional<std::string>, CoreError> sensor_model_of(const ProjectStore& store,
                                                                     LayerId layer) {
  auto files = store.list_source_files(layer);
  if (!files) return std::unexpected(std::move(files.error()));
  for (auto& file : *files) {
    // The list is local to this call, so the name can be moved out of it.
    if (file.template_id) return std::move(file.template_id);
  }
  return std::nullopt;
}

// Read whole like every other boundary reader, so a damaged feature fails the
// list even after a named one.
std::expected<bool, CoreError> has_named_boundary(const ProjectStore& store, LayerId layer) {
  auto features = store.read_boundaries(layer);
  if (!features) return std::unexpected(std::move(features.error()));
  for (const BoundaryFeature& feature : *features) {
    // A name made only of white space does not count as text.
    if (feature.name && has_text_beyond_white_space(*feature.name)) return true;
  }
  return false;
}

std::expected<LayerSummary, CoreError> listed_summary(const ProjectStore& store,
                                                      const LayerRecord& row) {
  auto count = count_layer_rows_by_kind(store, row.kind, row.id);
  if (!count) return std::unexpected(std::move(count.error()));
  LayerSummary summary = build_layer_summary(row, static_cast<std::uint64_t>(*count));
  // Leaks layers get no model here, although their rows are counted in the same table as sensor
  // rows.
  if (row.kind == LayerKind::Sensor) {
    auto model = sensor_model_of(store, row.id);
    if (!model) return std::unexpected(std::move(model.error()));
    summary.sensor_model = std::move(*model);
  }
  if (row.kind == LayerKind::Boundaries) {
    auto named = has_named_boundary(store, row.id);
    if (!named) return std::unexpected(std::move(named.error()));
    summary.boundary_has_text = *named;
  }
  return summary;
}

}  // namespace

// Asks the store nothing, so the caller supplies the count. `style` views the text inside `row`
// and stays absent when the layer has none.
LayerSummary build_layer_summary(const LayerRecord& row, std::uint64_t row_count) {
  std::optional<std::string_view> style;
  if (row.style_json) style = *row.style_json;
  return make_layer_summary(row.id, row.name, row.kind, row.visible, style, row_count);
}

std::expected<std::vector<LayerSummary>, CoreError> list_layer_summaries(
    const ProjectStore& store) {
  auto layers = store.list_layers();
  if (!layers) return std::unexpected(std::move(layers.error()));
  std::vector<LayerSummary> summaries;
  summaries.reserve(layers->size());
  for (const auto& row : *layers) {
    auto summary = listed_summary(store, row);
    // A single unreadable layer fails the whole list; no partial list is returned.
    if (!summary) return std::unexpected(std::move(summary.error()));
    summaries.push_back(std::move(*summary));
  }
  return summaries;
}

std::expected<LayerSummary, CoreError> create_layer_summary(const ProjectStore& store,
                                                            std::string_view name, LayerKind kind) {
  auto id = store.create_layer(name, kind);
  if (!id) return std::unexpected(std::move(id.error()));
  // Reads the new row back, so the summary shows the layer as stored, including values the caller
  // did not give.
  auto row = store.get_layer(*id);
  if (!row) return std::unexpected(std::move(row.error()));
  // A layer just created has no rows, so the count is 0 without a query.
  return build_layer_summary(*row, 0);
}

}  // namespace korv
