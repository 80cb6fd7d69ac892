#pragma once

// Steps the manual-mapping and wind ingest jobs share with each other (and,
// in intent, with the template ingest): the template lookup, the kind check,
// the row-loop error mapping and the upload event.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "app/state.hpp"
#include "core/app_error.hpp"
#include "core/layer.hpp"
#include "ingest/errors/ingest_error.hpp"
#include "ingest/template.hpp"

namespace korv {

// The first template of that name among the built-in and user templates;
// Internal "unknown template: {}" when none.
std::expected<Template, AppError> find_ingest_template(const AppState& state, const std::string& name);

// Internal "template '{}' targets {} layers but selected layer is {}" when
// the template is for another kind of layer.
std::optional<AppError> template_kind_mismatch(const Template& tmpl, LayerKind layer_kind);

// A row loop's error: a cancel is Cancelled, anything else travels as the
// store's storage error (Core).
AppError app_error_from_row_loop(IngestError error);

// Analytics "data uploaded" {"sensor": template name}, when a client is registered.
void report_data_uploaded(const AppState& state, std::string_view template_name);

}  // namespace korv
