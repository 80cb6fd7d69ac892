#pragma once

// Creating, opening, recreating and closing the active project, and the
// list of recently opened projects kept in recent.json.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/bus.hpp"
#include "app/shell.hpp"
#include "app/state.hpp"
#include "core/app_error.hpp"
#include "core/decode_declare.hpp"
#include "core/layer.hpp"

namespace korv {

struct OpenedProject {
  std::string dir;  // as the command received it
  std::int32_t schema_version = 0;
};

inline auto describe(decode::Tag<OpenedProject>) {
  return decode::strict_record("OpenedProject", decode::field("dir", &OpenedProject::dir),
                               decode::field("schemaVersion", &OpenedProject::schema_version));
}

struct RecentItem {
  std::string path;  // canonical
  std::int64_t last_opened_ms = 0;
};

inline auto describe(decode::Tag<RecentItem>) {
  return decode::lenient_record("RecentItem", decode::field("path", &RecentItem::path),
                                decode::field("lastOpenedMs", &RecentItem::last_opened_ms));
}

struct RecentFile {
  std::uint32_t version = 1;
  std::vector<RecentItem> items;  // newest first
};

inline auto describe(decode::Tag<RecentFile>) {
  return decode::lenient_record("RecentFile", decode::field("version", &RecentFile::version),
                                decode::field("items", &RecentFile::items));
}

inline constexpr std::size_t kRecentProjectsKept = 10;
inline constexpr std::string_view kOpenPhaseJobId = "project-open-phase";
// Sent when the active project was replaced from outside the window (an
// assistant's tool): payload {"dir":…}; the page reloads as after its own open.
inline constexpr std::string_view kProjectChangedEventName = "korv://project-changed";

enum class OpenMode : int { CreateOrOpen = 0, OpenExisting = 1, Recreate = 2 };

// Any value other than 1 and 2 creates or opens.
OpenMode open_mode_from(int value);

// Step 9 hands the ids of the point layers to `start_tile_warmup`, when
// given, which starts the warm-up and returns at once.
using StartTileWarmup = std::function<void(std::vector<LayerId>)>;

std::expected<OpenedProject, AppError> open_project_at(Shell& app, AppState& state,
                                                       const std::string& dir, OpenMode mode,
                                                       const StartTileWarmup& start_tile_warmup = {});

// NotADirectory unless `dir` is an existing folder, then MissingDatabase
// unless it holds project.db.
std::expected<void, AppError> check_existing_project(const std::filesystem::path& dir);

void emit_open_phase(Shell& app, std::string_view phase);
// The phase job's "done": success without a failure text.
void end_open_phase(Shell& app, std::optional<std::string> failure);

// Ids of the sensor and leaks layers of the open project, in store order.
std::expected<std::vector<LayerId>, AppError> open_project_point_layers(AppState& state);

// The folder goes first (canonical path), an equal entry is dropped and at
// most ten are kept. Serialised across the process.
std::expected<std::vector<RecentItem>, AppError> touch_recent_project(
    const std::filesystem::path& app_data_dir, const std::filesystem::path& project_dir);

// The items exactly as stored; a missing file is an empty list.
std::expected<std::vector<RecentItem>, AppError> project_recent(
    const std::filesystem::path& app_data_dir);

std::expected<void, AppError> project_close(AppState& state);
std::expected<std::optional<std::string>, AppError> project_active(AppState& state);
bool project_db_exists(const std::filesystem::path& dir);

// realpath, or the path as given; invalid UTF-8 replaced.
std::string canonical_project_path(const std::filesystem::path& dir);

// The pretty file text of recent.json.
std::string recent_file_text(const RecentFile& file);

// The project road and the recent list: project_new, project_new_fresh,
// project_open, project_close, project_active, project_db_exists and
// project_recent.
std::vector<CommandRow> project_command_rows();

}  // namespace korv
