#pragma once

// Whole-file replacement that a reader never sees half done.

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string_view>

#include "core/os_error.hpp"

namespace korv {

// Temporary beside the target, flushed and fsynced, renamed over it; the
// temporary is removed when any step fails. The file is created with `mode`
// less the umask, as a plain create would (0600 for a file holding a secret).
std::expected<void, OsError> write_file_atomically(const std::filesystem::path& target,
                                                   std::string_view bytes, mode_t mode = 0666);

}  // namespace korv
