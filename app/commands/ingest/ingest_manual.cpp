/*
 * Ingests one CSV file by a column mapping made by hand. The mapping is first turned into a
 * template, which then goes through the same locked write as a named one; saving it for later use,
 * dropping tiles and starting the prewarm follow the commit. A failure before the commit therefore
 * leaves no saved template behind.
 */
#include "app/commands/ingest/ingest_manual.hpp"

#include <utility>

#include "app/bus_args.hpp"
#include "app/commands/ingest/ingest_steps.hpp"
#include "core/decode.hpp"
#include "ingest/manual_template.hpp"

namespace korv {
namespace {

Reply ingest_csv_manual_command(CommandCall& call) {
  auto state = call.state<AppState>("state");
  if (!state) return std::move(state.error());
  auto args = read_arg<ManualIngestArgs>(call, "args");
  if (!args) return std::move(args.error());
  // The prewarm starter is built here, while the runtime is at hand, and moves into the job with
  // copies of the other inputs.
  auto job = call.runtime().blocking.spawn([app = call.app(), state = *state, args = std::move(*args),
                                            prewarm = tile_prewarm(call.runtime())]() {
    return ingest_csv_manual_job(app, state, args, prewarm);
  });
  return result_reply(await_job(std::move(job)));
}

}  // namespace

std::expected<IngestResult, AppError> ingest_csv_manual_job(std::shared_ptr<Shell> app,
                                                            std::shared_ptr<AppState> state,
                                                            const ManualIngestArgs& args,
                                                            const PrewarmStarter& prewarm) {
  // One name serves the template, the file record and the analytics event. Mappings that are not
  // to be saved all share the constant; a name that is present but empty is used as it stands.
  const std::string name = args.save_as_template.value_or(std::string(kManualMappingTemplateName));
  auto tmpl = template_from_manual_mapping(args.mapping, name, args.match_regex);
  // A mapping that cannot become a template is returned as Format before any progress job is
  // started.
  if (!tmpl) return std::unexpected(AppError::format(std::move(tmpl.error())));
  const std::string source_path = source_path_text(args.path);
  const std::string display_name = file_display_name(args.path);
  const std::string mapping_json = manual_mapping_stored_text(args.mapping);
  const NewSourceFile file{source_path, display_name, args.layer_id, name, mapping_json};
  // Every failure from here on ends the job with the guard's "operation aborted".
  ProgressGuard guard = start_progress_job(app, state->jobs, "Ingesting " + display_name, std::nullopt);
  auto committed = ingest_template_file(*state, args.path, *tmpl, file, guard);
  if (!committed) return std::unexpected(std::move(committed.error()));

  std::vector<std::string> warnings;
  // The rows are already committed here, so a failed save must not turn the ingest into an error;
  // it only adds its text to the result's warnings.
  if (args.save_as_template) {
    if (auto warning = save_mapping_as_user_template(state->app_data_dir / "templates", args.mapping,
                                                     *args.save_as_template, args.match_regex)) {
      warnings.push_back(std::move(*warning));
    }
  }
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
