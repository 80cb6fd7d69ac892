/*
 * Holds the bus commands for CSV ingest and the work behind them. The ingest command hands its
 * arguments to a blocking job and waits for the answer. That job looks up the template, stores the
 * rows under a progress entry, and then refreshes the layer's tiles. The remaining commands only
 * read from the file and answer with template matches, header names or a suggested pattern,
 * without starting a job.
 */
#include "app/commands/ingest/ingest_csv.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "app/bus_args.hpp"
#include "app/commands/ingest/ingest_templates.hpp"
#include "app/commands/layers/tiles.hpp"
#include "ingest/ingest_app_error.hpp"

namespace korv {
namespace {

Reply ingest_csv_command(CommandCall& call) {
  auto state = call.state<AppState>("state");
  if (!state) return std::move(state.error());
  auto layer = read_arg<LayerId>(call, "layerId");
  if (!layer) return std::move(layer.error());
  auto path = read_arg<std::string>(call, "path");
  if (!path) return std::move(path.error());
  auto template_name = read_arg<std::string>(call, "templateName");
  if (!template_name) return std::move(template_name.error());
  auto prewarm = read_optional_arg<bool>(call, "prewarm");
  if (!prewarm) return std::move(prewarm.error());
  // A missing prewarm argument counts as true.
  IngestCsvArgs args{*layer, std::move(*path), std::move(*template_name), prewarm->value_or(true)};
  auto job = call.runtime().blocking.spawn(
      [app = call.app(), state = *state, args = std::move(args), prewarm = tile_prewarm(call.runtime())]() {
        return ingest_csv_job(app, state, args, prewarm);
      });
  return result_reply(await_job(std::move(job)));
}

// The function is a template argument rather than a captured value, so each instance is a plain
// function whose address fits the command table.
template <auto body>
Reply path_command(CommandCall& call) {
  auto path = read_arg<std::string>(call, "path");
  if (!path) return std::move(path.error());
  return result_reply(body(*path));
}

Reply ingest_match_command(CommandCall& call) {
  auto state = call.state<AppState>("state");
  if (!state) return std::move(state.error());
  auto path = read_arg<std::string>(call, "path");
  if (!path) return std::move(path.error());
  return result_reply(ingest_match(**state, *path));
}

}  // namespace

PrewarmStarter tile_prewarm(Runtime& runtime) {
  // The runtime is held by reference, so the starter must not outlive it.
  return [&runtime](const std::shared_ptr<Shell>&, const std::shared_ptr<AppState>& state, LayerId layer) {
    prewarm_sensor_layer(runtime, state, layer);
  };
}

std::expected<IngestResult, AppError> ingest_csv_job(std::shared_ptr<Shell> app,
                                                     std::shared_ptr<AppState> state,
                                                     const IngestCsvArgs& args,
                                                     const PrewarmStarter& prewarm) {
  // Looked up before the progress job starts, so an unknown template fails without leaving a
  // progress entry behind.
  auto tmpl = find_ingest_template(*state, args.template_name);
  if (!tmpl) return std::unexpected(std::move(tmpl.error()));
  const std::string source_path = source_path_text(args.path);
  const std::string display_name = file_display_name(args.path);
  const NewSourceFile file{source_path, display_name, args.layer_id, tmpl->name, std::nullopt};
  ProgressGuard guard = start_progress_job(app, state->jobs, "Ingesting " + display_name, std::nullopt);
  auto committed = ingest_template_file(*state, args.path, *tmpl, file, guard);
  if (!committed) {
    // The guard is given up here with the error, so the progress entry ends as failed before the
    // caller gets the same error.
    finish_failed_job(std::move(guard), committed.error());
    return std::unexpected(std::move(committed.error()));
  }
  // Only after the commit, when the cached tiles no longer match the rows, and ahead of the
  // prewarm: the other way round would throw away tiles just made.
  tile_cache_invalidate_layer(*state, args.layer_id);
  if (args.prewarm) prewarm(app, state, args.layer_id);
  finish_progress_job_ok(std::move(guard));
  report_data_uploaded(*state, tmpl->name);
  return IngestResult{args.layer_id, committed->file_idx, committed->row_count, {}};
}

std::expected<std::vector<TemplateMatch>, AppError> ingest_match(const AppState& state,
                                                                 const std::string& path) {
  auto templates = load_all_templates(state);
  if (!templates) return std::unexpected(std::move(templates.error()));
  auto scored = match_templates(path, *templates, kHeaderWindowLines);
  if (!scored) return std::unexpected(app_error_from_ingest(std::move(scored.error())));
  std::vector<TemplateMatch> matches;
  matches.reserve(scored->size());
  // The matches keep the order in which the scoring returned them.
  for (const ScoredTemplate& entry : *scored) matches.push_back(TemplateMatch::of(entry));
  return matches;
}

std::expected<std::vector<std::string>, AppError> ingest_csv_headers(const std::string& path) {
  auto names = read_csv_headers(path);
  if (!names) return std::unexpected(app_error_from_ingest(std::move(names.error())));
  return std::move(*names);
}

std::expected<std::string, AppError> ingest_suggest_match_regex(const std::string& path) {
  auto names = read_csv_headers(path);
  if (!names) return std::unexpected(app_error_from_ingest(std::move(names.error())));
  // At most the first four names shape the pattern. The minimum matters because resize also grows:
  // a file with two columns would otherwise gain two empty names.
  names->resize(std::min<std::size_t>(names->size(), 4));
  return suggest_match_regex(*names);
}

std::vector<CommandRow> ingest_csv_command_rows() {
  // The synchronous three run on the bus's command thread, not the window's.
  constexpr auto queued = CommandMode::Queued;
  // The ingest is Async since its handler waits for a job that lasts as long as the file takes.
  return {
      {"ingest_csv", CommandMode::Async, &ingest_csv_command},
      {"ingest_match", queued, &ingest_match_command},
      {"ingest_csv_headers", queued, &path_command<&ingest_csv_headers>},
      {"ingest_suggest_match_regex", queued, &path_command<&ingest_suggest_match_regex>},
  };
}

}  // namespace korv
