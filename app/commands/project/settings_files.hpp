#pragma once

// The user's small files in the application-data folder: read whole as
// UTF-8, written whole through a renamed temporary so a reader never sees a
// partial file, and pretty-printed when they hold a record.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/atomic_file.hpp"  // the writes go through write_file_atomically
#include "core/os_error.hpp"

namespace korv {

// None when the file cannot be looked up at all; a read failure or text
// that is not UTF-8 is an error.
std::expected<std::optional<std::string>, OsError> read_utf8_file_if_present(
    const std::filesystem::path& file);

// The bytes as they are; none only when the file does not exist.
std::expected<std::optional<std::string>, OsError> read_file_if_present(const std::filesystem::path& file);

// A missing file is success.
std::expected<void, OsError> remove_file_if_present(const std::filesystem::path& file);

std::expected<void, OsError> create_folder_with_parents(const std::filesystem::path& folder);

// Members rendered already (nested values in pretty form at `indent`).
using PrettyMembers = std::vector<std::pair<std::string_view, std::string>>;

// Two-space indent, ": " between key and value, members in the given order,
// no final line break. `indent` is the level of the opening brace.
std::string pretty_object(const PrettyMembers& members, int indent = 0);
// Elements rendered already at `indent + 1`; an empty array is "[]".
std::string pretty_array(const std::vector<std::string>& elements, int indent);
std::string json_string_text(std::string_view text);

}  // namespace korv
