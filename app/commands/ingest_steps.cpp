/*
 * Supplies the steps around an ingest that do not touch the store: choosing the template, matching
 * it to the layer, translating a row-loop error and reporting the upload. The functions keep no
 * state between calls. A job uses the first two before it writes, the error mapping when its row
 * loop stops early, and the report after its commit.
 */
#include "app/commands/ingest_steps.hpp"

#include <algorithm>
#include <memory>

#include "app/analytics.hpp"
#include "app/commands/ingest_templates.hpp"
#include "core/json_write.hpp"

namespace korv {
namespace {

std::string_view hint_name(LayerKindHint kind) {
  switch (kind) {
    case LayerKindHint::Sensor: return "Sensor";
    case LayerKindHint::Wind: return "Wind";
    case LayerKindHint::Boundaries: break;
  }
  return "Boundaries";
}

// Turns a template's hint into the layer's own enum, so that the kind check is a single
// comparison.
LayerKind layer_kind_of(LayerKindHint kind) {
  switch (kind) {
    case LayerKindHint::Sensor: return LayerKind::Sensor;
    case LayerKindHint::Wind: return LayerKind::Wind;
    case LayerKindHint::Boundaries: break;
  }
  return LayerKind::Boundaries;
}

}  // namespace

std::expected<Template, AppError> find_ingest_template(const AppState& state, const std::string& name) {
  auto templates = load_all_templates(state);
  if (!templates) return std::unexpected(std::move(templates.error()));
  // Built-in templates come first, so they shadow user templates of their name.
  auto found = std::find_if(templates->begin(), templates->end(),
                            [&](const Template& t) { return t.name == name; });
  if (found == templates->end()) return std::unexpected(AppError::internal("unknown template: " + name));
  // Moves the template out of a vector that is about to be destroyed, which spares a copy.
  return std::move(*found);
}

std::optional<AppError> template_kind_mismatch(const Template& tmpl, LayerKind layer_kind) {
  if (layer_kind_of(tmpl.layer_kind) == layer_kind) return std::nullopt;
  return AppError::internal("template '" + tmpl.name + "' targets " +
                            std::string(hint_name(tmpl.layer_kind)) + " layers but selected layer is " +
                            std::string(debug_name(layer_kind)));
}

AppError app_error_from_row_loop(IngestError error) {
  // Tested first, because the wrapping below would hide a cancel inside a storage error.
  if (const auto* core = error.get<IngestError::Core>(); core && core->error.is<CoreError::Cancelled>()) {
    return AppError{AppError::Cancelled{}};
  }
  return app_error_from_storage(CoreError::storage(std::move(error)));
}

void report_data_uploaded(const AppState& state, std::string_view template_name) {
  const std::shared_ptr<AnalyticsClient> client = analytics_client(state);
  // Without a registered client the upload goes unreported and the ingest is unaffected.
  if (!client) return;
  std::string properties;
  json::Writer writer(properties);
  writer.begin_object().key("sensor").string(template_name).end_object();
  analytics_event(*client, "data uploaded", std::move(properties));
}

}  // namespace korv
