#pragma once

// A hand-made column mapping as an ingest template: the in-memory template
// the manual ingest reads with, and the YAML text it is saved as so that the
// next files of that kind match by template.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/manual_mapping.hpp"
#include "ingest/errors/ingest_error.hpp"
#include "ingest/template.hpp"

namespace korv {

// The template name when the user gave none.
inline constexpr std::string_view kManualMappingTemplateName = "Manual mapping";

// A `User` template with a ',' separated, headed file format. Only the match
// regex is checked (InvalidRegex); no other rule of parse_template applies.
std::expected<Template, IngestError> template_from_manual_mapping(const ManualMapping& mapping,
                                                                  std::string_view name,
                                                                  std::string_view match_regex);

// The saved template text: block style, two-space indent, the data-mapping
// keys in byte order.
std::string manual_mapping_to_yaml(const ManualMapping& mapping, std::string_view name,
                                   std::string_view match_regex);

// One data-mapping entry as YAML mapping lines at no indent:
// "header: …\n", and "header: …\nformat: …\n".
std::string yaml_column(std::string_view header);
std::string yaml_column_with_format(std::string_view header, std::string_view format);

// A YAML string scalar that the template reader reads back unchanged: plain
// when that reads as the same string (not a boolean, number or null), else
// single-quoted; double-quoted with escapes when it holds a line break or a
// control character.
std::string yaml_string_scalar(std::string_view text);

// The file name a template is saved under: every character but A-Z, a-z,
// 0-9, '-', '.' and '_' becomes one '_', then ".yaml".
std::string user_template_file_name(std::string_view name);

// Writes `text` into `folder` (made with its parents) under the name's file
// name, replacing a file of that name whole; returns the written path.
std::expected<std::filesystem::path, IngestError> save_user_template(
    const std::filesystem::path& folder, std::string_view name, std::string_view text);

// The save a manual ingest makes after its commit: the name must not be
// empty and the text must read back as a template before anything is
// written. Returns the warning for the ingest result when it was not saved
// ("template not saved: …"), nothing when it was.
std::optional<std::string> save_mapping_as_user_template(const std::filesystem::path& folder,
                                                         const ManualMapping& mapping,
                                                         std::string_view name,
                                                         std::string_view match_regex);

}  // namespace korv
