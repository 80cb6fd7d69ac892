/*
 * Turns the settings into JSON text and back, and keeps that text in one file under the
 * application-data folder. A load secures the folder, reads the bytes and parses them; when there
 * is nothing usable it builds defaults and saves them before returning. A save secures the folder
 * again, then replaces the file whole. Nothing is cached between calls, and failures come back as
 * AppError values.
 */
#include "app/mcp/settings.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "app/commands/project/settings_files.hpp"
#include "app/mcp/token.hpp"
#include "core/decode.hpp"
#include "core/utf8.hpp"

namespace korv {
namespace {

constexpr mode_t kPrivateFolder = 0700;
constexpr mode_t kPrivateFile = 0600;

// Reads errno, so call it straight after the failing system call, before another call can
// overwrite it.
AppError io_error() { return app_error_from_io(OsError::from_errno()); }

// The token lives here, so the folder is the user's alone: missing parents
// are made 0700 too, and an existing folder open to others is tightened.
std::expected<void, AppError> make_private_folder(const std::filesystem::path& folder) {
  std::filesystem::path partial;
  for (const auto& part : folder) {
    partial /= part;
    // Each prefix is tried in turn: for /a/b that is /, /a, then /a/b. EEXIST is also reported for
    // a plain file, which is why the type is checked after the loop.
    if (::mkdir(partial.c_str(), kPrivateFolder) == 0 || errno == EEXIST) continue;
    // Taken before stat can change errno. mkdir may give another error for a folder that exists,
    // for instance on a read-only file system, so only a prefix that is not a directory fails.
    const AppError refused = io_error();
    struct stat existing {};
    if (::stat(partial.c_str(), &existing) != 0 || !S_ISDIR(existing.st_mode)) return std::unexpected(refused);
  }
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0) return std::unexpected(io_error());
  if (!S_ISDIR(info.st_mode)) return std::unexpected(app_error_from_io(OsError{ENOTDIR}));
  if ((info.st_mode & 0777) != kPrivateFolder && ::chmod(folder.c_str(), kPrivateFolder) != 0) {
    return std::unexpected(io_error());
  }
  return {};
}

// The whole file, none when it does not exist. A file that others may read
// is narrowed to the user; its content stays as it is.
std::expected<std::optional<std::string>, AppError> read_settings_bytes(const std::filesystem::path& file) {
  auto bytes = read_file_if_present(file);
  if (!bytes) return std::unexpected(app_error_from_io(bytes.error()));
  struct stat info {};
  // The mask picks the group and other bits: 0644 leaves 044 and is narrowed, 0600 leaves 0 and is
  // not touched.
  if (*bytes && ::stat(file.c_str(), &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & 077) != 0) {
    ::chmod(file.c_str(), kPrivateFile);
  }
  return std::move(*bytes);
}

std::optional<McpSettings> parse_settings(std::string_view bytes) {
  if (!is_valid_utf8(bytes)) return std::nullopt;
  auto parsed = decode::from_json<McpSettings>(bytes);
  // An empty token counts as unparsable, so load replaces the settings as a whole, enabled and
  // port included.
  if (!parsed || parsed->token.empty()) return std::nullopt;
  return std::move(*parsed);
}

}  // namespace

std::filesystem::path mcp_settings_path(const std::filesystem::path& app_data_dir) {
  return app_data_dir / "mcp.json";
}

McpSettings McpSettings::defaults() { return McpSettings{true, kDefaultMcpPort, generate_token()}; }

std::string McpSettings::file_text() const {
  return pretty_object({{"enabled", enabled ? "true" : "false"},
                        {"port", std::to_string(port)},
                        {"token", json_string_text(token)}});
}

std::expected<McpSettings, AppError> McpSettings::load(const std::filesystem::path& app_data_dir) {
  if (auto made = make_private_folder(app_data_dir); !made) return std::unexpected(made.error());
  auto bytes = read_settings_bytes(mcp_settings_path(app_data_dir));
  if (!bytes) return std::unexpected(bytes.error());
  if (*bytes) {
    if (auto settings = parse_settings(**bytes)) return std::move(*settings);
  }
  McpSettings fresh = defaults();
  // Saved before it is returned, so the next load finds the same token; if the save fails, the
  // load fails too.
  if (auto saved = fresh.save(app_data_dir); !saved) return std::unexpected(saved.error());
  return fresh;
}

std::expected<void, AppError> McpSettings::save(const std::filesystem::path& app_data_dir) const {
  if (auto made = make_private_folder(app_data_dir); !made) return made;
  if (auto written = write_file_atomically(mcp_settings_path(app_data_dir), file_text(), kPrivateFile);
      !written) {
    return std::unexpected(app_error_from_io(written.error()));
  }
  return {};
}

}  // namespace korv
