/*
 * Loads a CSV into a layer with a column mapping supplied by the caller instead of a named
 * template. The mapping is first turned into a Template, so the checks, reader and row loop work
 * as they do for a template ingest. The rows are committed and the layer info refreshed under the
 * project lock; saving the mapping as a user template, the tile work and the event come after it.
 * A failed save is returned as a warning beside the result, because the rows are already committed
 * by then.
 */
#include "app/commands/ingest_manual.hpp"

#include <utility>

#include "app/bus_args.hpp"
#include "app/commands/ingest_steps.hpp"
#include "app/commands/layer_info.hpp"
#include "core/decode.hpp"
#include "ingest/ingest_app_error.hpp"
#include "ingest/manual_template.hpp"
#include "ingest/template_csv_reader.hpp"
#include "storage/ingest_sink.hpp"
#include "storage/project_store.hpp"

namespace korv {
namespace {

// Shares its name with a struct in the template ingest; the unnamed namespaces keep the two apart.
struct CommittedFile {
  std::uint32_t file_idx = 0;
  std::uint32_t row_count = 0;
};

// Under the project lock: the checks, the reader, the one transaction and
// the layer-info refresh before the lock goes.
std::expected<CommittedFile, AppError> ingest_into_project(AppState& state, const ManualIngestArgs& args,
                                                           const Template& tmpl,
                                                           const NewSourceFile& file, ProgressGuard& guard) {
  // Held to the end of the function, so the layer that was checked, the rows written and the
  // record refreshed belong to the same project.
  auto project = lock_active_project(state);
  if (!project) return std::unexpected(std::move(project.error()));
  if (!**project) return std::unexpected(AppError{AppError::NoActiveProject{}});
  const ProjectStore& store = (**project)->store;
  auto layer = store.get_layer(args.layer_id);
  if (!layer) return std::unexpected(app_error_from_storage(std::move(layer.error())));
  // A value here is the error itself; nullopt means that the kinds agree.
  if (auto mismatch = template_kind_mismatch(tmpl, layer->kind)) return std::unexpected(std::move(*mismatch));
  if (auto checked = check_layer_template(store, *layer, tmpl.name); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  auto reader = open_template_csv(args.path, tmpl);
  if (!reader) return std::unexpected(app_error_from_ingest(std::move(reader.error())));
  auto reread = store.get_layer(args.layer_id);
  if (!reread) return std::unexpected(app_error_from_storage(std::move(reread.error())));
  auto write = SourceFileWrite::begin(store, file, reread->kind);
  if (!write) return std::unexpected(app_error_from_storage(std::move(write.error())));
  if (auto rows = ingest_template_rows(*reader, write->sink(), guard); !rows) {
    return std::unexpected(app_error_from_row_loop(std::move(rows.error())));
  }
  auto inserted = std::move(*write).commit();
  if (!inserted) return std::unexpected(app_error_from_storage(std::move(inserted.error())));
  // The guard is passed on because the refresh may read the store again under this same lock. With
  // first_idx 0 the new columns become the whole record; with 500 they extend the existing one, or
  // the layer is read in full if there is none.
  refresh_layer_info_after_ingest(state, *project, args.layer_id, inserted->first_idx,
                                  std::move(inserted->columns));
  return CommittedFile{inserted->file_idx, inserted->row_count};
}

Reply ingest_csv_manual_command(CommandCall& call) {
  auto state = call.state<AppState>("state");
  if (!state) return std::move(state.error());
  auto args = read_arg<ManualIngestArgs>(call, "args");
  if (!args) return std::move(args.error());
  auto job = call.runtime().blocking.spawn([app = call.app(), state = *state, args = std::move(*args)]() {
    return ingest_csv_manual_job(app, state, args);
  });
  return result_reply(await_job(std::move(job)));
}

}  // namespace

std::expected<IngestResult, AppError> ingest_csv_manual_job(std::shared_ptr<Shell> app,
                                                            std::shared_ptr<AppState> state,
                                                            const ManualIngestArgs& args,
                                                            const PrewarmStarter& prewarm) {
  // This name is stored with the file and compared by check_layer_template, so mappings that are
  // not saved share one name on a sensor layer.
  const std::string name = args.save_as_template.value_or(std::string(kManualMappingTemplateName));
  // A mapping that makes no valid template fails here, before a progress job exists.
  auto tmpl = template_from_manual_mapping(args.mapping, name, args.match_regex);
  if (!tmpl) return std::unexpected(AppError::format(std::move(tmpl.error())));
  const std::string source_path = source_path_text(args.path);
  const std::string display_name = file_display_name(args.path);
  const std::string mapping_json = manual_mapping_stored_text(args.mapping);
  // The last field keeps the mapping's text with the source file; the template ingest leaves it
  // empty.
  const NewSourceFile file{source_path, display_name, args.layer_id, name, mapping_json};
  // Every failure from here on ends the job with the guard's "operation aborted".
  ProgressGuard guard = start_progress_job(app, state->jobs, "Ingesting " + display_name, std::nullopt);
  auto committed = ingest_into_project(*state, args, *tmpl, file, guard);
  if (!committed) return std::unexpected(std::move(committed.error()));

  std::vector<std::string> warnings;
  // Saved after the commit, so a failed ingest leaves no new template behind.
  if (args.save_as_template) {
    if (auto warning = save_mapping_as_user_template(state->app_data_dir / "templates", args.mapping,
                                                     *args.save_as_template, args.match_regex)) {
      warnings.push_back(std::move(*warning));
    }
  }
  // The old tiles go before the prewarm, which would otherwise compete with them.
  tile_cache_invalidate_layer(*state, args.layer_id);
  prewarm(app, state, args.layer_id);
  finish_progress_job_ok(std::move(guard));
  report_data_uploaded(*state, name);
  return IngestResult{args.layer_id, committed->file_idx, committed->row_count, std::move(warnings)};
}

std::vector<CommandRow> ingest_manual_command_rows() {
  return {{"ingest_csv_manual", CommandMode::Async, &ingest_csv_manual_command}};
}

}  // namespace korv
