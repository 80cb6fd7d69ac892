#pragma once

#include <expected>
#include <vector>

#include "app/state.hpp"
#include "core/app_error.hpp"
#include "ingest/template.hpp"

namespace korv {

// The four built-in templates, then those of the user's template folder
// (app data / "templates"). Read afresh on every call; one faulty file fails
// the whole listing as Format.
std::expected<std::vector<Template>, AppError> load_all_templates(const AppState& state);

}  // namespace korv
