#pragma once

// Where templates come from: the four texts built into the program and the
// YAML files of a user's template folder.

#include <expected>
#include <filesystem>
#include <vector>

#include "ingest/template.hpp"

namespace korv {

// The four built-in templates in their fixed order, all `Bundled`.
std::expected<std::vector<Template>, IngestError> builtin_templates();

// The template files of `folder` (not its subfolders), all `User`. A missing
// folder gives an empty list; one unreadable or faulty file fails the whole
// listing. Files are read in byte order of their names, so which of two
// same-named templates comes first does not depend on the file system.
std::expected<std::vector<Template>, IngestError> load_user_templates(
    const std::filesystem::path& folder);

}  // namespace korv
