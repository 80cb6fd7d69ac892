#pragma once

// The MCP server's three user settings and their file, mcp.json in the
// application-data folder. Read once at start-up; the copy in memory is the
// authority afterwards and every change is written back whole.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "core/app_error.hpp"
#include "core/decode_declare.hpp"

namespace korv {

inline constexpr std::uint16_t kDefaultMcpPort = 39200;

struct McpSettings {
  bool enabled = true;
  // 0 is valid in the file: the system then picks the port.
  std::uint16_t port = kDefaultMcpPort;
  // Any non-empty text is taken; only new tokens have the 43-character form.
  std::string token;

  // The file's settings. A missing, unreadable-as-JSON or incomplete file is
  // replaced by defaults with a new token; only a folder or file that cannot
  // be read or written fails.
  static std::expected<McpSettings, AppError> load(const std::filesystem::path& app_data_dir);
  // Writes the whole file through a renamed temporary, readable by the user only.
  std::expected<void, AppError> save(const std::filesystem::path& app_data_dir) const;

  // Enabled, port 39200, a new token.
  static McpSettings defaults();
  // The pretty form written to the file: one key per line, no final line break.
  std::string file_text() const;

  friend bool operator==(const McpSettings&, const McpSettings&) = default;
};

inline auto describe(decode::Tag<McpSettings>) {
  using R = McpSettings;
  return decode::lenient_record("McpSettings", decode::field("enabled", &R::enabled),
                                decode::field("port", &R::port), decode::field("token", &R::token));
}

std::filesystem::path mcp_settings_path(const std::filesystem::path& app_data_dir);

}  // namespace korv
