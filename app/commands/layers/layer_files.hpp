#pragma once

// Moving source files between layers of one kind, deleting files and whole
// layers. The store does each in one transaction; the job then leaves the
// layers concerned without cached tiles and with records that match their
// rows. The commands run their job on the blocking pool, off the command
// thread; the jobs register no id, report no progress and cannot be
// cancelled.

#include <cstdint>
#include <expected>
#include <functional>
#include <string_view>
#include <vector>

#include "app/bus.hpp"
#include "app/state.hpp"
#include "core/app_error.hpp"
#include "core/decode_declare.hpp"
#include "core/layer.hpp"
#include "storage/file_moves.hpp"

namespace korv {

// {"filesMoved":…,"rowsMoved":…}
inline auto describe(decode::Tag<MovedFiles>) {
  using R = MovedFiles;
  return decode::strict_record("MoveResult", decode::field("filesMoved", &R::files_moved),
                               decode::field("rowsMoved", &R::rows_moved));
}

// Files src lacks are skipped; an empty list changes no rows but still
// refreshes both layers' caches.
std::expected<MovedFiles, AppError> layer_move_files_job(AppState& state, LayerId src, LayerId dst,
                                                         const std::vector<std::uint32_t>& file_idxs);
// The number of rows that went with the files.
std::expected<std::uint64_t, AppError> layer_delete_files_job(
    AppState& state, LayerId layer, const std::vector<std::uint32_t>& file_idxs);
std::expected<void, AppError> layer_delete_job(AppState& state, LayerId layer);

// layer_move_files, layer_delete_files and layer_delete.
std::vector<CommandRow> layer_file_command_rows();

namespace testing_hooks {
enum class FileJobStep : std::uint8_t {
  Started,       // before the project lock is taken
  TilesDropped,  // the change is committed, the records not yet refreshed
};
// Called by each job with its name at each step; tests hold a job there.
// Empty by default.
void set_file_job_pause(std::function<void(std::string_view job, FileJobStep step)> pause);
}  // namespace testing_hooks

}  // namespace korv
