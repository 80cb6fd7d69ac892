/*
 * Changes the store first and repairs the caches afterwards, for moving files, deleting files and
 * deleting a whole layer. A command handler reads its arguments, hands its own copies to a
 * blocking-pool job and replies with that job's result. The two file jobs share one path:
 * under_project_lock commits and notes the project generation, then refresh_layers passes that
 * number on so a failed reload can tell whether the project is still the same. Deleting a layer
 * goes its own way, because its record is removed, not reloaded. In each job a store error returns
 * before any cache is touched.
 */
#include "app/commands/layers/layer_files.hpp"

#include <initializer_list>
#include <utility>

#include "app/bus_args.hpp"
#include "app/commands/layers/layer_info.hpp"
#include "app/testing_hook.hpp"
#include "storage/project_store.hpp"

namespace korv {
namespace {

using testing_hooks::FileJobStep;

// The hook is a function-local static, built on first use, so the three jobs and the installer
// below share a single instance.
TestingHook<void(std::string_view, FileJobStep)>& file_job_pause() {
  static TestingHook<void(std::string_view, FileJobStep)> hook;
  return hook;
}

// What a store call gave, and the project generation read before the lock
// went: the refresh must know whether the project changed meanwhile.
template <class T>
struct Committed {
  T result;
  // Compared with the live counter only when a reload fails; a differing value means the cached
  // record is no longer this edit's to remove.
  std::uint64_t project_changes = 0;
};

// `work` on the open store; a store error is mapped.
template <class T, class Work>
std::expected<Committed<T>, AppError> under_project_lock(AppState& state, Work&& work) {
  // The guard lives until the function returns, so the work and the counter read below happen
  // under one hold of the lock.
  auto project = lock_open_project(state);
  if (!project) return std::unexpected(std::move(project.error()));
  std::expected<T, CoreError> result = work(std::as_const(project->store()));
  if (!result) return std::unexpected(app_error_from_storage(std::move(result.error())));
  // Reading the counter after the lock went could pick up a later project's number. With 4 read
  // here and a switch to 5 before the reload, a failed reload sees 5 against 4 and leaves the new
  // project's record alone.
  return Committed<T>{std::move(*result), state.project_changes.load()};
}

// Drops the layers' tiles, reloads their records and drops their tiles once
// more: a render between the first drop and a reload drew from the old
// record and may have stored its tile.
void refresh_layers(AppState& state, std::initializer_list<LayerId> layers,
                    std::uint64_t project_changes, std::string_view job, std::string_view command) {
  // This first drop keeps tiles of the old rows from being served while the reloads run. If src
  // and dst are the same layer, it is simply handled twice.
  for (LayerId layer : layers) tile_cache_invalidate_layer(state, layer);
  file_job_pause().run(job, FileJobStep::TilesDropped);
  // Each reload takes the project lock itself, so the commit's guard must be gone by now. A failed
  // reload is only logged: the edit is already stored and the job still answers with its result.
  for (LayerId layer : layers) reload_layer_info_after_edit(state, layer, project_changes, command);
  for (LayerId layer : layers) tile_cache_invalidate_layer(state, layer);
}

}  // namespace

namespace testing_hooks {
void set_file_job_pause(std::function<void(std::string_view, FileJobStep)> pause) {
  file_job_pause().install(std::move(pause));
}
}  // namespace testing_hooks

std::expected<MovedFiles, AppError> layer_move_files_job(AppState& state, LayerId src, LayerId dst,
                                                         const std::vector<std::uint32_t>& file_idxs) {
  constexpr std::string_view kJob = "layer_move_files_job";
  file_job_pause().run(kJob, FileJobStep::Started);
  // Capturing by reference works because under_project_lock runs the lambda before it returns.
  auto moved = under_project_lock<MovedFiles>(
      state, [&](const ProjectStore& store) { return store.move_files(src, dst, file_idxs); });
  if (!moved) return std::unexpected(std::move(moved.error()));
  // Both layers are refreshed, since the moved rows leave one record and join the other.
  refresh_layers(state, {src, dst}, moved->project_changes, kJob, "layer_move_files");
  return moved->result;
}

std::expected<std::uint64_t, AppError> layer_delete_files_job(
    AppState& state, LayerId layer, const std::vector<std::uint32_t>& file_idxs) {
  constexpr std::string_view kJob = "layer_delete_files_job";
  file_job_pause().run(kJob, FileJobStep::Started);
  auto deleted = under_project_lock<std::uint64_t>(
      state, [&](const ProjectStore& store) { return store.delete_files(layer, file_idxs); });
  if (!deleted) return std::unexpected(std::move(deleted.error()));
  // Only the layer that lost the rows needs its record read again.
  refresh_layers(state, {layer}, deleted->project_changes, kJob, "layer_delete_files");
  return deleted->result;
}

// This job skips under_project_lock because no generation is needed: with the layer gone there is
// nothing to reload, and so no failed reload to judge.
std::expected<void, AppError> layer_delete_job(AppState& state, LayerId layer) {
  constexpr std::string_view kJob = "layer_delete_job";
  file_job_pause().run(kJob, FileJobStep::Started);
  {
    // The inner block ends the lock before the cache work starts, as in the other two jobs.
    auto project = lock_open_project(state);
    if (!project) return std::unexpected(std::move(project.error()));
    if (auto deleted = project->store().delete_layer(layer); !deleted) {
      return std::unexpected(app_error_from_storage(std::move(deleted.error())));
    }
  }
  tile_cache_invalidate_layer(state, layer);
  file_job_pause().run(kJob, FileJobStep::TilesDropped);
  layer_info_remove(state, layer);
  // As in refresh_layers: a render may have drawn from the record just removed.
  tile_cache_invalidate_layer(state, layer);
  return {};
}

namespace {

// Arguments are read in turn, and the first one that cannot be read becomes the reply, so no job
// starts on incomplete input.
Reply layer_move_files_command(CommandCall& call) {
  auto state = call.state<AppState>("state");
  if (!state) return std::move(state.error());
  auto src = read_arg<LayerId>(call, "srcLayerId");
  if (!src) return std::move(src.error());
  auto dst = read_arg<LayerId>(call, "dstLayerId");
  if (!dst) return std::move(dst.error());
  auto file_idxs = read_arg<std::vector<std::uint32_t>>(call, "fileIdxs");
  if (!file_idxs) return std::move(file_idxs.error());
  // The closure owns what it uses: the state handle and ids are copied and the list is moved in,
  // so it holds no reference to this handler's locals.
  auto job = call.runtime().blocking.spawn(
      [state = *state, src = *src, dst = *dst, file_idxs = std::move(*file_idxs)]() {
        return layer_move_files_job(*state, src, dst, file_idxs);
      });
  return result_reply(await_job(std::move(job)));
}

Reply layer_delete_files_command(CommandCall& call) {
  auto state = call.state<AppState>("state");
  if (!state) return std::move(state.error());
  auto layer = read_arg<LayerId>(call, "layerId");
  if (!layer) return std::move(layer.error());
  auto file_idxs = read_arg<std::vector<std::uint32_t>>(call, "fileIdxs");
  if (!file_idxs) return std::move(file_idxs.error());
  auto job = call.runtime().blocking.spawn(
      [state = *state, layer = *layer, file_idxs = std::move(*file_idxs)]() {
        return layer_delete_files_job(*state, layer, file_idxs);
      });
  return result_reply(await_job(std::move(job)));
}

Reply layer_delete_command(CommandCall& call) {
  auto state = call.state<AppState>("state");
  if (!state) return std::move(state.error());
  auto layer = read_arg<LayerId>(call, "layerId");
  if (!layer) return std::move(layer.error());
  auto job = call.runtime().blocking.spawn(
      [state = *state, layer = *layer]() { return layer_delete_job(*state, layer); });
  return result_reply(await_job(std::move(job)));
}

}  // namespace

// These rows are Async because their handlers wait for a pool job. The file command names are
// repeated in the refresh_layers calls above, where they label log lines, so a rename must change
// both.
std::vector<CommandRow> layer_file_command_rows() {
  constexpr auto async = CommandMode::Async;
  return {
      {"layer_move_files", async, &layer_move_files_command},
      {"layer_delete_files", async, &layer_delete_files_command},
      {"layer_delete", async, &layer_delete_command},
  };
}

}  // namespace korv
