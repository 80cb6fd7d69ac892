#pragma once

// The configuration a project carries: its snapshot, written once on open and
// read afresh by every consumer.

#include <expected>

#include "core/app_error.hpp"
#include "core/config.hpp"
#include "core/core_error.hpp"

namespace korv {

class ProjectStore;

// Writes `config` as the project's snapshot when it has none; an existing
// snapshot is never replaced.
std::expected<void, CoreError> ensure_config_snapshot(const ProjectStore& store,
                                                      const AppConfig& config);

// The project's snapshot, or the built-in defaults when it has none. Nothing
// is cached: a changed row is seen by the next call.
std::expected<AppConfig, AppError> load_project_config(const ProjectStore& store);

}  // namespace korv
