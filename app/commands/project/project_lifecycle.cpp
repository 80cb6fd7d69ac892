/*
 * Opens, closes and describes the active project and keeps the list of recently opened ones.
 * Opening runs in a fixed order: check or clear the folder, open the store, read its schema
 * version, install it as the active project, record it as recent, then list its point layers for
 * the tile warm-up. Progress events under one job id accompany this, and the job is ended either
 * here or by the warm-up. Once the project is installed, later failures no longer fail the
 * opening. The recent list is a JSON file rewritten under a process-wide mutex.
 */
#include "app/commands/project/project_lifecycle.hpp"

#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include "app/bus_args.hpp"
#include "app/commands/layers/tiles.hpp"
#include "app/commands/project/settings_files.hpp"
#include "app/jobs.hpp"
#include "core/allocator.hpp"
#include "core/decode.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"
#include "storage/layers.hpp"

namespace korv {
namespace {

constexpr std::string_view kLogTarget = log::target::project_lifecycle;
constexpr std::string_view kDatabaseName = "project.db";
// SQLite keeps its write-ahead log and shared-memory index beside the database under these
// suffixes, so recreating a project has to remove all three.
constexpr std::string_view kDatabaseFiles[] = {"project.db", "project.db-wal", "project.db-shm"};

// Front-end and MCP openings may rewrite recent.json at the same time.
std::mutex& recent_file_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::filesystem::path recent_file_path(const std::filesystem::path& app_data_dir) {
  return app_data_dir / "recent.json";
}

// stat follows symbolic links, so a link to a folder counts as a folder. A path that cannot be
// examined, for example for lack of permission, gives false just like a missing one.
bool is_existing_directory(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// lstat looks at the entry itself, so a link whose target is gone still counts as present.
bool has_entry(const std::filesystem::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

// Closes whatever project is open, then deletes the database and its side
// files; the first deletion that fails stops the rest.
std::expected<void, AppError> clear_project_database(AppState& state, const std::filesystem::path& dir) {
  (void)take_active_project(state);
  for (std::string_view name : kDatabaseFiles) {
    if (auto removed = remove_file_if_present(dir / name); !removed) {
      return std::unexpected(app_error_from_io(removed.error()));
    }
  }
  return {};
}

struct OpenedStore {
  ProjectStore store;
  std::int32_t schema_version = 0;
};

// Each phase is announced before its step, so the last phase shown names the step that was running
// when an error came. If the version cannot be read, the store just opened is destroyed on return
// and never becomes active.
std::expected<OpenedStore, AppError> open_store(Shell& app, const std::filesystem::path& dir) {
  emit_open_phase(app, "Opening database\u2026");
  auto store = ProjectStore::open(dir);
  if (!store) return std::unexpected(app_error_from_storage(std::move(store.error())));
  emit_open_phase(app, "Reading schema\u2026");
  auto version = store->schema_version();
  if (!version) return std::unexpected(app_error_from_storage(std::move(version.error())));
  return OpenedStore{std::move(*store), *version};
}

// A damaged or unwritable recent.json must not undo an opening that already
// happened; the file is left as it is so project_recent keeps reporting it.
void record_recent_best_effort(const std::filesystem::path& app_data_dir, const std::filesystem::path& dir) {
  auto touched = touch_recent_project(app_data_dir, dir);
  if (!touched) log::warn(kLogTarget, "could not record the recent project: {}", touched.error().display());
}

// The path is quoted and escaped as a JSON string, while the time is written as a bare number.
std::string item_text(const RecentItem& item) {
  return pretty_object({{"path", json_string_text(item.path)},
                        {"lastOpenedMs", std::to_string(item.last_opened_ms)}},
                       2);
}

}  // namespace

// The folder is tested first, so a missing folder is reported as not a directory and not as a
// missing database. The database test asks only for an entry of that name; whether it is usable
// shows when the store is opened.
std::expected<void, AppError> check_existing_project(const std::filesystem::path& dir) {
  if (!is_existing_directory(dir)) return std::unexpected(AppError::not_a_directory(dir));
  if (!has_entry(dir / kDatabaseName)) return std::unexpected(AppError::missing_database(dir));
  return {};
}

// Just 1 and 2 are special; other values, such as 0, 7 or -1, fall back to CreateOrOpen, so an
// unknown number never selects the mode that deletes a database.
OpenMode open_mode_from(int value) {
  if (value == 1) return OpenMode::OpenExisting;
  if (value == 2) return OpenMode::Recreate;
  return OpenMode::CreateOrOpen;
}

// Every phase is sent as a started event with the same job id, so a new phase replaces the text of
// one running job and does not begin another. end_open_phase must follow once.
void emit_open_phase(Shell& app, std::string_view phase) {
  emit_progress(app, ProgressStarted{std::string(kOpenPhaseJobId), std::string(phase), 100});
}

void end_open_phase(Shell& app, std::optional<std::string> failure) {
  // Success is worked out before the failure text is moved into the event. No text means success;
  // "disk full" gives false together with that text.
  const bool success = !failure.has_value();
  emit_progress(app, ProgressDone{std::string(kOpenPhaseJobId), success, std::move(failure)});
}

std::expected<OpenedProject, AppError> open_project_at(Shell& app, AppState& state,
                                                       const std::string& dir, OpenMode mode,
                                                       const StartTileWarmup& start_tile_warmup) {
  const std::filesystem::path folder(dir);
  // Failures up to the opening of the store return directly, without an end event, because no
  // phase has been announced yet. A failed check of an existing project also leaves the currently
  // active project untouched.
  if (mode == OpenMode::OpenExisting) {
    if (auto checked = check_existing_project(folder); !checked) return std::unexpected(checked.error());
  }
  if (mode == OpenMode::Recreate) {
    if (auto cleared = clear_project_database(state, folder); !cleared) return std::unexpected(cleared.error());
  }
  // Once a phase was announced, the phase job ends on every path: here,
  // or with the warm-up that takes it over.
  const auto failed = [&app](AppError error) -> std::expected<OpenedProject, AppError> {
    // The text is taken from the error before the error is moved into the result.
    end_open_phase(app, error.display());
    return std::unexpected(std::move(error));
  };
  auto opened = open_store(app, folder);
  if (!opened) return failed(std::move(opened.error()));
  const std::int32_t schema_version = opened->schema_version;
  emit_open_phase(app, "Registering project\u2026");
  // The store is moved into the application state here, and from this point the project counts as
  // open. The steps below therefore report no error to the caller.
  if (auto installed = set_active_project(state, ActiveProject{folder, std::move(opened->store)}); !installed) {
    return failed(std::move(installed.error()));
  }
  record_recent_best_effort(state.app_data_dir, folder);
  emit_open_phase(app, "Enumerating layers\u2026");
  auto point_layers = open_project_point_layers(state);
  // The warm-up takes over ending the phase job only if it is really started. A failed listing, an
  // empty list or an absent callback ends the job here as a success; ending it in both places
  // would report it done twice.
  if (point_layers && !point_layers->empty() && start_tile_warmup) {
    start_tile_warmup(std::move(*point_layers));
  } else {
    end_open_phase(app, std::nullopt);
  }
  // The folder is returned as the caller wrote it, not in the resolved form used for the recent
  // list.
  return OpenedProject{dir, schema_version};
}

// The project stays locked while its layers are listed. The ids come in the order of the store:
// sensor layer 1, plumes layer 2 and leaks layer 3 give 1 and 3.
std::expected<std::vector<LayerId>, AppError> open_project_point_layers(AppState& state) {
  auto project = lock_open_project(state);
  if (!project) return std::unexpected(std::move(project.error()));
  auto layers = project->store().list_layers();
  if (!layers) return std::unexpected(app_error_from_storage(std::move(layers.error())));
  std::vector<LayerId> ids;
  for (const LayerRecord& layer : *layers) {
    if (layer.kind == LayerKind::Sensor || layer.kind == LayerKind::Leaks) ids.push_back(layer.id);
  }
  return ids;
}

// realpath makes the path absolute and resolves links and dot segments, so different spellings of
// a folder share one recent entry. If it fails, as for a folder that no longer exists, the path is
// used as given. The buffer must hold PATH_MAX bytes, which realpath requires of its caller.
std::string canonical_project_path(const std::filesystem::path& dir) {
  char resolved[PATH_MAX];
  if (::realpath(dir.c_str(), resolved) != nullptr) return utf8_lossy(resolved);
  return utf8_lossy(dir.native());
}

std::string recent_file_text(const RecentFile& file) {
  std::vector<std::string> items;
  items.reserve(file.items.size());
  for (const RecentItem& item : file.items) items.push_back(item_text(item));
  return pretty_object({{"version", std::to_string(file.version)}, {"items", pretty_array(items, 1)}});
}

// A missing file is an empty list, while a malformed one is an error that names the file. This
// function must not take recent_file_mutex: touch_recent_project calls it with the mutex held, and
// std::mutex cannot be locked again by the same thread.
std::expected<std::vector<RecentItem>, AppError> project_recent(const std::filesystem::path& app_data_dir) {
  const std::filesystem::path file = recent_file_path(app_data_dir);
  auto text = read_utf8_file_if_present(file);
  if (!text) return std::unexpected(app_error_from_io(text.error()));
  if (!text->has_value()) return std::vector<RecentItem>();
  auto parsed = decode::from_json<RecentFile>(**text);
  if (!parsed) {
    return std::unexpected(AppError(AppError::Recent{"parse " + file.string() + ": " + parsed.error().display()}));
  }
  return std::move(parsed->items);
}

std::expected<std::vector<RecentItem>, AppError> touch_recent_project(
    const std::filesystem::path& app_data_dir, const std::filesystem::path& project_dir) {
  const std::string path = canonical_project_path(project_dir);
  // The lock spans reading, changing and writing; without it two openings could read the same list
  // and the later write would drop the other's entry. An unreadable file returns before anything
  // is written.
  std::lock_guard serialised(recent_file_mutex());
  auto items = project_recent(app_data_dir);
  if (!items) return std::unexpected(std::move(items.error()));
  // An earlier entry for the same path is removed before the new one goes in front, so a path
  // appears once. With A, B, C stored, opening C gives C, A, B.
  std::erase_if(*items, [&](const RecentItem& item) { return item.path == path; });
  items->insert(items->begin(), RecentItem{path, now_ms()});
  // The newest entry is in front, so shrinking drops the oldest from the end. A full list that
  // gains a new path grows by one and loses its last entry.
  if (items->size() > kRecentProjectsKept) items->resize(kRecentProjectsKept);
  if (auto created = create_folder_with_parents(app_data_dir); !created) {
    return std::unexpected(app_error_from_io(created.error()));
  }
  // The version is written as 1 whatever the file held before, since project_recent hands back the
  // items alone.
  const std::string text = recent_file_text(RecentFile{1, *items});
  if (auto written = write_file_atomically(recent_file_path(app_data_dir), text); !written) {
    return std::unexpected(app_error_from_io(written.error()));
  }
  return std::move(*items);
}

std::expected<void, AppError> project_close(AppState& state) {
  // The project taken out of the state lives in this local and is destroyed on return, so its
  // resources are released before the caller goes on.
  auto taken = take_active_project(state);
  if (!taken) return std::unexpected(std::move(taken.error()));
  return {};
}

// Three outcomes are kept apart: an error, success without a value when no project is open, and
// the folder as text.
std::expected<std::optional<std::string>, AppError> project_active(AppState& state) {
  auto dir = active_project_dir(state);
  if (!dir) return std::unexpected(std::move(dir.error()));
  if (!dir->has_value()) return std::optional<std::string>();
  return std::optional<std::string>(utf8_lossy((*dir)->native()));
}

// Stricter than the test in check_existing_project: links are followed and the target must be a
// regular file, so a dangling link or a folder named project.db gives false.
bool project_db_exists(const std::filesystem::path& dir) {
  struct stat info {};
  return ::stat((dir / kDatabaseName).c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

namespace {

template <OpenMode mode>
Reply open_project_command(CommandCall& call) {
  auto state = call.state<AppState>("state");
  if (!state) return std::move(state.error());
  auto path = read_arg<std::string>(call, "path");
  if (!path) return std::move(path.error());
  // open_project_at calls this at most once and before it returns, which keeps the reference to
  // the call valid. The state is held by shared_ptr for the job that runs on afterwards.
  const auto start_warmup = [&call, shared = *state](std::vector<LayerId> layers) {
    start_project_open_tile_warmup(call.app(), call.runtime(), shared, std::move(layers));
  };
  return result_reply(open_project_at(*call.app(), **state, *path, mode, start_warmup));
}

Reply project_close_command(CommandCall& call) {
  auto state = call.state<AppState>("state");
  if (!state) return std::move(state.error());
  auto closed = project_close(**state);
  // The project's buffers are freed by now; what the arenas kept of them
  // goes back to the system off this thread.
  if (closed) call.runtime().blocking.spawn([] { release_free_memory(); });
  return result_reply(std::move(closed));
}

Reply project_active_command(CommandCall& call) {
  auto state = call.state<AppState>("state");
  if (!state) return std::move(state.error());
  return result_reply(project_active(**state));
}

Reply project_db_exists_command(CommandCall& call) {
  auto state = call.state<AppState>("state");
  if (!state) return std::move(state.error());
  auto path = read_arg<std::string>(call, "path");
  if (!path) return std::move(path.error());
  return result_reply(project_db_exists(*path));
}

// Needs only the application-data folder.
Reply project_recent_command(CommandCall& call) {
  auto state = call.state<AppState>("state");
  if (!state) return std::move(state.error());
  return result_reply(project_recent((*state)->app_data_dir));
}

}  // namespace

// These seven command names also stand in project_and_settings_command_rows, with handlers that do
// the same, so a change to one table or its handlers has to be matched in the other.
std::vector<CommandRow> project_command_rows() {
  constexpr auto queued = CommandMode::Queued;
  return {
      {"project_new", queued, &open_project_command<OpenMode::CreateOrOpen>},
      {"project_new_fresh", queued, &open_project_command<OpenMode::Recreate>},
      {"project_open", queued, &open_project_command<OpenMode::OpenExisting>},
      {"project_close", queued, &project_close_command},
      {"project_active", queued, &project_active_command},
      {"project_db_exists", queued, &project_db_exists_command},
      {"project_recent", queued, &project_recent_command},
  };
}

}  // namespace korv
